// Folder validation through the back end (filter_directory_paths).
import { invoke } from './ipc/client'
import { makeCommandError, type CommandErrorReason } from './errors'
import { comparisonKey, displayPath, normalName } from '@/shared/paths'

export const FOLDER_SELECTION_LIMIT = 64

export interface ResolvedDirectory {
  requestedPath: string
  path: string
}

/** A requested path that names no usable folder, with why ("folderNotFound", "notAFolder", ...). */
export interface RejectedDirectory {
  requestedPath: string
  reason: string
}

interface DirectoryPathFilterResult {
  schemaVersion: number
  directories: ResolvedDirectory[]
  rejectedCount: number
  redirectedCount: number
  rejected?: RejectedDirectory[]
}

export interface FolderValidationOptions {
  /** Fail with reason "folderUnavailable" when any requested folder did not resolve. */
  requireAll?: boolean
}

async function filterDirectories(paths: readonly string[]): Promise<DirectoryPathFilterResult> {
  if (paths.length > FOLDER_SELECTION_LIMIT) {
    throw makeCommandError('invalidInput', 'filter_directory_paths', false, 'folderSelectionLimitExceeded')
  }
  const result = await invoke<DirectoryPathFilterResult>('filter_directory_paths', { paths })
  if (!result || result.schemaVersion !== 1 || !Array.isArray(result.directories)) {
    throw new Error('Unsupported directory resolution response')
  }
  return result
}

/** Asks the back end which of the paths are folders: every resolved one with what was requested. */
export async function filterDirectoryPaths(paths: readonly string[]): Promise<ResolvedDirectory[]> {
  if (paths.length === 0) return []
  return (await filterDirectories(paths)).directories
}

/** The reasons a typed folder is refused for, besides those the back end names. */
const FOLDER_REFUSALS: readonly CommandErrorReason[] = [
  'folderNotFound',
  'notAFolder',
  'folderUnreachable',
  'invalidPath',
  'relativePath',
  'folderAccessDenied',
  'folderUnavailable',
]

/**
 * What the back end found at one folder path the user typed: a folder (`path`, as the back end
 * shows it; `renamed` when that is not the name as typed, only the name Windows gives it, as for
 * "..", "." or a name ending in a dot), a folder reached elsewhere (`leadsTo`: a link, junction or
 * mount point on the way led to another place), or nothing usable (`reason`, of `errorReasons`;
 * "folderUnavailable" where the back end names none this version knows).
 */
export type FolderCheck =
  | { kind: 'folder'; path: string; renamed: boolean }
  | { kind: 'redirected'; path: string; leadsTo: string }
  | { kind: 'refused'; reason: CommandErrorReason }

export async function checkFolder(path: string): Promise<FolderCheck> {
  const result = await filterDirectories([path])
  const [directory] = result.directories
  if (directory) {
    const found = displayPath(directory.path)
    if (comparisonKey(found) === comparisonKey(path)) return { kind: 'folder', path: found, renamed: false }
    if (comparisonKey(found) === comparisonKey(normalName(path))) return { kind: 'folder', path: found, renamed: true }
    return { kind: 'redirected', path, leadsTo: found }
  }
  const reason = result.rejected?.[0]?.reason
  return { kind: 'refused', reason: FOLDER_REFUSALS.find((known) => known === reason) ?? 'folderUnavailable' }
}

/**
 * Why one typed folder cannot be scanned as it stands: null when it is a folder at its own place;
 * "pathContainsLink" when the path leads elsewhere than its own name says (a scan refuses a way
 * through a link); else the
 * back end's reason.
 */
export async function folderRefusal(path: string): Promise<CommandErrorReason | null> {
  const check = await checkFolder(path)
  if (check.kind === 'folder') return null
  return check.kind === 'redirected' ? 'pathContainsLink' : check.reason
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
