// The large-file finder: the query, its cancellation and the permanent deletion of chosen files.
import { invoke } from './ipc/client'
import { withListener } from './ipc/events'
import type { FileFailure } from '@/shared/fileFailures'
import type { OperationProgress } from '@/shared/progress'
import type { HistoryMissingCause } from './history'

export interface LargeFileEntry {
  path: string
  name: string
  parentPath?: string
  bytes: number
  modifiedAtMs: number | null
  /** The same for every name of one file (hard links); absent when the scan could not read it. */
  fileId?: string | null
  /** How many names the file had when scanned, when more than one: one of them alone frees nothing. */
  linkCount?: number | null
}

export interface LargeFileScanResult {
  scanId: number
  root: string
  scannedAtMs: number
  minimumBytes: number
  totalBytes: number
  totalCount: number
  returnedCount: number
  truncated: boolean
  skippedCount: number
  cacheReused: boolean
  entries: LargeFileEntry[]
}

export interface PermanentDeleteResult {
  /** Present (true) only when the operation's record could not be written to the history. */
  historyMissing?: boolean
  /** Why it could not: beside `historyMissing` only. */
  historyMissingCause?: HistoryMissingCause
  removedPaths: string[]
  /** Each failure with its reason code and the back end's message as the detail. */
  failed: FileFailure[]
  releasedBytes: number
  /** Present (true) only when `releasedBytes` is an estimate (files the file system stores compressed). */
  releasedBytesIsEstimate?: boolean
}

export const LARGE_FILES_PROGRESS_EVENT = 'large-files-progress'

export function findLargeFiles(
  path: string | null,
  minimumBytes: number,
  refresh: boolean,
  onProgress: (progress: OperationProgress) => void,
): Promise<LargeFileScanResult> {
  const trimmed = path?.trim() || null
  return withListener(LARGE_FILES_PROGRESS_EVENT, onProgress, () =>
    invoke<LargeFileScanResult>('find_large_files', { path: trimmed, minimumBytes, refresh }),
  )
}

export const cancelLargeFiles = () => invoke<null>('cancel_large_files')

export const deleteFilesPermanently = (scanId: number, selectedPaths: string[]) =>
  invoke<PermanentDeleteResult>('delete_files_permanently', { scanId, selectedPaths })
