// The shell's own state: current page, volumes, settings, the one global error and the busy markers.
import { defineStore } from 'pinia'
import { reactive } from 'vue'
import { activeLocale, loadLanguage, translate } from '@/i18n'
import { FALLBACK_LOCALE, isLocale, resolveSystemLocale } from '@/i18n/locales'
import { loadPageData, loadPageView, type PageId } from '@/navigation/pages'
import { defaultSettings, parseAppSettings, type AppSettings } from '@/preferences/settings'
import {
  commandErrorReason,
  diagnosticText,
  isCommandError,
  type CommandErrorCode,
  type CommandErrorReason,
} from '@/services/errors'
import { getSystemDisk, listDisks, type VolumeInfo } from '@/services/disks'
import { settingsDocument } from '@/services/keyValueStore'
import { log } from '@/services/logging'
import { applyTheme } from '@/shared/theme'
import { useAppUpdateStore } from './appUpdate'
import { useStorageScopeStore } from './storageScope'
import { useToastStore } from './toasts'

/** The warning that a language's texts could not be loaded. */
export const LANGUAGE_UNAVAILABLE_TOAST = 'language-unavailable'
/** How long the start waits for the language's texts before it shows the screens in English. */
export const LANGUAGE_START_WAIT_MS = 3000

const SETTINGS_KEY = 'settings'
const STORAGE_PAGES: readonly PageId[] = ['analysis', 'large-files', 'duplicate-files']

let navigationCounter = 0
let storageDataLoad: Promise<void> | null = null

/** Getters by page that tell whether the page's work is running; registered by the screens' stores. */
const busySources = reactive(new Map<PageId, (() => boolean)[]>())

export const useAppStore = defineStore('app', {
  state: () => ({
    currentPage: 'cleanup' as PageId,
    disk: null as VolumeInfo | null,
    disks: [] as VolumeInfo[],
    settings: defaultSettings(resolveSystemLocale()) as AppSettings,
    errorCode: null as CommandErrorCode | null,
    errorReason: null as CommandErrorReason | null,
    /** A deep clean-up (clean-up then leftover deletion) is running. */
    deepCleanupRunning: false,
    /** Bumped to scroll the settings page to its about row. */
    settingsFocusRequest: 0,
    /** The language whose texts are being loaded, or null. */
    languageLoading: null as string | null,
  }),
  getters: {
    isPageBusy(state) {
      return (page: PageId): boolean => {
        if (page === 'cleanup' && state.deepCleanupRunning) return true
        return (busySources.get(page) ?? []).some((busy) => busy())
      }
    },
  },
  actions: {
    /** Loads the system volume and the volume list; a failure is shown and the screens show no disk. */
    async initialize(): Promise<void> {
      try {
        const [disk, disks] = await Promise.all([getSystemDisk(), listDisks()])
        this.disk = disk
        this.disks = disks
      } catch (error) {
        this.reportError(error)
      }
    },

    /** The volumes and the storage scope preferences, loaded once per run for every caller. */
    loadStorageData(): Promise<void> {
      storageDataLoad ??= (async () => {
        await this.initialize()
        await useStorageScopeStore().initialize(this.disks)
      })()
      return storageDataLoad
    },

    /** Only the latest of overlapping navigations changes the page. */
    async navigate(page: PageId): Promise<void> {
      const ticket = ++navigationCounter
      try {
        await Promise.all([
          loadPageView(page),
          STORAGE_PAGES.includes(page) ? this.loadStorageData() : loadPageData(page),
        ])
      } catch (error) {
        if (ticket === navigationCounter) this.reportError(error)
        return
      }
      if (ticket !== navigationCounter) return
      this.currentPage = page
      this.clearError()
      if (page === 'settings' && useAppUpdateStore().updateNoticeUnread) this.settingsFocusRequest += 1
    },

    /** Settings page, about row, update dialog open and its notice read. */
    async openAbout(): Promise<void> {
      await this.navigate('settings')
      this.settingsFocusRequest += 1
      useAppUpdateStore().openDialog()
    },

    reportError(error: unknown): void {
      if (isCommandError(error) && error.code === 'operationBusy') {
        this.reportOperationBusy(commandErrorReason(error))
        return
      }
      const code: CommandErrorCode = isCommandError(error) ? error.code : 'operationFailed'
      const reason = commandErrorReason(error)
      this.errorCode = code
      this.errorReason = reason
      log.error('application-shell', 'operation_failed', { code, reason, diagnostic: diagnosticText(error) })
    },

    reportOperationBusy(reason: CommandErrorReason | null): void {
      this.errorCode = 'operationBusy'
      this.errorReason = reason
      log.info('application-shell', 'operation_deferred', { code: 'operationBusy', reason })
    },

    clearError(): void {
      this.errorCode = null
      this.errorReason = null
    },

    updateSystemDisk(disk: VolumeInfo): void {
      this.disk = disk
      const index = this.disks.findIndex((entry) => entry.mountPoint === disk.mountPoint)
      if (index >= 0) this.disks.splice(index, 1, disk)
    },

    setDeepCleanupRunning(running: boolean): void {
      this.deepCleanupRunning = running
    },

    /** Registers a busy marker source for a page; returns its removal. */
    registerPageBusy(page: PageId, busy: () => boolean): () => void {
      busySources.set(page, [...(busySources.get(page) ?? []), busy])
      return () => busySources.set(page, (busySources.get(page) ?? []).filter((entry) => entry !== busy))
    },

    /** Reads the settings before the UI is mounted; anything unusable leaves the defaults. */
    async loadSettings(): Promise<void> {
      let settings = defaultSettings(resolveSystemLocale())
      try {
        const stored = await settingsDocument.get(SETTINGS_KEY)
        if (stored !== undefined) {
          try {
            settings = parseAppSettings(stored)
          } catch (error) {
            log.warn('settings', 'saved_settings_invalid', { error: diagnosticText(error) })
            await settingsDocument.delete(SETTINGS_KEY).catch((clearError: unknown) => {
              log.warn('settings', 'saved_settings_clear_failed', { error: diagnosticText(clearError) })
            })
          }
        }
      } catch (error) {
        log.warn('settings', 'saved_settings_load_failed', { error: diagnosticText(error) })
      }
      this.settings = settings
      applyTheme(settings.theme)
    },

    /**
     * Shows the texts of a language once its table is loaded; true when it is shown. One that cannot
     * be loaded leaves the texts as they are (the language shown stays selected) and says so. With
     * `waitMs`, answers false once that time has passed; the table still shows when it arrives, unless
     * another language was asked for meanwhile.
     */
    async showLanguage(language: string, waitMs?: number): Promise<boolean> {
      this.languageLoading = language
      const shown = loadLanguage(language).then(
        () => true,
        (error: unknown) => {
          log.error('settings', 'language_load_failed', { language, error: diagnosticText(error) })
          const name = isLocale(language) ? language : FALLBACK_LOCALE
          useToastStore().show({
            id: LANGUAGE_UNAVAILABLE_TOAST,
            kind: 'warning',
            title: () => translate('settings.languageUnavailable.title'),
            description: () =>
              translate('settings.languageUnavailable.message', {
                language: translate(`settings.languageNames.${name}`),
                shown: translate(`settings.languageNames.${activeLocale()}`),
              }),
          })
          return false
        },
      )
      void shown.finally(() => {
        if (this.languageLoading === language) this.languageLoading = null
      })
      if (waitMs === undefined) return shown
      return Promise.race([shown, new Promise<boolean>((resolve) => setTimeout(() => resolve(false), waitMs))])
    },

    /** Validates, stores and applies a settings document; false when it could not be used or stored. */
    async saveSettings(next: AppSettings): Promise<boolean> {
      this.clearError()
      let settings: AppSettings
      try {
        settings = parseAppSettings(next)
      } catch (error) {
        this.reportError(error)
        return false
      }
      // A language is saved only once its texts are shown: one that cannot be loaded keeps the saved choice.
      if (settings.language !== activeLocale()) {
        const before = this.settings
        const shown = await this.showLanguage(settings.language)
        // What another save changed while the texts loaded (the theme, say) is newer than this
        // document's copy of it: this save brings only what it changed itself.
        const now = this.settings
        const asked = { ...settings, language: shown ? settings.language : before.language }
        settings = Object.fromEntries(
          (Object.keys(asked) as (keyof AppSettings)[]).map((key) => [key, now[key] !== before[key] ? now[key] : asked[key]]),
        ) as unknown as AppSettings
      }
      this.settings = settings
      applyTheme(settings.theme)
      try {
        await settingsDocument.set(SETTINGS_KEY, settings)
        return true
      } catch (error) {
        log.error('settings', 'saved_settings_save_failed', { error: diagnosticText(error) })
        this.reportError(error)
        return false
      }
    },
  },
})

/** For tests: forget the run-wide loads. */
export function resetAppStoreStateForTests(): void {
  navigationCounter = 0
  storageDataLoad = null
  busySources.clear()
}
