// The record whose details the history page shows, and the fetch of its items: a large-file or
// duplicate record is listed without its files, so it is shown at once and its files are fetched
// (`loadingItems`) and drawn when they come. A fetch that fails says why in the dialog: the history
// busy (held by another process; asked again every few seconds, the note staying meanwhile), or the
// history not readable. Neither is ever told as a failure to save.
import { ref, shallowRef } from 'vue'
import { commandErrorReason, diagnosticText } from '@/services/errors'
import { getHistoryRecord } from '@/services/history'
import { log } from '@/services/logging'
import type { HistorySummary } from '@/shared/history'

export function useRecordDetails({ gone }: { gone: (record: HistorySummary) => void }) {
  /** The record shown; held as read (records are replaced whole, never changed). */
  const shown = shallowRef<HistorySummary | null>(null)
  const loadingItems = ref(false)
  /** The items could not be read while another process held the history. */
  const recordBusy = ref(false)
  /** The items could not be read for another reason. */
  const recordUnreadable = ref(false)
  /** A new try after one of those is on its way; what the dialog says stays until it answers. */
  const retryingItems = ref(false)
  let opening = 0

  /**
   * Opens `record`; its items are fetched when the list did not carry them. `again`: a new try for
   * the record already shown.
   */
  async function open(record: HistorySummary, { again = false }: { again?: boolean } = {}): Promise<void> {
    const ticket = ++opening
    shown.value = record
    loadingItems.value = false
    retryingItems.value = false
    if (!again) {
      recordBusy.value = false
      recordUnreadable.value = false
    }
    if (record.details !== null) return
    if (recordBusy.value || recordUnreadable.value) retryingItems.value = true
    else loadingItems.value = true
    try {
      const whole = await getHistoryRecord(record.operationId)
      if (ticket !== opening || shown.value !== record) return
      recordBusy.value = false
      recordUnreadable.value = false
      if (whole) shown.value = whole
      else {
        // Cleared, or fallen off the list, since the list was read: there is nothing to show.
        close()
        gone(record)
      }
    } catch (error) {
      if (ticket !== opening) return
      const busy = commandErrorReason(error) === 'historyBusy'
      recordBusy.value = busy
      recordUnreadable.value = !busy
      if (!busy) log.warn('history', 'history_refresh_failed', { operationId: record.operationId, error: diagnosticText(error) })
    } finally {
      if (ticket === opening) {
        loadingItems.value = false
        retryingItems.value = false
      }
    }
  }

  /** Asks again for the shown record's items while the history was busy (no try under way). */
  function retryIfBusy(): void {
    if (recordBusy.value && shown.value && !loadingItems.value && !retryingItems.value) void open(shown.value, { again: true })
  }

  function close(): void {
    opening += 1
    shown.value = null
    loadingItems.value = false
    retryingItems.value = false
    recordBusy.value = false
    recordUnreadable.value = false
  }

  return { shown, loadingItems, recordBusy, recordUnreadable, retryingItems, open, retryIfBusy, close }
}
