// The notice that an operation made its changes but its record could not be written to the
// operation history (the history stayed busy, or its file could not be written): every operation
// that records itself answers `historyMissing` then, and the screen says so in one warning.
import { translate } from '@/i18n'
import { log, type LogScope } from '@/services/logging'
import { useToastStore } from './toasts'

export const HISTORY_NOT_RECORDED_TOAST = 'history-not-recorded'

/** An answer of an operation that records itself in the history. */
export interface RecordedOperation {
  /** Present (true) only when the operation's record is missing from the history. */
  historyMissing?: boolean
}

/** Shows the warning when the record of `result` is missing; true when it did. */
export function reportMissingHistory(scope: LogScope, result: RecordedOperation): boolean {
  if (result.historyMissing !== true) return false
  log.warn(scope, 'history_record_missing')
  useToastStore().show({
    id: HISTORY_NOT_RECORDED_TOAST,
    kind: 'warning',
    title: () => translate('history.notRecorded.title'),
    description: () => translate('history.notRecorded.message'),
    durationMs: null,
  })
  return true
}
