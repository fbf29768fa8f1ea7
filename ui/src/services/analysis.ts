// Disk analysis: measuring a folder or volume, cancelling it and deleting one of its entries.
import { invoke } from './ipc/client'
import { withListener } from './ipc/events'
import type { OperationProgress } from '@/shared/progress'

export interface AnalysisEntry {
  path: string
  name: string
  isDirectory: boolean
  bytes: number
  fileCount: number
  modifiedAtMs: number | null
  contentFingerprint?: string | null
  /** Present (true) when the guards refuse to delete it: it is, holds or lies in a protected folder. */
  protected?: boolean
  /** Present (true) when it is one of the profile's own folders (Documents, Downloads ...). */
  userFolder?: boolean
}

export interface AnalysisScanResult {
  scanId: number
  root: string
  scannedAtMs: number
  totalBytes: number
  skippedCount: number
  entries: AnalysisEntry[]
  /** Children of the root, the entries (at most 80) and the rest; older answers may lack it. */
  entryCount?: number
}

/**
 * What a deletion did. `releasedBytes` is what it freed on disk; `removedBytes` what the analysis
 * counted for what it removed. A deletion that stopped part-way (`complete` false) kept what it
 * removed and put the rest back: `remaining*` say what is left and `failure*` why.
 */
export interface AnalysisEntryDeleteResult {
  removedPath: string
  releasedBytes: number
  removedFileCount: number
  removedBytes: number
  complete: boolean
  remainingBytes: number
  remainingFileCount: number
  failureMessage: string | null
  failureReason: string | null
  /** Present (true) only when `releasedBytes` is an estimate (files the file system stores compressed). */
  releasedBytesIsEstimate?: boolean
}

export const ANALYSIS_PROGRESS_EVENT = 'analysis-progress'

/** Analyses `path` (null: the system volume) with its progress events going to `onProgress`. */
export function analyzePath(
  path: string | null,
  refresh: boolean,
  onProgress: (progress: OperationProgress) => void,
): Promise<AnalysisScanResult> {
  const trimmed = path?.trim() || null
  return withListener(ANALYSIS_PROGRESS_EVENT, onProgress, () =>
    invoke<AnalysisScanResult>('analyze_path', { path: trimmed, refresh }),
  )
}

export const cancelAnalysis = () => invoke<null>('cancel_analysis')

export const deleteAnalysisEntryPermanently = (scanId: number, selectedPath: string) =>
  invoke<AnalysisEntryDeleteResult>('delete_analysis_entry_permanently', { scanId, selectedPath })
