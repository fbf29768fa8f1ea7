// The storage screens' folder preferences: the last folder of each screen and the recent folders.
import { defineStore } from 'pinia'
import {
  emptyStorageScopePreferences,
  parseStorageScopePreferences,
  withRecentFolder,
  type StorageScopePreferences,
  type StorageScopeScreen,
} from '@/preferences/storageScope'
import type { VolumeInfo } from '@/services/disks'
import { diagnosticText } from '@/services/errors'
import { filterDirectoryPaths } from '@/services/folders'
import { settingsDocument } from '@/services/keyValueStore'
import { log } from '@/services/logging'
import { comparisonKey, displayPath, forbiddenPathName, uniqueByKey } from '@/shared/paths'

const PREFERENCES_KEY = 'storageScopePreferences'

let initialization: Promise<void> | null = null

function samePreferences(a: StorageScopePreferences, b: StorageScopePreferences): boolean {
  return JSON.stringify(a) === JSON.stringify(b)
}

export const useStorageScopeStore = defineStore('storage-scope', {
  state: () => ({
    preferences: emptyStorageScopePreferences(),
    mountPoints: [] as string[],
    initialized: false,
  }),
  getters: {
    isMountPoint(state) {
      return (path: string): boolean => {
        const key = comparisonKey(path)
        return state.mountPoints.some((mountPoint) => comparisonKey(mountPoint) === key)
      }
    },
    selectedPath(state) {
      return (screen: StorageScopeScreen): string | null => state.preferences.selectedPaths[screen] ?? null
    },
  },
  actions: {
    /** Reads and validates the preferences once per run and checks the remembered folders still exist. */
    initialize(volumes: readonly VolumeInfo[]): Promise<void> {
      this.mountPoints = volumes.map((volume) => volume.mountPoint)
      initialization ??= this.load().finally(() => {
        this.initialized = true
      })
      return initialization
    },

    async load(): Promise<void> {
      let preferences = emptyStorageScopePreferences()
      try {
        const stored = await settingsDocument.get(PREFERENCES_KEY)
        if (stored !== undefined) {
          try {
            preferences = parseStorageScopePreferences(stored)
          } catch (error) {
            log.warn('storage-scope', 'preferences_invalid', { error: diagnosticText(error) })
            await settingsDocument.delete(PREFERENCES_KEY).catch((clearError: unknown) => {
              log.warn('storage-scope', 'preferences_clear_failed', { error: diagnosticText(clearError) })
            })
          }
        }
      } catch (error) {
        log.warn('storage-scope', 'preferences_load_failed', { error: diagnosticText(error) })
      }
      this.preferences = preferences
      if (preferences.recentFolders.length > 0) await this.revalidate(preferences)
    },

    /** Keeps the remembered folders that still resolve, under the path they resolve to. */
    async revalidate(preferences: StorageScopePreferences): Promise<void> {
      const selections = Object.entries(preferences.selectedPaths) as [StorageScopeScreen, string][]
      const requested = uniqueByKey([
        ...preferences.recentFolders,
        ...selections.map(([, path]) => path).filter((path) => !this.isMountPoint(path)),
      ])
      let resolvedByRequest: Map<string, string>
      try {
        const directories = await filterDirectoryPaths(requested)
        resolvedByRequest = new Map(
          directories.map((directory) => [comparisonKey(directory.requestedPath), displayPath(directory.path)]),
        )
      } catch (error) {
        log.warn('storage-scope', 'folder_validation_failed', { error: diagnosticText(error) })
        return
      }
      const next: StorageScopePreferences = {
        selectedPaths: {},
        recentFolders: uniqueByKey(
          preferences.recentFolders.flatMap((folder) => resolvedByRequest.get(comparisonKey(folder)) ?? []),
        ),
      }
      for (const [screen, path] of selections) {
        const resolved = this.isMountPoint(path) ? path : resolvedByRequest.get(comparisonKey(path))
        if (resolved) next.selectedPaths[screen] = resolved
      }
      if (!samePreferences(next, preferences)) await this.store(next)
    },

    /** The folder chosen on a screen; a folder that is not a volume's mount point becomes the most recent. */
    async selectFolder(screen: StorageScopeScreen, path: string): Promise<void> {
      const folder = displayPath(path.trim())
      // A path Windows cannot resolve is never remembered, whichever screen offers it.
      if (!folder || forbiddenPathName(folder) !== null) return
      const recentFolders = this.isMountPoint(folder)
        ? this.preferences.recentFolders
        : withRecentFolder(this.preferences.recentFolders, folder)
      await this.store({
        selectedPaths: { ...this.preferences.selectedPaths, [screen]: folder },
        recentFolders,
      })
    },

    /** Forgets a recent folder and every screen selection equal to it. */
    async removeRecentFolder(path: string): Promise<void> {
      const key = comparisonKey(path)
      const selectedPaths = Object.fromEntries(
        Object.entries(this.preferences.selectedPaths).filter(([, selected]) => comparisonKey(selected) !== key),
      )
      await this.store({
        selectedPaths,
        recentFolders: this.preferences.recentFolders.filter((folder) => comparisonKey(folder) !== key),
      })
    },

    /** Shows the change at once and stores it; a store failure is only logged. */
    async store(preferences: StorageScopePreferences): Promise<void> {
      this.preferences = preferences
      try {
        await settingsDocument.set(PREFERENCES_KEY, preferences)
      } catch (error) {
        log.warn('storage-scope', 'preferences_save_failed', { error: diagnosticText(error) })
      }
    },
  },
})

export function resetStorageScopeStateForTests(): void {
  initialization = null
}
