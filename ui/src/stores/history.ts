// The operation history: loaded on the first visit, reloaded silently after operations that saved a
// record, cleared on request.
import { defineStore } from 'pinia'
import { markRaw } from 'vue'
import { registerPageDataLoader } from '@/navigation/pages'
import { diagnosticText } from '@/services/errors'
import { clearHistory, listHistory } from '@/services/history'
import { log } from '@/services/logging'
import type { HistorySummary } from '@/shared/history'
import { useAppStore } from './app'
import { registerBusyOnce } from './pageBusy'

let firstLoad: Promise<void> | null = null

export const useHistoryStore = defineStore('history', {
  state: () => ({
    /** The records as the list shows them (large-file and duplicate records without their file lists). */
    records: [] as HistorySummary[],
    loading: false,
    clearing: false,
  }),
  actions: {
    /** The first visit's load, shared by every caller; the navigation reports a failure and the next visit tries again. */
    loadOnce(): Promise<void> {
      firstLoad ??= this.read({ silent: false }).catch((error: unknown) => {
        firstLoad = null
        throw error
      })
      return firstLoad
    },

    /** Reloads the list after an operation saved a record; a failure is only logged. */
    async refresh({ silent }: { silent: boolean }): Promise<void> {
      try {
        await this.read({ silent })
      } catch (error) {
        if (!silent) useAppStore().reportError(error)
      }
    },

    async read({ silent }: { silent: boolean }): Promise<void> {
      if (!silent) this.loading = true
      try {
        // Replaced whole, never changed in place: held as read, so that records of many items cost
        // no per-field tracking.
        this.records = markRaw(await listHistory())
      } catch (error) {
        log.warn('history', 'history_refresh_failed', { error: diagnosticText(error) })
        throw error
      } finally {
        if (!silent) this.loading = false
      }
    },

    async clear(): Promise<void> {
      const app = useAppStore()
      app.clearError()
      this.clearing = true
      try {
        await clearHistory()
        this.records = []
      } catch (error) {
        app.reportError(error)
      } finally {
        this.clearing = false
      }
    },
  },
})

export function useHistory() {
  const store = useHistoryStore()
  registerBusyOnce(store, 'history', () => store.loading || store.clearing)
  return store
}

/** The navigation to the history waits for its list. */
export function registerHistoryLoader(): void {
  registerPageDataLoader('history', () => useHistory().loadOnce())
}

export function resetHistoryStateForTests(): void {
  firstLoad = null
}
