// The duplicate-file finder: the scan with its progress and streamed group batches, the pages of
// groups beyond the first ones, the permanent deletion of chosen copies and the cancellation.
import { invoke } from './ipc/client'
import { withListener } from './ipc/events'
import type { PermanentDeleteResult } from './largeFiles'
import type { OperationProgress } from '@/shared/progress'

export type { PermanentDeleteResult }

export interface DuplicateFileEntry {
  name: string
  path: string
  parentPath: string
  bytes: number
  allocatedBytes: number
  modifiedAtMs: number | null
  /**
   * A copy inside a folder of a folder group, listed in a file group only to show what the copy
   * outside duplicates: it stays with its folder, so it is the copy that stays here and is never
   * selected. Left out (false) for every other copy.
   */
  reference?: boolean
  /**
   * For a reference copy: the folder of the folder group it lies in. A file group lists one
   * reference copy per such folder; the one shown is inside the folder its folder group keeps.
   */
  referenceFolder?: string
  /**
   * A folder copy that is one of the machine's own folders, as the disk analysis names it: one no
   * deletion takes (it is or holds the profile, a system or program folder, Quillfern's data), one
   * of the user's folders, or one that holds a user folder. It stays in its group whatever the keep
   * rule, and is never selected. Each is left out (false) for every other copy.
   */
  protected?: boolean
  userFolder?: boolean
  holdsUserFolder?: boolean
}

export type DuplicateGroupKind = 'file' | 'directory'

export interface DuplicateFileGroup {
  id: string
  hash: string
  kind: DuplicateGroupKind
  bytesPerFile: number
  fileCountPerEntry: number
  reclaimableBytes: number
  entries: DuplicateFileEntry[]
}

export interface DuplicateFileScanResult {
  scanId: number
  roots: string[]
  scannedAtMs: number
  scannedFileCount: number
  skippedCount: number
  duplicateFileCount: number
  totalDuplicateBytes: number
  reclaimableBytes: number
  totalGroupCount: number
  returnedGroupCount: number
  truncated: boolean
  groups: DuplicateFileGroup[]
}

export interface DuplicateFileGroupPage {
  scanId: number
  offset: number
  nextOffset: number | null
  totalCount: number
  groups: DuplicateFileGroup[]
}

/** One batch of the groups a running scan has found, with running totals. */
export interface DuplicateFilesGroupsEvent {
  operationId: number
  sequence: number
  groups: DuplicateFileGroup[]
  foundGroupCount: number
  foundFileCount: number
  foundTotalBytes: number
  foundReclaimableBytes: number
  elapsedMs: number
}

/** A copy chosen for deletion, with the size and time the user was shown. */
export interface PermanentDeleteCandidate {
  path: string
  expectedBytes: number
  expectedModifiedAtMs: number | null
}

export const DUPLICATE_FILES_PROGRESS_EVENT = 'duplicate-files-progress'
export const DUPLICATE_FILES_GROUPS_EVENT = 'duplicate-files-groups'
/** Groups asked for per page. */
export const DUPLICATE_PAGE_LIMIT = 40

/** Both listeners are live before the scan starts, so no early event is missed. */
export function findDuplicateFiles(
  roots: string[],
  minimumBytes: number,
  onProgress: (progress: OperationProgress) => void,
  onGroups: (batch: DuplicateFilesGroupsEvent) => void,
): Promise<DuplicateFileScanResult> {
  return withListener(DUPLICATE_FILES_PROGRESS_EVENT, onProgress, () =>
    withListener(DUPLICATE_FILES_GROUPS_EVENT, onGroups, () =>
      invoke<DuplicateFileScanResult>('find_duplicate_files', { roots, minimumBytes }),
    ),
  )
}

export const getDuplicateFileGroups = (scanId: number, offset: number, limit: number = DUPLICATE_PAGE_LIMIT) =>
  invoke<DuplicateFileGroupPage>('get_duplicate_file_groups', { scanId, offset, limit })

export const deleteDuplicateFilesPermanently = (scanId: number, candidates: PermanentDeleteCandidate[]) =>
  invoke<PermanentDeleteResult>('delete_duplicate_files_permanently', { scanId, candidates })

export const cancelDuplicateFiles = () => invoke<null>('cancel_duplicate_files')
