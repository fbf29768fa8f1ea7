// Installed applications. The leftover part: leftovers of uninstalled applications found after a
// standard clean-up scan, their selection, and their permanent deletion within a deep clean-up.
// The uninstall part: the catalogue scanned on request, the selection of applications and their
// components, closing running ones, preparing a batch and executing it with progress.
import { effectScope, markRaw, watch } from 'vue'
import { defineStore } from 'pinia'
import { activeLocale, translate, translatePlural } from '@/i18n'
import {
  cancelApplicationLeftovers,
  cancelApplicationUninstallCatalogScan,
  cancelApplicationUninstallExecution,
  closeApplicationUninstallApplications,
  executeApplicationLeftovers,
  executeApplicationUninstallBatch,
  listenApplicationUninstallSettled,
  prepareApplicationUninstallBatch,
  scanApplicationLeftovers,
  scanApplicationUninstallCatalog,
  type ApplicationLeftoverCandidate,
  type ApplicationLeftoverExecutionResult,
  type ApplicationLeftoverScanResult,
  type ApplicationUninstallBatchPlan,
  type ApplicationUninstallBatchResult,
  type ApplicationUninstallCatalog,
  type ApplicationUninstallProgress,
} from '@/services/applications'
import type { ApplicationCloseMode, ApplicationCloseResult } from '@/services/cleanup'
import { formatBytes, formatInteger } from '@/shared/format'
import type { OperationProgress } from '@/shared/progress'
import {
  catalogAfterExecution,
  executionCounts,
  finalProgress,
  inListOrder,
  joinParts,
  selectionWithin,
  stillRunningAfterClose,
  type UninstallSelection,
  type UninstallSort,
  type UninstallStatusFilter,
  uninstallResultParts,
} from '@/shared/uninstall'
import { useToastStore } from './toasts'
import { diagnosticText, isCommandErrorCode } from '@/services/errors'
import { log } from '@/services/logging'
import { useAppStore } from './app'
import { useHistoryStore } from './history'
import { reportMissingHistory } from './historyRecord'

const sum = (values: readonly number[]) => values.reduce((total, value) => total + value, 0)

/** The leftover result without the candidates whose deletion completed or released bytes. */
export function leftoversAfterDeletion(
  leftovers: ApplicationLeftoverScanResult,
  deletion: ApplicationLeftoverExecutionResult,
): ApplicationLeftoverScanResult {
  if (deletion.dryRun) return leftovers
  const removed = new Set(
    deletion.actions
      .filter((action) => action.status === 'completed' || action.releasedBytes > 0)
      .map((action) => action.candidateId),
  )
  const candidates = leftovers.candidates.filter((candidate) => !removed.has(candidate.candidateId))
  return {
    ...leftovers,
    candidates,
    totalBytes: sum(candidates.map((candidate) => candidate.bytes)),
    totalFileCount: sum(candidates.map((candidate) => candidate.fileCount)),
  }
}

export const CATALOG_REVISION_UNAVAILABLE = 'application uninstall catalog revision is unavailable'
export const UNINSTALL_CANCELLATION_TOAST = 'application-uninstall-cancellation'
export const UNINSTALL_RESULT_TOAST = 'application-uninstall-result'

function showUninstallResultToast(result: ApplicationUninstallBatchResult): void {
  const counts = executionCounts(result)
  if (counts.cancelled > 0) {
    // Completed, failed and cancelled applications are counted apart: a failure is never "completed".
    const values = () => ({
      completed: formatInteger(counts.completed, activeLocale()),
      failed: formatInteger(counts.failed, activeLocale()),
      cancelled: formatInteger(counts.cancelled, activeLocale()),
    })
    useToastStore().show({
      id: UNINSTALL_RESULT_TOAST,
      kind: counts.failed > 0 ? 'warning' : 'info',
      title: () => translate('applicationUninstall.toast.cancelledTitle'),
      description: () => translate(counts.failed > 0 ? 'applicationUninstall.toast.cancelledFailedCounts' : 'applicationUninstall.toast.cancelledCounts', values()),
    })
    return
  }
  const failed = result.failedApplicationCount > 0
  useToastStore().show({
    id: UNINSTALL_RESULT_TOAST,
    kind: failed ? 'warning' : 'success',
    title: () => translate(failed ? 'applicationUninstall.toast.warningTitle' : 'applicationUninstall.toast.successTitle'),
    description: () => {
      const shown = activeLocale()
      return joinParts(
        uninstallResultParts(result, {
          removed: (count, size) => translatePlural('applicationUninstall.toast.affected', count, { count: formatInteger(count, shown), size }),
          failed: (count) => translatePlural('applicationUninstall.toast.failed', count, { count: formatInteger(count, shown) }),
          restart: () => translate('applicationUninstall.toast.restart'),
          size: (bytes, estimate) => (estimate ? translate('applicationUninstall.toast.estimate', { size: formatBytes(bytes) }) : formatBytes(bytes)),
        }),
      )
    },
  })
}

export const useApplicationsStore = defineStore('applications', {
  state: () => ({
    leftovers: null as ApplicationLeftoverScanResult | null,
    leftoverScanning: false,
    selectedLeftoverIds: [] as string[],
    leftoverDeleting: false,
    leftoverCancelling: false,
    leftoverResult: null as ApplicationLeftoverExecutionResult | null,

    uninstallCatalog: null as ApplicationUninstallCatalog | null,
    scanningUninstallCatalog: false,
    /** The catalogue is read again behind the shown list (after a run): the list stays, its boxes wait. */
    refreshingUninstallCatalog: false,
    /** An uninstaller left running ended since the list was last read: it is read again once the screen is idle. */
    uninstallCatalogOutdated: false,
    /** The list follows uninstallers left running from the first catalogue held on. */
    followingUninstallSettling: false,
    cancellingUninstallCatalog: false,
    uninstallProgress: null as OperationProgress | null,
    uninstallSelection: [] as UninstallSelection,
    uninstallFilter: 'all' as UninstallStatusFilter,
    uninstallSearch: '',
    uninstallSort: { key: 'name', direction: 'ascending' } as UninstallSort,
    uninstallPlan: null as ApplicationUninstallBatchPlan | null,
    uninstallPreview: null as ApplicationUninstallBatchResult | null,
    uninstallLastResult: null as ApplicationUninstallBatchResult | null,
    preparingUninstall: false,
    uninstallPreparationRevision: 0,
    executingUninstall: false,
    cancellingUninstall: false,
    uninstallCancellationRevision: 0,
    uninstallExecutionProgress: null as ApplicationUninstallProgress | null,
    closingUninstallApplications: false,
    uninstallCloseResult: null as ApplicationCloseResult | null,
  }),
  getters: {
    leftoverCandidates: (state): ApplicationLeftoverCandidate[] => state.leftovers?.candidates ?? [],
    selectedLeftovers(): ApplicationLeftoverCandidate[] {
      const selected = new Set(this.selectedLeftoverIds)
      return this.leftoverCandidates.filter((candidate) => selected.has(candidate.candidateId))
    },
    uninstallBusy: (state): boolean =>
      state.scanningUninstallCatalog ||
      state.refreshingUninstallCatalog ||
      state.preparingUninstall ||
      state.executingUninstall ||
      state.closingUninstallApplications,
  },
  actions: {
    setLeftovers(leftovers: ApplicationLeftoverScanResult | null): void {
      this.leftovers = leftovers
      this.selectedLeftoverIds = (leftovers?.candidates ?? [])
        .filter((candidate) => candidate.defaultSelected)
        .map((candidate) => candidate.candidateId)
    },

    /** The leftover scan, run in the background after every standard clean-up scan, unasked. */
    async scanLeftovers(): Promise<void> {
      if (this.leftoverScanning) return
      this.leftoverScanning = true
      try {
        this.setLeftovers(await scanApplicationLeftovers())
      } catch (error) {
        useAppStore().reportError(error)
      } finally {
        this.leftoverScanning = false
      }
    },

    clearLeftoverResults(): void {
      this.setLeftovers(null)
      this.leftoverResult = null
    },

    setLeftoversSelected(candidateIds: readonly string[], selected: boolean): void {
      const rest = this.selectedLeftoverIds.filter((id) => !candidateIds.includes(id))
      this.selectedLeftoverIds = selected ? [...rest, ...candidateIds] : rest
    },

    /** Deletes the candidates as reviewed; null when it failed (reported unless cancelled on request). */
    async deleteLeftoversPermanently(
      candidates: readonly ApplicationLeftoverCandidate[],
      deepCleanupOperationId: string,
      dryRun = false,
    ): Promise<ApplicationLeftoverExecutionResult | null> {
      if (this.leftoverDeleting || candidates.length === 0) return null
      this.leftoverDeleting = true
      this.leftoverCancelling = false
      try {
        const result = await executeApplicationLeftovers(
          candidates.map((candidate) => ({
            candidateId: candidate.candidateId,
            expectedBytes: candidate.bytes,
            expectedFileCount: candidate.fileCount,
            expectedSnapshotFingerprint: candidate.snapshotFingerprint,
          })),
          dryRun,
          deepCleanupOperationId,
        )
        this.leftoverResult = result
        if (this.leftovers) this.setLeftovers(leftoversAfterDeletion(this.leftovers, result))
        if (result.historySaved) void useHistoryStore().refresh({ silent: true })
        return result
      } catch (error) {
        if (!(this.leftoverCancelling && isCommandErrorCode(error, 'operationCancelled'))) useAppStore().reportError(error)
        return null
      } finally {
        this.leftoverDeleting = false
      }
    },

    async cancelLeftoverDeletion(): Promise<void> {
      if (!this.leftoverDeleting || this.leftoverCancelling) return
      this.leftoverCancelling = true
      try {
        await cancelApplicationLeftovers()
      } catch (error) {
        this.leftoverCancelling = false
        throw error
      }
    },

    // ---- uninstall ----

    /**
     * The catalogue and the selection are replaced whole, never changed in place: they are kept
     * unproxied so that reading thousands of entries tracks nothing but the replacement.
     */
    setUninstallCatalog(catalog: ApplicationUninstallCatalog): void {
      this.uninstallCatalog = markRaw(catalog)
      this.setUninstallSelection(selectionWithin(this.uninstallSelection, catalog))
      void this.followUninstallSettling()
    },

    /**
     * An uninstaller a run left running (after a cancel, or from a run interrupted before this start)
     * may end at any time and remove its application: the shown list is then read again as soon as
     * nothing else of the screen runs, so a read that began before it ended is never the last one.
     */
    async followUninstallSettling(): Promise<void> {
      if (this.followingUninstallSettling) return
      this.followingUninstallSettling = true
      try {
        await listenApplicationUninstallSettled(() => {
          this.uninstallCatalogOutdated = true
        })
      } catch (error) {
        // The next catalogue shown tries again.
        this.followingUninstallSettling = false
        log.warn('application-uninstall', 'settled_listener_unavailable', { error: diagnosticText(error) })
        return
      }
      // Detached: the watch lives as long as the store, whichever screen first showed a catalogue.
      effectScope(true).run(() =>
        watch(
          () => this.uninstallCatalogOutdated && !this.uninstallBusy,
          (due) => {
            if (due) void this.refreshUninstallCatalog()
          },
        ),
      )
    },

    setUninstallSelection(selection: UninstallSelection): void {
      this.uninstallSelection = markRaw(selection)
    },

    /** Scans on request; refused while anything else of the uninstall screen runs. A cancel asked for is no failure. */
    async scanUninstallCatalog(): Promise<void> {
      if (this.uninstallBusy) return
      this.scanningUninstallCatalog = true
      this.uninstallCatalogOutdated = false
      this.cancellingUninstallCatalog = false
      this.uninstallProgress = null
      this.uninstallPlan = null
      this.uninstallPreview = null
      this.uninstallLastResult = null
      try {
        const catalog = await scanApplicationUninstallCatalog((progress) => {
          this.uninstallProgress = progress
        })
        this.setUninstallCatalog(catalog)
      } catch (error) {
        if (!(this.cancellingUninstallCatalog && isCommandErrorCode(error, 'operationCancelled'))) useAppStore().reportError(error)
      } finally {
        this.scanningUninstallCatalog = false
        this.cancellingUninstallCatalog = false
        this.uninstallProgress = null
      }
    },

    /**
     * Reads the shown catalogue again, as the machine now is: after every run, whatever it did (an
     * uninstaller may have removed more or less than its application, or go on after a cancel).
     * The list stays on screen meanwhile; a failure is logged and the list stays as it was.
     */
    async refreshUninstallCatalog(): Promise<void> {
      if (!this.uninstallCatalog || this.uninstallBusy) return
      this.refreshingUninstallCatalog = true
      this.uninstallCatalogOutdated = false
      try {
        this.setUninstallCatalog(await scanApplicationUninstallCatalog(() => undefined))
      } catch (error) {
        log.warn('application-uninstall', 'scan_failed', { error: diagnosticText(error) })
      } finally {
        this.refreshingUninstallCatalog = false
      }
    },

    async cancelUninstallCatalogScan(): Promise<void> {
      if (!this.scanningUninstallCatalog || this.cancellingUninstallCatalog) return
      this.cancellingUninstallCatalog = true
      try {
        await cancelApplicationUninstallCatalogScan()
      } catch (error) {
        this.cancellingUninstallCatalog = false
        useAppStore().reportError(error)
      }
    },

    /** Closes running applications; the returned catalogue replaces the shown one. Null when it failed (reported). */
    async closeUninstallApplications(applicationIds: string[], mode: ApplicationCloseMode): Promise<ApplicationCloseResult | null> {
      if (this.closingUninstallApplications || applicationIds.length === 0) return null
      const revision = this.uninstallCatalog?.catalogRevision
      if (!revision) {
        useAppStore().reportError(new Error(CATALOG_REVISION_UNAVAILABLE))
        return null
      }
      this.closingUninstallApplications = true
      try {
        const response = await closeApplicationUninstallApplications(applicationIds, mode, revision)
        this.uninstallCloseResult = response.closeResult
        this.setUninstallCatalog(response.catalog)
        return response.closeResult
      } catch (error) {
        useAppStore().reportError(error)
        return null
      } finally {
        this.closingUninstallApplications = false
      }
    },

    /** Closes the given applications; answers those still running, or null when the call failed. */
    async closeForUninstall(applicationIds: string[], mode: ApplicationCloseMode): Promise<string[] | null> {
      const result = await this.closeUninstallApplications(applicationIds, mode)
      return result ? stillRunningAfterClose(applicationIds, result) : null
    },

    /** Applications the user keeps running leave the selection. */
    deselectUninstallApplications(applicationIds: readonly string[]): void {
      this.setUninstallSelection(this.uninstallSelection.filter((entry) => !applicationIds.includes(entry.applicationId)))
    },

    /** Prepares the selection; only the latest preparation's answer is kept, the plan only when nothing failed. */
    async prepareUninstall(): Promise<boolean> {
      const revision = ++this.uninstallPreparationRevision
      this.uninstallPlan = null
      this.uninstallPreview = null
      const catalogRevision = this.uninstallCatalog?.catalogRevision
      if (!catalogRevision) {
        useAppStore().reportError(new Error(CATALOG_REVISION_UNAVAILABLE))
        return false
      }
      if (this.uninstallSelection.length === 0) return false
      this.preparingUninstall = true
      try {
        const prepared = await prepareApplicationUninstallBatch(
          this.uninstallSelection.map((entry) => ({ applicationId: entry.applicationId, componentIds: [...entry.componentIds] })),
          catalogRevision,
        )
        if (revision !== this.uninstallPreparationRevision) return false
        this.uninstallPreview = prepared.preview
        this.uninstallPlan = prepared.preview.failedItemCount === 0 ? prepared.plan : null
        return true
      } catch (error) {
        if (revision === this.uninstallPreparationRevision) useAppStore().reportError(error)
        return false
      } finally {
        if (revision === this.uninstallPreparationRevision) this.preparingUninstall = false
      }
    },

    /** The plan dialog closed without executing: plan and preview are dropped, the user told so. */
    dismissUninstallPlan(): void {
      this.uninstallPreparationRevision += 1
      this.preparingUninstall = false
      this.uninstallPlan = null
      this.uninstallPreview = null
      useToastStore().show({ id: UNINSTALL_CANCELLATION_TOAST, kind: 'info', title: () => translate('applicationUninstall.toast.cancelled') })
    },

    async executeUninstall(authorizationPrompt: string): Promise<ApplicationUninstallBatchResult | null> {
      const plan = this.uninstallPlan
      if (!plan || this.executingUninstall) return null
      this.executingUninstall = true
      this.cancellingUninstall = false
      this.uninstallExecutionProgress = null
      const started = Date.now()
      let reportedElapsedMs = 0
      try {
        // The batch runs, and goes on record, in the order the list shows its applications (the
        // batch digest does not depend on the order of its plans).
        const ordered = {
          ...plan,
          plans: inListOrder(plan.plans, (one) => one.applicationId, this.uninstallCatalog, this.uninstallSort, activeLocale()),
        }
        const result = await executeApplicationUninstallBatch(ordered, authorizationPrompt, (progress) => {
          this.uninstallExecutionProgress = progress
          reportedElapsedMs = progress.elapsedMs
        })
        this.uninstallLastResult = result
        this.uninstallExecutionProgress = finalProgress(result, Math.max(reportedElapsedMs, Date.now() - started))
        if (this.uninstallCatalog) this.setUninstallCatalog(catalogAfterExecution(this.uninstallCatalog, result))
        this.uninstallPlan = null
        this.uninstallPreview = null
        void useHistoryStore().refresh({ silent: true })
        showUninstallResultToast(result)
        const missing = result.results.find((one) => one.historyMissing === true)
        reportMissingHistory(
          'application-uninstall',
          { historyMissing: missing !== undefined, historyMissingCause: missing?.historyMissingCause },
          result.results.some((one) => !one.dryRun && (one.affectedItemCount > 0 || one.releasedBytes > 0)),
        )
        return result
      } catch (error) {
        if (this.cancellingUninstall && isCommandErrorCode(error, 'operationCancelled')) {
          this.uninstallPlan = null
          this.uninstallPreview = null
          this.uninstallExecutionProgress = null
          useToastStore().show({ id: UNINSTALL_CANCELLATION_TOAST, kind: 'info', title: () => translate('applicationUninstall.toast.cancelled') })
        } else {
          this.uninstallExecutionProgress = null
          useAppStore().reportError(error)
        }
        return null
      } finally {
        this.executingUninstall = false
        this.cancellingUninstall = false
        // Whatever the run did, the list shows the machine as it now is.
        void this.refreshUninstallCatalog()
      }
    },

    /** The user confirmed the cancel; a failed cancel call is reported. */
    async cancelUninstallExecution(): Promise<void> {
      if (!this.executingUninstall || this.cancellingUninstall) return
      this.cancellingUninstall = true
      this.uninstallCancellationRevision += 1
      try {
        await cancelApplicationUninstallExecution()
      } catch (error) {
        this.cancellingUninstall = false
        useAppStore().reportError(error)
      }
    },

    /** The final overlay closed. */
    clearUninstallExecutionProgress(): void {
      if (!this.executingUninstall) this.uninstallExecutionProgress = null
    },
  },
})
