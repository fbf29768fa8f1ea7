// Operation history records as the list shows them: category, size (estimated or actual) and item count.

export const HISTORY_CATEGORIES = [
  'deepCleanup',
  'largeFileCleanup',
  'duplicateFileCleanup',
  'applicationUninstall',
  'startupManagement',
  'systemOptimization',
] as const
export type HistoryCategory = (typeof HISTORY_CATEGORIES)[number]

export interface CleanupActionRecord {
  ruleId: string
  actionKind: string
  status: string
  reasonCode?: string | null
  bytesExpected: number
  releasedBytes: number
  affectedItemCount: number
  failedItemCount: number
  runningProcesses?: string[]
}

export interface UninstallActionRecord {
  componentId: string
  kind: string
  status: string
  reason?: string | null
  expectedBytes: number
  releasedBytes: number
  nativeOutcome?: string | null
  nativeCode?: number | null
}

export interface UninstallApplicationRecord {
  applicationName: string
  applicationVersion?: string | null
  actions: UninstallActionRecord[]
}

export interface StartupItemRecord {
  itemId: string
  displayName: string
  previousState: string
  desiredState: string
  status: string
  failureReason?: string | null
}

export interface SettingItemRecord {
  settingId: string
  status: string
  failureReason?: string | null
  desiredOptimized?: boolean | null
}

export type OperationDetails =
  | {
      type: 'deepCleanup'
      payload: {
        cleanup?: { selectedRuleIds: string[]; expectedBytes: number; actions: CleanupActionRecord[] } | null
        applicationLeftovers?: { candidateIds: string[]; expectedBytes: number; actions: unknown[] } | null
      }
    }
  | {
      type: 'largeFileCleanup' | 'duplicateFileCleanup'
      payload: { items: { path: string; status: string }[]; omittedItemCount: number }
    }
  | {
      type: 'applicationUninstall'
      payload: { batchId: string; applications: UninstallApplicationRecord[]; restartRequired: boolean }
    }
  | { type: 'startupManagement'; payload: { planId?: string | null; items: StartupItemRecord[] } }
  | { type: 'systemOptimization'; payload: { planId: string; restoration: boolean; items: SettingItemRecord[] } }

export interface OperationRecord {
  schemaVersion: number
  operationId: string
  category: HistoryCategory
  startedAtMs: number
  finishedAtMs: number
  outcome: 'completed' | 'completedWithWarnings' | 'cancelled'
  dryRun: boolean
  selectedItemCount: number
  affectedItemCount: number
  expectedBytes: number
  releasedBytes: number | null
  releasedBytesIsEstimate: boolean
  failedItemCount: number
  details: OperationDetails
}

export interface RecordSize {
  bytes: number
  estimated: boolean
}

/**
 * The size a record shows: for an uninstall what its applications' actions released (the
 * registrations' estimates of what was removed, never what failed or was cancelled); otherwise the
 * expected bytes when the released figure is an estimate, else the released bytes.
 */
export function recordSize(record: OperationRecord): RecordSize {
  if (record.details.type === 'applicationUninstall') {
    let released = 0
    for (const application of record.details.payload.applications) {
      for (const action of application.actions) released += action.releasedBytes
    }
    return { bytes: released, estimated: record.releasedBytesIsEstimate }
  }
  if (record.releasedBytesIsEstimate) return { bytes: record.expectedBytes, estimated: true }
  return { bytes: record.releasedBytes ?? 0, estimated: false }
}

/** Selected items for an uninstall, affected items otherwise. */
export function recordItemCount(record: OperationRecord): number {
  return record.category === 'applicationUninstall' ? record.selectedItemCount : record.affectedItemCount
}
