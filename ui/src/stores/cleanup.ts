// The clean-up screen: scan by scope with progress and cancellation, the selection of rules and
// sources, closing blocking applications, the elevated re-scan of previous Windows installations,
// and the deep clean-up (clean-up, then leftover deletion) with its progress, result and toast.
import { defineStore } from 'pinia'
import { activeLocale, freedSizeText, translate, translatePlural } from '@/i18n'
import {
  cancelCleanupExecution,
  cancelCleanupScan,
  closeCleanupApplications,
  executeCleanup,
  scanCleanupCandidates,
  scanWindowsPreviousInstallationsWithPrivileges,
  type ApplicationCloseMode,
  type ApplicationCloseResult,
  type CleanupExecutionProgress,
  type CleanupExecutionResult,
  type CleanupScanResult,
  type CleanupScanScope,
  type CleanupSourceSelection,
} from '@/services/cleanup'
import { getSystemDisk, listDisks, type VolumeInfo } from '@/services/disks'
import { diagnosticText, isCommandError, isCommandErrorCode } from '@/services/errors'
import { log } from '@/services/logging'
import {
  applyExecutionResult,
  cleanupRunTotals,
  PREVIOUS_INSTALLATIONS_RULE,
  releasedIsEstimate,
  selectionForMode,
  setRulesSelected,
  toggleSource,
  withRecomputedTotals,
  type CleanupSelection,
  type SelectionMode,
} from '@/shared/cleanup'
import { formatInteger } from '@/shared/format'
import { comparisonKey } from '@/shared/paths'
import type { OperationProgress } from '@/shared/progress'
import { randomUuid } from '@/shared/uuid'
import { useAppStore } from './app'
import { useApplicationsStore } from './applications'
import { useHistoryStore } from './history'
import { reportMissingHistory } from './historyRecord'
import { registerBusyOnce } from './pageBusy'
import { useToastStore } from './toasts'

export type CleanupOperation = 'idle' | 'scanning' | 'cancelling' | 'previewing' | 'cleaning'

export const DEEP_CLEANUP_TOAST = 'deep-cleanup-result'

/** A scope includes the standard clean-up unless it is custom without the standard rules. */
export const includesStandardRules = (scope: CleanupScanScope) => scope.mode !== 'custom' || scope.includeStandardRules

function copyScope(scope: CleanupScanScope, customScanId: number | null): CleanupScanScope {
  if (scope.mode === 'selectedVolumes') return { mode: 'selectedVolumes', volumeMountPoints: [...scope.volumeMountPoints] }
  if (scope.mode === 'custom') {
    return {
      mode: 'custom',
      includeStandardRules: scope.includeStandardRules,
      rules: scope.rules.map((rule) => ({
        ...rule,
        roots: [...rule.roots],
        namePatterns: [...rule.namePatterns],
        modifiedTime: { ...rule.modifiedTime },
      })),
      scanId: customScanId,
    }
  }
  return { mode: 'standard' }
}

function initialState() {
  return {
    scan: null as CleanupScanResult | null,
    scanScope: { mode: 'standard' } as CleanupScanScope,
    scanProgress: null as OperationProgress | null,
    /** The user cancelled the last scan: the screen says so (the previous result, if any, stays). */
    scanCancelled: false,
    executionProgress: null as CleanupExecutionProgress | null,
    executionStartedAtMs: null as number | null,
    executionRuleIds: [] as string[],
    selectedRuleIds: [] as string[],
    sourceSelections: [] as CleanupSourceSelection[],
    result: null as CleanupExecutionResult | null,
    loading: false,
    operation: 'idle' as CleanupOperation,
    closingApplications: false,
    applicationCloseResult: null as ApplicationCloseResult | null,
    privilegedScanRuleId: null as string | null,
    /** The mount points of the last selected-volumes scan, offered again by the volume dialog. */
    rememberedMountPoints: [] as string[],
    /** The run's one cancel request was made (and its follow-up once progress arrived). */
    cancelRequested: false,
    cancelFollowUpSent: false,
  }
}

export const useCleanupStore = defineStore('cleanup', {
  state: initialState,
  getters: {
    selection: (state): CleanupSelection => ({
      selectedRuleIds: state.selectedRuleIds,
      sourceSelections: state.sourceSelections,
    }),
    rules: (state) => state.scan?.rules ?? [],
    running: (state) => state.operation === 'cleaning' || state.operation === 'previewing',
    busy(state): boolean {
      const applications = useApplicationsStore()
      return (
        state.operation !== 'idle' ||
        state.closingApplications ||
        applications.leftoverScanning ||
        applications.leftoverDeleting
      )
    },
  },
  actions: {
    initialize(): void {
      this.$patch((state) => Object.assign(state, initialState()))
      useApplicationsStore().clearLeftoverResults()
    },

    setSelection(selection: CleanupSelection): void {
      this.selectedRuleIds = selection.selectedRuleIds
      this.sourceSelections = selection.sourceSelections
    },

    async scanCandidates(scope: CleanupScanScope): Promise<void> {
      if (this.operation !== 'idle' || this.closingApplications) return
      const app = useAppStore()
      const applications = useApplicationsStore()
      app.clearError()
      this.operation = 'scanning'
      this.scanCancelled = false
      this.loading = true
      this.scanProgress = null
      let scanned = false
      try {
        const scan = await scanCleanupCandidates(scope, (progress) => {
          this.scanProgress = progress
        })
        this.scan = scan
        this.scanScope = copyScope(scope, scan.customScanId)
        if (scope.mode === 'selectedVolumes') this.rememberedMountPoints = [...scope.volumeMountPoints]
        app.updateSystemDisk(scan.disk)
        this.setSelection(selectionForMode('smart', scan.rules))
        this.result = null
        scanned = true
      } catch (error) {
        // The user's cancel is not a failure: the screen says the scan was cancelled.
        if ((this.operation as CleanupOperation) === 'cancelling' && isCommandErrorCode(error, 'operationCancelled')) {
          this.scanCancelled = true
        } else {
          app.reportError(error)
        }
      } finally {
        this.operation = 'idle'
        this.loading = false
        this.scanProgress = null
      }
      if (!scanned) return
      if (includesStandardRules(scope)) await applications.scanLeftovers()
      else applications.clearLeftoverResults()
    },

    /** The volume list fetched again; on failure the known one. */
    async refreshVolumes(): Promise<VolumeInfo[]> {
      const app = useAppStore()
      try {
        app.disks = await listDisks()
      } catch (error) {
        log.warn('cleanup', 'volume_selection_refresh_failed', {
          errorType: isCommandError(error) ? error.code : error instanceof Error ? error.name : typeof error,
          knownVolumeCount: app.disks.length,
        })
      }
      return app.disks
    },

    /**
     * Repeats the last scan's scope. A selected-volumes scope whose volumes are not all present any
     * more is not scanned: false tells the caller to open the volume choice instead.
     */
    async rescan(): Promise<boolean> {
      const scope = this.scanScope
      if (scope.mode === 'selectedVolumes') {
        const present = new Set((await this.refreshVolumes()).map((disk) => comparisonKey(disk.mountPoint)))
        if (!scope.volumeMountPoints.every((mountPoint) => present.has(comparisonKey(mountPoint)))) return false
      }
      await this.scanCandidates(scope)
      return true
    },

    async cancelScan(): Promise<void> {
      if (this.operation !== 'scanning') return
      this.operation = 'cancelling'
      try {
        await cancelCleanupScan()
      } catch (error) {
        if (this.operation === 'cancelling') this.operation = 'scanning'
        useAppStore().reportError(error)
      }
    },

    async scanPreviousInstallationsWithPrivileges(): Promise<void> {
      const scan = this.scan
      const rule = scan?.rules.find((entry) => entry.ruleId === PREVIOUS_INSTALLATIONS_RULE)
      if (!scan || !rule || rule.status !== 'requiresElevation' || this.privilegedScanRuleId !== null) return
      this.privilegedScanRuleId = PREVIOUS_INSTALLATIONS_RULE
      try {
        const candidate = await scanWindowsPreviousInstallationsWithPrivileges()
        if (this.scan && this.scan.scannedAtMs === scan.scannedAtMs) {
          this.scan = withRecomputedTotals({
            ...this.scan,
            rules: this.scan.rules.map((entry) => (entry.ruleId === candidate.ruleId ? candidate : entry)),
          })
        }
      } catch (error) {
        if (!isCommandErrorCode(error, 'operationCancelled')) useAppStore().reportError(error)
      } finally {
        this.privilegedScanRuleId = null
      }
    },

    /** Closes the applications that block the rules; null when the call failed (reported). */
    async closeApplications(ruleIds: string[], mode: ApplicationCloseMode): Promise<ApplicationCloseResult | null> {
      if (this.closingApplications || ruleIds.length === 0) return null
      this.closingApplications = true
      try {
        const result = await closeCleanupApplications(ruleIds, mode)
        this.applicationCloseResult = result
        return result
      } catch (error) {
        useAppStore().reportError(error)
        return null
      } finally {
        this.closingApplications = false
      }
    },

    toggleSource(ruleId: string, path: string): void {
      const rule = this.rules.find((entry) => entry.ruleId === ruleId)
      if (rule) this.setSelection(toggleSource(this.selection, rule, path))
    },

    setRulesSelected(ruleIds: string[], selected: boolean): void {
      this.setSelection(setRulesSelected(this.selection, this.rules, ruleIds, selected))
    },

    /** The selection control: smart, all or none, rules and leftovers alike. */
    chooseSelectionMode(mode: Exclude<SelectionMode, 'manual'>): void {
      this.setSelection(selectionForMode(mode, this.rules))
      const applications = useApplicationsStore()
      const candidates = applications.leftoverCandidates
      applications.selectedLeftoverIds = candidates
        .filter((candidate) => mode === 'all' || (mode === 'smart' && candidate.defaultSelected))
        .map((candidate) => candidate.candidateId)
    },

    /** Runs the selected rules; null when it failed (reported unless cancelled on request). */
    async execute(dryRun: boolean, deepCleanupOperationId: string): Promise<CleanupExecutionResult | null> {
      if (this.operation !== 'idle' || this.selectedRuleIds.length === 0) return null
      const app = useAppStore()
      this.operation = dryRun ? 'previewing' : 'cleaning'
      this.executionStartedAtMs = Date.now()
      this.executionRuleIds = [...this.selectedRuleIds]
      this.executionProgress = null
      const request = {
        ruleIds: [...this.selectedRuleIds],
        sourceSelections: this.sourceSelections.map((entry) => ({ ...entry, paths: [...entry.paths] })),
        dryRun,
      }
      try {
        const result = await executeCleanup(request, this.scanScope, deepCleanupOperationId, (progress) => {
          this.executionProgress = progress
          if (progress.plannedRuleIds.length > 0) this.executionRuleIds = progress.plannedRuleIds
          if (this.cancelRequested && !this.cancelFollowUpSent) {
            this.cancelFollowUpSent = true
            cancelCleanupExecution().catch(() => undefined)
          }
        })
        this.result = result
        if (this.scan && !result.dryRun) {
          const applied = applyExecutionResult(this.scan, this.selection, result)
          this.scan = applied.scan
          this.setSelection(applied.selection)
        }
        if (result.historySaved) void useHistoryStore().refresh({ silent: true })
        reportMissingHistory('cleanup', result, !result.dryRun && (result.affectedItemCount > 0 || result.releasedBytes > 0))
        if (!result.dryRun) {
          getSystemDisk()
            .then((disk) => app.updateSystemDisk(disk))
            .catch((error: unknown) => log.warn('cleanup', 'disk_refresh_failed', { error: diagnosticText(error) }))
        }
        return result
      } catch (error) {
        if (!(this.cancelRequested && isCommandErrorCode(error, 'operationCancelled'))) app.reportError(error)
        return null
      } finally {
        this.operation = 'idle'
      }
    },

    /** The run's one cancel request: the clean-up, the leftover deletion, or both while both run. */
    async cancelExecution(): Promise<void> {
      const applications = useApplicationsStore()
      if (this.cancelRequested || !(this.running || applications.leftoverDeleting)) return
      this.cancelRequested = true
      try {
        await Promise.all([
          this.running ? cancelCleanupExecution() : null,
          applications.leftoverDeleting ? applications.cancelLeftoverDeletion() : null,
        ])
      } catch (error) {
        this.cancelRequested = false
        useAppStore().reportError(error)
      }
    },

    /**
     * The deep clean-up: the selected rules, then the selected leftovers under the same operation id,
     * then one toast. True when a new clean-up or leftover result arrived.
     */
    async runDeepCleanup(dryRun = false): Promise<boolean> {
      const app = useAppStore()
      const applications = useApplicationsStore()
      if (this.busy || app.deepCleanupRunning) return false
      const leftovers = applications.selectedLeftovers
      if (this.selectedRuleIds.length === 0 && leftovers.length === 0) return false
      const operationId = randomUuid()
      app.clearError()
      app.setDeepCleanupRunning(true)
      this.cancelRequested = false
      this.cancelFollowUpSent = false
      this.result = null
      applications.leftoverResult = null
      let cleanupResult: CleanupExecutionResult | null = null
      let leftoverResult = null
      try {
        if (this.selectedRuleIds.length > 0) {
          cleanupResult = await this.execute(dryRun, operationId)
          if (!cleanupResult || this.cancelRequested) return cleanupResult !== null
        }
        if (leftovers.length > 0 && !this.cancelRequested) {
          leftoverResult = await applications.deleteLeftoversPermanently(leftovers, operationId, dryRun)
          if (!leftoverResult || this.cancelRequested) return cleanupResult !== null || leftoverResult !== null
        }
        const { affected, released, failed, skipped } = cleanupRunTotals(cleanupResult, leftoverResult)
        const estimate = releasedIsEstimate(cleanupResult, leftoverResult)
        useToastStore().show({
          id: DEEP_CLEANUP_TOAST,
          kind: failed > 0 ? 'warning' : 'success',
          title: () => translate(failed > 0 ? 'cleanup.toast.warningTitle' : 'cleanup.toast.successTitle'),
          description: () => {
            const description = translatePlural('cleanup.toast.description', affected, {
              size: freedSizeText(released, estimate),
              failed: formatInteger(failed, activeLocale()),
            })
            return skipped > 0
              ? `${description} · ${translatePlural('cleanup.toast.skipped', skipped, { count: formatInteger(skipped, activeLocale()) })}`
              : description
          },
        })
        return cleanupResult !== null || leftoverResult !== null
      } finally {
        app.setDeepCleanupRunning(false)
        this.executionProgress = null
      }
    },
  },
})

export function useCleanup() {
  const store = useCleanupStore()
  registerBusyOnce(store, 'cleanup', () => store.busy)
  return store
}
