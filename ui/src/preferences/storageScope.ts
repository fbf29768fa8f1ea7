// Storage scope preferences (key "storageScopePreferences" of "settings.json"): the folder last
// chosen on each storage screen and the recently chosen folders.
import { comparisonKey, displayPath } from '@/shared/paths'

export const STORAGE_SCOPE_SCREENS = ['analysis', 'large-files', 'duplicate-files'] as const
export type StorageScopeScreen = (typeof STORAGE_SCOPE_SCREENS)[number]

export const RECENT_FOLDER_LIMIT = 8

export interface StorageScopePreferences {
  selectedPaths: Partial<Record<StorageScopeScreen, string>>
  recentFolders: string[]
}

export class StorageScopePreferencesError extends Error {
  override name = 'StorageScopePreferencesError'
}

export function emptyStorageScopePreferences(): StorageScopePreferences {
  return { selectedPaths: {}, recentFolders: [] }
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function storedPath(value: unknown): string | null {
  if (typeof value !== 'string') return null
  const path = displayPath(value.trim())
  return path.length > 0 ? path : null
}

export function parseStorageScopePreferences(value: unknown): StorageScopePreferences {
  if (!isPlainObject(value)) throw new StorageScopePreferencesError('Invalid storage scope preferences')
  const keys = Object.keys(value)
  if (keys.length !== 2 || !keys.includes('selectedPaths') || !keys.includes('recentFolders')) {
    throw new StorageScopePreferencesError('Invalid storage scope preferences')
  }

  if (!isPlainObject(value.selectedPaths)) throw new StorageScopePreferencesError('Invalid storage scope selection')
  const selectedPaths: StorageScopePreferences['selectedPaths'] = {}
  for (const [screen, path] of Object.entries(value.selectedPaths)) {
    const stored = storedPath(path)
    if (!(STORAGE_SCOPE_SCREENS as readonly string[]).includes(screen) || stored === null) {
      throw new StorageScopePreferencesError('Invalid storage scope selection')
    }
    selectedPaths[screen as StorageScopeScreen] = stored
  }

  if (!Array.isArray(value.recentFolders) || value.recentFolders.length > RECENT_FOLDER_LIMIT) {
    throw new StorageScopePreferencesError('Invalid recent storage folders')
  }
  const recentFolders: string[] = []
  const keysSeen = new Set<string>()
  for (const folder of value.recentFolders) {
    const stored = storedPath(folder)
    if (stored === null) throw new StorageScopePreferencesError('Invalid recent storage folders')
    const key = comparisonKey(stored)
    if (keysSeen.has(key)) throw new StorageScopePreferencesError('Duplicate recent storage folders')
    keysSeen.add(key)
    recentFolders.push(stored)
  }
  return { selectedPaths, recentFolders }
}

/** Puts a folder first in the recent list (re-cut to the limit). */
export function withRecentFolder(recentFolders: readonly string[], folder: string): string[] {
  const key = comparisonKey(folder)
  return [folder, ...recentFolders.filter((entry) => comparisonKey(entry) !== key)].slice(0, RECENT_FOLDER_LIMIT)
}
