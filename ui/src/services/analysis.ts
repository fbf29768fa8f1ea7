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

export interface AnalysisEntryDeleteResult {
  removedPath: string
  releasedBytes: number
  removedFileCount: number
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
