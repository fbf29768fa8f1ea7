// The notice that an operation ended but its record could not be written to the operation history:
// every operation that records itself answers `historyMissing` then, with why (`historyMissingCause`:
// another program kept the history busy, or the history could not be written), and the screen says
// so in one warning. Only an operation that changed something is told to have made its changes.
import { translate } from '@/i18n'
import type { HistoryMissingCause } from '@/services/history'
import { log, type LogScope } from '@/services/logging'
import { useToastStore } from './toasts'

export const HISTORY_NOT_RECORDED_TOAST = 'history-not-recorded'

/** An answer of an operation that records itself in the history. */
export interface RecordedOperation {
  /** Present (true) only when the operation's record is missing from the history. */
  historyMissing?: boolean
  /** Why it is missing; beside `historyMissing` only. */
  historyMissingCause?: HistoryMissingCause
}

/** The key of the warning's text: its cause, and whether the operation changed anything. */
export function missingHistoryMessageKey(result: RecordedOperation, changed: boolean): string {
  const cause = result.historyMissingCause === 'historyBusy' ? 'busy' : 'notWritten'
  return `history.notRecorded.${cause}${changed ? 'Changed' : ''}`
}

/**
 * Shows the warning when the record of `result` is missing; true when it did. `changed`: the
 * operation changed something (removed, uninstalled or changed at least one item).
 */
export function reportMissingHistory(scope: LogScope, result: RecordedOperation, changed: boolean): boolean {
  if (result.historyMissing !== true) return false
  log.warn(scope, 'history_record_missing', { cause: result.historyMissingCause ?? 'unknown', changed })
  const key = missingHistoryMessageKey(result, changed)
  useToastStore().show({
    id: HISTORY_NOT_RECORDED_TOAST,
    kind: 'warning',
    title: () => translate('history.notRecorded.title'),
    description: () => translate(key),
    durationMs: null,
  })
  return true
}
