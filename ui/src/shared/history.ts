// Operation history records as the list shows them: category, the kind of change, size (estimated or
// actual, where the record has one) and item count.
import { translate } from '@/i18n'
import { fileFailureText, type FileFailure } from './fileFailures'
import { fileName } from './paths'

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
  /** Present (true) only when what some removed file freed could only be estimated. */
  releasedBytesIsEstimate?: boolean
  /** What a cleaner that removes named items (toolchains, models, …) removed; absent when none. */
  removedItems?: string[]
  /** How many more it removed than `removedItems` names. */
  omittedRemovedItemCount?: number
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

/**
 * How a large-file or duplicate item of a record ended: deleted, failed, not confirmed ("pending":
 * its operation had not reached it, or had not recorded it, when it stopped), or found in place
 * when the next start settled an interrupted deletion ("notDeleted").
 */
export type FileItemStatus = 'deleted' | 'failed' | 'pending' | 'notDeleted'

/** The name a user's rule had when its run was recorded. */
export interface CleanupRuleName {
  ruleId: string
  name: string
}

export type OperationDetails =
  | {
      type: 'deepCleanup'
      payload: {
        cleanup?: {
          selectedRuleIds: string[]
          expectedBytes: number
          actions: CleanupActionRecord[]
          /** Absent in records written before names were kept, and while no user's rule ran. */
          ruleNames?: CleanupRuleName[]
        } | null
        applicationLeftovers?: { candidateIds: string[]; expectedBytes: number; actions: unknown[] } | null
      }
    }
  | {
      type: 'largeFileCleanup' | 'duplicateFileCleanup'
      payload: {
        /** `restoredAs`: where a "notDeleted" item went back when the start found another item at its name; absent otherwise. */
        items: { path: string; status: FileItemStatus; restoredAs?: string | null }[]
        omittedItemCount: number
        /** Why each failed item could not be deleted; absent in records written before reasons were kept. */
        failures?: FileFailure[]
      }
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

/**
 * A record as the history list has it: without its details (`details` null: they are fetched when
 * the record is opened), except an uninstall record, which comes whole; a startup or settings
 * record says its kind of change (`change`) instead.
 */
export type HistorySummary = Omit<OperationRecord, 'details'> & { details: OperationDetails | null; change?: RecordChange }

export interface RecordSize {
  bytes: number
  estimated: boolean
}

/**
 * An ended record that freed space but whose figure is not known: an estimate recorded without its
 * figure (as records were written before the estimate was kept).
 */
export function freedSizeUnknown(record: HistorySummary): boolean {
  return !isOpenRecord(record) && record.releasedBytesIsEstimate && record.releasedBytes === null && record.details?.type !== 'applicationUninstall'
}

/** A record of an operation that has not ended (running) or never ended (interrupted): it shows what was asked. */
export function isOpenRecord(record: HistorySummary): boolean {
  return record.outcome === 'running' || record.outcome === 'interrupted'
}

/**
 * The size a record shows: for an open record (running or interrupted) the expected bytes as an
 * estimate, where it is one that frees space; for an uninstall what its applications' actions
 * released (the registrations' estimates of what was removed, never what failed or was cancelled);
 * otherwise the released bytes, marked as an estimate where the record says so (files a
 * compressing file system stored). What was asked for (the expected bytes, failed items included)
 * is never shown as freed: an estimated record written without its figure shows none (null), as
 * do startup and settings changes, which free no space.
 */
export function recordSize(record: HistorySummary): RecordSize | null {
  if (isOpenRecord(record)) {
    if (record.category === 'startupManagement' || record.category === 'systemOptimization') return null
    return { bytes: record.expectedBytes, estimated: true }
  }
  if (record.details?.type === 'applicationUninstall') {
    let released = 0
    for (const application of record.details.payload.applications) {
      for (const action of application.actions) released += action.releasedBytes
    }
    return { bytes: released, estimated: record.releasedBytesIsEstimate }
  }
  if (record.releasedBytes === null) return null
  return { bytes: record.releasedBytes, estimated: record.releasedBytesIsEstimate }
}

/**
 * What an open record confirms released: the bytes of the uninstall actions that ended before the
 * operation stopped (none for a record that has no action yet); for an interrupted record of
 * another kind, what it released as the next start settled it from the disk. Null when nothing was
 * confirmed: a running record's steps are confirmed only at its end.
 */
export function confirmedSize(record: HistorySummary): RecordSize | null {
  if (record.details?.type === 'applicationUninstall') {
    const actions = record.details.payload.applications.flatMap((application) => application.actions)
    if (actions.length === 0) return null
    return { bytes: actions.reduce((total, action) => total + action.releasedBytes, 0), estimated: record.releasedBytesIsEstimate }
  }
  if (record.outcome !== 'interrupted' || record.releasedBytes === null) return null
  if (record.category === 'startupManagement' || record.category === 'systemOptimization') return null
  return { bytes: record.releasedBytes, estimated: record.releasedBytesIsEstimate }
}

/**
 * What an interrupted record did of what it was asked: its affected items against its selected
 * ones ("4 of 8"). Null for a record that is not interrupted, and for a clean-up, whose selection
 * counts rules while its affected items count files.
 */
export function interruptedProgress(record: HistorySummary): { done: number; planned: number } | null {
  if (record.outcome !== 'interrupted' || record.category === 'deepCleanup') return null
  return { done: record.affectedItemCount, planned: record.selectedItemCount }
}

/**
 * Whether the details of an interrupted record now say what was done of every item: the next start
 * settled each from what the machine showed (none is left "pending"). Its list is then exact, not
 * only what the operation was asked to do. False without details (not fetched yet).
 */
export function interruptedListExact(record: HistorySummary): boolean {
  if (record.outcome !== 'interrupted' || !record.details) return false
  const settled = (status: string) => status !== 'pending'
  const details = record.details
  switch (details.type) {
    case 'largeFileCleanup':
    case 'duplicateFileCleanup':
    case 'startupManagement':
    case 'systemOptimization':
      return details.payload.items.length > 0 && details.payload.items.every((item) => settled(item.status))
    case 'applicationUninstall':
      return (
        details.payload.applications.length > 0 &&
        details.payload.applications.every((application) => application.actions.length > 0 && application.actions.every((action) => settled(action.status)))
      )
    case 'deepCleanup': {
      const cleanup = details.payload.cleanup
      if (!cleanup || cleanup.actions.length === 0) return false
      const done = new Set(cleanup.actions.map((action) => action.ruleId))
      return cleanup.selectedRuleIds.every((ruleId) => done.has(ruleId)) && cleanup.actions.every((action) => settled(action.status))
    }
  }
}

/** The notice above the details of an open record: running, interrupted, or interrupted and settled. */
export function openRecordNoticeKey(record: HistorySummary): string {
  if (record.outcome === 'interrupted' && interruptedListExact(record)) return 'history.openNotices.interruptedSettled'
  return `history.openNotices.${record.outcome}`
}

/**
 * The status of a large-file or duplicate item as the details list it: its status, and why it
 * failed (in the user's language) when the record says.
 */
export function fileItemOutcome(
  payload: { failures?: FileFailure[] },
  item: { path: string; status: string },
): { status: string; reason: string | null } {
  const failure = item.status === 'failed' ? payload.failures?.find((each) => each.path === item.path) : undefined
  return { status: item.status, reason: failure ? fileFailureText(failure) : null }
}

/**
 * Where an item the start found under another item's name went back, in the user's language
 * ("Put back as report (2).txt"); null for every other item.
 */
export function fileItemPutBack(item: { restoredAs?: string | null }): string | null {
  return item.restoredAs ? translate('history.putBackAs', { name: fileName(item.restoredAs) }) : null
}

/** The items the operation was asked to handle, the same count for every kind of record, open or ended. */
export function recordItemCount(record: HistorySummary): number {
  return record.selectedItemCount
}

/** The names of the user's rules a clean-up record kept. */
export function recordedRuleNames(record: HistorySummary): readonly CleanupRuleName[] {
  return record.details?.type === 'deepCleanup' ? (record.details.payload.cleanup?.ruleNames ?? []) : []
}

/** The names of what a clean-up rule removed, and how many more it removed than the record names. */
export function removedItemsOf(action: CleanupActionRecord): { names: readonly string[]; omitted: number } {
  return { names: action.removedItems ?? [], omitted: action.omittedRemovedItemCount ?? 0 }
}

/** What a settings item asked for: its optimised value, or its previous (default) value back. */
export type SettingDirection = 'optimize' | 'restore'

/**
 * An item without a plan target (`desiredOptimized` none) follows the record: a restoration
 * restored it, any other change optimised it.
 */
export function settingDirection(item: SettingItemRecord, restoration: boolean): SettingDirection {
  return (item.desiredOptimized ?? !restoration) ? 'optimize' : 'restore'
}

export type RecordChange =
  | 'settingsOptimized'
  | 'settingsRestored'
  | 'settingsOptimizedAndRestored'
  | 'startupEnabled'
  | 'startupDisabled'
  | 'startupRemoved'

const STARTUP_CHANGES: Record<string, RecordChange> = {
  enabled: 'startupEnabled',
  disabled: 'startupDisabled',
  removed: 'startupRemoved',
}

/**
 * The kind of change a startup or settings record was, which its category alone does not tell:
 * settings optimised, restored or both; startup items turned on, off or removed. Null for other
 * records and for a startup record whose items asked for different states.
 */
export function recordChange(record: HistorySummary): RecordChange | null {
  const details = record.details
  if (details === null) return record.change ?? null
  if (details?.type === 'systemOptimization') {
    const directions = new Set(details.payload.items.map((item) => settingDirection(item, details.payload.restoration)))
    if (directions.size !== 1) return directions.size === 0 ? null : 'settingsOptimizedAndRestored'
    return directions.has('optimize') ? 'settingsOptimized' : 'settingsRestored'
  }
  if (details?.type === 'startupManagement') {
    const states = new Set(details.payload.items.map((item) => item.desiredState))
    const [state] = states
    return states.size === 1 ? (STARTUP_CHANGES[state] ?? null) : null
  }
  return null
}
