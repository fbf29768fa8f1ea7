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

/**
 * How an operation ended. A record is written before the operation's first change as 'running'
 * and completed at its end; 'interrupted' is a running record whose program ended before that.
 */
export type OperationOutcome = 'completed' | 'completedWithWarnings' | 'cancelled' | 'running' | 'interrupted'

export interface OperationRecord {
  schemaVersion: number
  operationId: string
  category: HistoryCategory
  startedAtMs: number
  finishedAtMs: number
  outcome: OperationOutcome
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

/** A record of an operation that has not ended (running) or never ended (interrupted): it shows what was asked. */
export function isOpenRecord(record: OperationRecord): boolean {
  return record.outcome === 'running' || record.outcome === 'interrupted'
}

/**
 * The size a record shows: for an open record the expected bytes (an estimate); for an uninstall
 * the sum over its applications' actions; otherwise the expected bytes when the released figure is
 * an estimate, else the released bytes.
 */
export function recordSize(record: OperationRecord): RecordSize {
  if (isOpenRecord(record)) return { bytes: record.expectedBytes, estimated: true }
  if (record.details.type === 'applicationUninstall') {
    let released = 0
    let expected = 0
    for (const application of record.details.payload.applications) {
      for (const action of application.actions) {
        released += action.releasedBytes
        expected += action.expectedBytes
      }
    }
    return record.releasedBytesIsEstimate
      ? { bytes: expected, estimated: true }
      : { bytes: released, estimated: false }
  }
  if (record.releasedBytesIsEstimate) return { bytes: record.expectedBytes, estimated: true }
  return { bytes: record.releasedBytes ?? 0, estimated: false }
}

/** Selected items for an uninstall and for an open record, affected items otherwise. */
export function recordItemCount(record: OperationRecord): number {
  return record.category === 'applicationUninstall' || isOpenRecord(record)
    ? record.selectedItemCount
    : record.affectedItemCount
}
