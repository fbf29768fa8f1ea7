// Startup items: the catalogue scanned on request, and the change queue. Toggles and removals are
// queued as batches; the first change starts a short timer so that quick clicks go out together,
// and one batch at a time is prepared, confirmed where it needs the user, and executed.
import { defineStore } from 'pinia'
import { translate, translatePlural } from '@/i18n'
import { diagnosticText, isCommandErrorCode } from '@/services/errors'
import { log } from '@/services/logging'
import {
  cancelStartupCatalogScan,
  cancelStartupChange,
  executeStartupChange,
  prepareStartupChange,
  scanStartupCatalog,
  type StartupCatalogSnapshot,
  type StartupChangePlan,
  type StartupChangeResult,
  type StartupDesiredState,
} from '@/services/startup'
import { joinSentences } from '@/shared/format'
import {
  canSwitch,
  elevationBlocked,
  enqueueChange,
  planNeedsConfirmation,
  STARTUP_DISPATCH_DELAY_MS,
  type StartupBatch,
} from '@/shared/startup'
import { useAppStore } from './app'
import { useHistoryStore } from './history'
import { reportMissingHistory } from './historyRecord'
import { registerBusyOnce } from './pageBusy'
import { useToastStore } from './toasts'

export const STARTUP_RESULT_TOAST = 'startup-change-result'

let dispatchTimer: ReturnType<typeof setTimeout> | null = null

/** Why the items of a batch failed, one sentence per reason, in the order the items came. */
export function failureReasonSentences(result: Pick<StartupChangeResult, 'items'>): string[] {
  const reasons = new Set(result.items.flatMap((entry) => (entry.status === 'failed' && entry.failureReason ? [entry.failureReason] : [])))
  return [...reasons].map((reason) => translate(`startup.failureReasons.${reason}`))
}

/** The result toast of an executed batch; a count of failures comes with their reasons. */
export function changeResultToast(
  result: StartupChangeResult,
  desiredState: StartupDesiredState,
): { kind: 'success' | 'warning'; title: string; description: string } {
  const changed = result.changedCount
  const failed = result.failedCount
  if (!result.catalog) {
    return { kind: 'warning', title: translate('startup.toasts.notRefreshedTitle'), description: translate('startup.toasts.notRefreshed') }
  }
  if (failed > 0) {
    const batch = desiredState !== 'removed' && changed + failed > 1
    const key = batch ? `startup.toasts.partialBatch.${desiredState}` : `startup.toasts.partial.${desiredState}`
    return {
      kind: 'warning',
      title: translate('startup.toasts.partialTitle'),
      description: joinSentences([translate(key, { changed, failed, count: changed + failed }), ...failureReasonSentences(result)]),
    }
  }
  return {
    kind: 'success',
    title: translate('startup.toasts.doneTitle'),
    description: translatePlural(`startup.toasts.done.${desiredState}`, changed),
  }
}

export const useStartupStore = defineStore('startup', {
  state: () => ({
    catalog: null as StartupCatalogSnapshot | null,
    scanning: false,
    cancelling: false,
    /** The last scan failed: the screen says so until the next one. */
    scanFailed: false,
    preparingChange: false,
    executingChange: false,
    cancellingChange: false,
    /** A plan waiting for the user's confirmation (its batch is in flight). */
    pendingPlan: null as StartupChangePlan | null,
    lastChangeResult: null as StartupChangeResult | null,
    queue: [] as StartupBatch[],
    inFlight: null as StartupBatch | null,
    /** Counts up with every scan, so the screen can start its list again. */
    scanSerial: 0,
  }),
  getters: {
    changing: (state) => state.inFlight !== null || state.queue.length > 0,
    busy(): boolean {
      return this.scanning || this.preparingChange || this.executingChange
    },
    /** Item ids with a change queued or in flight. */
    pendingIds: (state): Set<string> =>
      new Set([...(state.inFlight?.itemIds ?? []), ...state.queue.flatMap((batch) => batch.itemIds)]),
    /** The state each queued or running change asks for, by item id, until the change is answered. */
    pendingStates: (state): Map<string, StartupDesiredState> =>
      new Map(
        [...(state.inFlight ? [state.inFlight] : []), ...state.queue].flatMap((batch) =>
          batch.itemIds.map((id) => [id, batch.desiredState] as const),
        ),
      ),
    /** False when the scan found that no administrator rights can be had in this session. */
    elevationAvailable: (state): boolean => state.catalog?.elevationAvailable ?? true,
  },
  actions: {
    async scan(): Promise<void> {
      if (this.scanning || this.changing) return
      const app = useAppStore()
      app.clearError()
      this.scanning = true
      this.cancelling = false
      this.scanFailed = false
      log.info('startup', 'startup_scan_started')
      try {
        this.catalog = await scanStartupCatalog()
        this.scanSerial += 1
        log.info('startup', 'startup_scan_completed', {
          scanId: this.catalog.scanId,
          itemCount: this.catalog.artifacts.length,
          groupCount: this.catalog.groups.length,
        })
      } catch (error) {
        if (this.cancelling && isCommandErrorCode(error, 'operationCancelled')) return
        log.warn('startup', 'startup_scan_failed', { error: diagnosticText(error) })
        this.scanFailed = true
        app.reportError(error)
      } finally {
        this.scanning = false
        this.cancelling = false
      }
    },

    async cancelScan(): Promise<void> {
      if (!this.scanning || this.cancelling) return
      this.cancelling = true
      try {
        await cancelStartupCatalogScan()
      } catch (error) {
        this.cancelling = false
        useAppStore().reportError(error)
      }
    },

    /** Queues a change of the given items; returns false when the request was ignored. */
    queueChange(itemIds: string[], desiredState: StartupDesiredState, requiresReview = false): boolean {
      if (!this.catalog || this.scanning) return false
      const next = enqueueChange(this.queue, this.inFlight, { itemIds, desiredState, requiresReview })
      if (next === null) {
        log.info('startup', 'startup_change_request_ignored', { itemCount: itemIds.length, desiredState })
        return false
      }
      this.queue = next
      this.scheduleDispatch()
      return true
    },

    /** Switches one item on or off; one that needs administrator rights this session cannot get is left. */
    toggleItem(itemId: string, enable: boolean): boolean {
      const item = this.catalog?.artifacts.find((entry) => entry.itemId === itemId)
      if (item && elevationBlocked(item, this.elevationAvailable)) return false
      return this.queueChange([itemId], enable ? 'enabled' : 'disabled')
    },

    /** Switches every item of a group that can be switched here; more than one is reviewed first. */
    toggleGroup(groupId: string, enable: boolean): boolean {
      const group = this.catalog?.groups.find((entry) => entry.groupId === groupId)
      if (!group || !this.catalog) return false
      const ids = new Set(group.itemIds)
      const itemIds = this.catalog.artifacts
        .filter((item) => ids.has(item.itemId) && canSwitch(item, this.elevationAvailable))
        .map((item) => item.itemId)
      if (itemIds.length === 0) return false
      return this.queueChange(itemIds, enable ? 'enabled' : 'disabled', itemIds.length > 1)
    },

    /** Removes orphaned entries (always confirmed, as every removal is); those this session cannot remove are left. */
    removeItems(itemIds: string[]): boolean {
      const blocked = new Set(
        (this.catalog?.artifacts ?? []).filter((item) => elevationBlocked(item, this.elevationAvailable)).map((item) => item.itemId),
      )
      const removable = itemIds.filter((id) => !blocked.has(id))
      return removable.length > 0 && this.queueChange(removable, 'removed', true)
    },

    /** Starts the timer when something waits and nothing runs; a running timer is left alone. */
    scheduleDispatch(): void {
      if (this.queue.length === 0 || this.inFlight || dispatchTimer !== null) return
      dispatchTimer = setTimeout(() => {
        dispatchTimer = null
        if (this.preparingChange || this.executingChange || this.inFlight) return
        void this.dispatchNext()
      }, STARTUP_DISPATCH_DELAY_MS)
    },

    /** Sends the first queued batch to be prepared. */
    async dispatchNext(): Promise<void> {
      const catalog = this.catalog
      const [batch, ...rest] = this.queue
      if (!batch || !catalog || this.inFlight) return
      this.queue = rest
      this.inFlight = batch
      this.preparingChange = true
      log.info('startup', 'startup_change_batch_dispatched', {
        itemCount: batch.itemIds.length,
        desiredState: batch.desiredState,
        requiresReview: batch.requiresReview,
        queuedBatchCount: rest.length,
      })
      let plan: StartupChangePlan
      try {
        plan = await prepareStartupChange({ scanId: catalog.scanId, itemIds: batch.itemIds, desiredState: batch.desiredState })
      } catch (error) {
        log.warn('startup', 'startup_change_prepare_failed', { error: diagnosticText(error) })
        useAppStore().reportError(error)
        this.finishBatch()
        return
      } finally {
        this.preparingChange = false
      }
      if (planNeedsConfirmation(plan, batch)) this.pendingPlan = plan
      else await this.execute(plan)
    },

    /** The user confirmed the shown plan. */
    async confirmPlan(): Promise<void> {
      const plan = this.pendingPlan
      if (!plan || this.executingChange) return
      if (plan.items.length === 0) {
        this.declinePlan()
        return
      }
      await this.execute(plan)
    },

    /** The user declined the shown plan: nothing is called, and the next batch goes. */
    declinePlan(): void {
      if (!this.pendingPlan || this.executingChange) return
      log.info('startup', 'startup_change_declined', { planId: this.pendingPlan.planId })
      this.pendingPlan = null
      this.finishBatch()
    },

    async execute(plan: StartupChangePlan): Promise<void> {
      const app = useAppStore()
      this.executingChange = true
      this.cancellingChange = false
      try {
        const result = await executeStartupChange(plan.planId, translate('startup.authorizationPrompt'))
        this.lastChangeResult = result
        if (result.catalog) this.catalog = result.catalog
        log.info('startup', 'startup_change_executed', {
          planId: plan.planId,
          changedCount: result.changedCount,
          failedCount: result.failedCount,
          refreshed: result.catalog !== null,
        })
        const desiredState = plan.desiredState
        useToastStore().show({
          id: STARTUP_RESULT_TOAST,
          kind: changeResultToast(result, desiredState).kind,
          title: () => changeResultToast(result, desiredState).title,
          description: () => changeResultToast(result, desiredState).description,
        })
        void useHistoryStore().refresh({ silent: true })
        reportMissingHistory('startup', result, result.changedCount > 0)
      } catch (error) {
        if (!(this.cancellingChange && isCommandErrorCode(error, 'operationCancelled'))) {
          log.warn('startup', 'startup_change_failed', { planId: plan.planId, error: diagnosticText(error) })
          app.reportError(error)
        }
      } finally {
        this.executingChange = false
        this.cancellingChange = false
        this.pendingPlan = null
        this.finishBatch()
      }
    },

    /** The batch in flight ended: the next one goes at once. */
    finishBatch(): void {
      this.inFlight = null
      if (this.queue.length > 0) void this.dispatchNext()
    },

    /** Cancels the executing change and drops everything queued behind it. */
    async cancelChange(): Promise<void> {
      if (!this.executingChange || this.cancellingChange) return
      log.info('startup', 'startup_change_queue_cancelled', {
        batchCount: this.queue.length,
        itemCount: this.queue.reduce((sum, batch) => sum + batch.itemIds.length, 0),
      })
      this.queue = []
      if (dispatchTimer !== null) clearTimeout(dispatchTimer)
      dispatchTimer = null
      this.cancellingChange = true
      try {
        await cancelStartupChange()
      } catch (error) {
        this.cancellingChange = false
        useAppStore().reportError(error)
      }
    },
  },
})

export function useStartup() {
  const store = useStartupStore()
  registerBusyOnce(store, 'startup', () => store.busy)
  return store
}

/** For tests: forget a pending dispatch timer. */
export function resetStartupStateForTests(): void {
  if (dispatchTimer !== null) clearTimeout(dispatchTimer)
  dispatchTimer = null
}
