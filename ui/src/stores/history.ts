// The operation history: loaded on the first visit, reloaded silently after operations that saved a
// record and when uninstall records were settled, cleared on request. The page opens without
// waiting long for the list: while the list is on its way, or when the history is busy (another
// process holds it) or cannot be read, the page says so and offers to try again, showing the
// records it has.
import { defineStore } from 'pinia'
import { markRaw } from 'vue'
import { registerPageDataLoader } from '@/navigation/pages'
import { listenApplicationUninstallSettled } from '@/services/applications'
import { commandErrorReason, diagnosticText } from '@/services/errors'
import { clearHistory, listHistory } from '@/services/history'
import { log } from '@/services/logging'
import type { HistorySummary } from '@/shared/history'
import { useAppStore } from './app'
import { registerBusyOnce } from './pageBusy'

/** How long the navigation to the history waits for its list before the page opens without it. */
export const HISTORY_OPEN_WAIT_MS = 400

/** How often a busy history is asked again while the page says it is busy. */
export const HISTORY_BUSY_RETRY_MS = 3000

/** Why the list could not be read: the history is busy (another process holds it), or another failure. */
export type HistoryProblem = 'busy' | 'failed'

let firstLoad: Promise<void> | null = null

export const useHistoryStore = defineStore('history', {
  state: () => ({
    /** The records as the list shows them (summaries: the details come when a record is opened). */
    records: [] as HistorySummary[],
    loading: false,
    clearing: false,
    /** The list was read at least once. */
    loaded: false,
    /** Why the last visible load failed; null once a load succeeded. */
    problem: null as HistoryProblem | null,
    /** Once read, the list follows uninstall records settled after their uninstallers ended. */
    followingUninstallSettling: false,
  }),
  actions: {
    /**
     * The first visit's load, shared by every caller; it never fails: a failure is kept in
     * `problem` (the page says it) and the next visit, or "Try again", loads again.
     */
    loadOnce(): Promise<void> {
      firstLoad ??= this.load().then(() => {
        if (!this.loaded) firstLoad = null
      })
      return firstLoad
    },

    /** A visible load: its failure is said on the page. */
    async load(): Promise<void> {
      try {
        await this.read({ silent: false })
        this.problem = null
      } catch (error) {
        this.problem = commandErrorReason(error) === 'historyBusy' ? 'busy' : 'failed'
      }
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
        this.loaded = true
        void this.followUninstallSettling()
      } catch (error) {
        log.warn('history', 'history_refresh_failed', { error: diagnosticText(error) })
        throw error
      } finally {
        if (!silent) this.loading = false
      }
    },

    /**
     * An uninstaller a run left running changes that run's record when it ends (its application
     * uninstalled after all): a list already read is read again then, as after an operation.
     */
    async followUninstallSettling(): Promise<void> {
      if (this.followingUninstallSettling) return
      this.followingUninstallSettling = true
      try {
        await listenApplicationUninstallSettled(() => void this.refresh({ silent: true }))
      } catch (error) {
        // The next read tries again.
        this.followingUninstallSettling = false
        log.warn('history', 'settled_listener_unavailable', { error: diagnosticText(error) })
      }
    },

    /**
     * While a page shows the history, asks it again every few seconds as long as the last load
     * found it busy (and `alsoEachTime`, for what else waits for it); returns the stop.
     */
    retryWhileBusy(alsoEachTime: () => void = () => undefined): () => void {
      const timer = setInterval(() => {
        if (this.problem === 'busy' && !this.loading) void this.load()
        alsoEachTime()
      }, HISTORY_BUSY_RETRY_MS)
      return () => clearInterval(timer)
    },

    /** Drops a record the history no longer holds (cleared or fallen off meanwhile) from the list. */
    drop(operationId: string): void {
      this.records = markRaw(this.records.filter((record) => record.operationId !== operationId))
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

/**
 * The navigation to the history waits for its list a moment, so that the page usually opens with
 * it; a list that takes longer (the history is busy) arrives on the open page.
 */
export function registerHistoryLoader(): void {
  registerPageDataLoader('history', () =>
    Promise.race([useHistory().loadOnce(), new Promise<void>((resolve) => setTimeout(resolve, HISTORY_OPEN_WAIT_MS))]),
  )
}

export function resetHistoryStateForTests(): void {
  firstLoad = null
}
