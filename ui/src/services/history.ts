// The operation history: the list (in summary form), one record whole, and clearing.
import { invoke } from './ipc/client'
import type { HistorySummary, OperationRecord } from '@/shared/history'

/**
 * Why the record of an operation is missing from the history (`historyMissingCause` of its answer):
 * the history stayed busy (another program held it), or it could not be written.
 */
export type HistoryMissingCause = 'historyBusy' | 'historyNotWritten'

/** Every record, newest first, without the file lists of large-file and duplicate records. */
export const listHistory = () => invoke<HistorySummary[]>('list_history', { summaries: true })
/** One record whole (with its items), or null when it is gone (the history was cleared meanwhile). */
export const getHistoryRecord = async (operationId: string): Promise<OperationRecord | null> =>
  (await invoke<OperationRecord[]>('list_history', { operationId }))[0] ?? null
export const clearHistory = () => invoke<null>('clear_history')
