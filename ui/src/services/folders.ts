// Folder validation through the back end (filter_directory_paths).
import { invoke } from './ipc/client'
import { makeCommandError } from './errors'
import { comparisonKey } from '@/shared/paths'

export const FOLDER_SELECTION_LIMIT = 64

export interface ResolvedDirectory {
  requestedPath: string
  path: string
}

interface DirectoryPathFilterResult {
  schemaVersion: number
  directories: ResolvedDirectory[]
  rejectedCount: number
  redirectedCount: number
}

export interface FolderValidationOptions {
  /** Fail with reason "folderUnavailable" when any requested folder did not resolve. */
  requireAll?: boolean
}

/** Asks the back end which of the paths are folders: every resolved one with what was requested. */
export async function filterDirectoryPaths(paths: readonly string[]): Promise<ResolvedDirectory[]> {
  if (paths.length === 0) return []
  if (paths.length > FOLDER_SELECTION_LIMIT) {
    throw makeCommandError('invalidInput', 'filter_directory_paths', false, 'folderSelectionLimitExceeded')
  }
  const result = await invoke<DirectoryPathFilterResult>('filter_directory_paths', { paths })
  if (!result || result.schemaVersion !== 1 || !Array.isArray(result.directories)) {
    throw new Error('Unsupported directory resolution response')
  }
  return result.directories
}

/**
 * Resolves the given folders; the answer keeps each resolved folder once (by comparison key of the
 * resolved path), in request order.
 */
export async function resolveFolders(
  paths: readonly string[],
  options: FolderValidationOptions = {},
): Promise<ResolvedDirectory[]> {
  const directories = await filterDirectoryPaths(paths)
  if (options.requireAll && directories.length < paths.length) {
    throw makeCommandError('invalidInput', 'filter_directory_paths', true, 'folderUnavailable')
  }
  const seen = new Set<string>()
  return directories.filter((directory) => {
    const key = comparisonKey(directory.path)
    if (seen.has(key)) return false
    seen.add(key)
    return true
  })
}
