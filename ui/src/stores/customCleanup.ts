// The user's custom clean-up rules, read once per run and saved on request.
import { defineStore } from 'pinia'
import {
  CustomCleanupPreferencesError,
  defaultCustomCleanupPreferences,
  parseCustomCleanupPreferences,
  type CustomCleanupPreferences,
} from '@/preferences/customCleanup'
import { diagnosticText } from '@/services/errors'
import { settingsDocument } from '@/services/keyValueStore'
import { log } from '@/services/logging'

const PREFERENCES_KEY = 'customCleanupPreferences'

let loading: Promise<void> | null = null

export const useCustomCleanupStore = defineStore('custom-cleanup', {
  state: () => ({
    preferences: defaultCustomCleanupPreferences(),
    loaded: false,
  }),
  actions: {
    /** First use reads the stored rules; a failed read or an invalid document leaves the defaults. */
    load(): Promise<void> {
      loading ??= (async () => {
        try {
          const stored = await settingsDocument.get(PREFERENCES_KEY)
          if (stored !== undefined) this.preferences = parseCustomCleanupPreferences(stored)
        } catch (error) {
          if (error instanceof CustomCleanupPreferencesError) {
            log.warn('cleanup', `custom_cleanup_preferences_invalid reason=${error.code}`)
          } else {
            log.warn('cleanup', 'custom_cleanup_preferences_load_failed', { error: diagnosticText(error) })
          }
        } finally {
          this.loaded = true
        }
      })()
      return loading
    },

    /** Validates and stores the rules; throws when they are invalid or cannot be stored. */
    async save(preferences: CustomCleanupPreferences): Promise<CustomCleanupPreferences> {
      const valid = parseCustomCleanupPreferences(preferences)
      try {
        await settingsDocument.set(PREFERENCES_KEY, valid)
      } catch (error) {
        log.error('cleanup', 'custom_cleanup_preferences_save_failed', { error: diagnosticText(error) })
        throw error
      }
      this.preferences = valid
      this.loaded = true
      return valid
    },
  },
})

export function resetCustomCleanupStateForTests(): void {
  loading = null
}
