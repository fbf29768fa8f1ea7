// System optimisation: the settings catalogue, the mode that chooses which settings to optimise,
// the user's own picks, and the prepare → confirm → execute flow for applying and restoring.
import { defineStore } from 'pinia'
import { translate, translatePlural } from '@/i18n'
import { diagnosticText, isCommandErrorCode } from '@/services/errors'
import { log } from '@/services/logging'
import {
  executeSystemSettingsChange,
  prepareSystemSettingsChange,
  scanSystemSettings,
  type SystemSettingChange,
  type SystemSettingFailureReason,
  type SystemSettingsChangeResult,
  type SystemSettingsPlan,
  type SystemSettingsSnapshot,
} from '@/services/systemSettings'
import {
  changeOutcome,
  changesFor,
  desiredSetFor,
  elevationBlocked,
  failedChanges,
  highRiskOptimizations,
  manualSetAfterChange,
  offeredModes,
  restoreChanges,
  type OptimizationMode,
  type SelectableMode,
} from '@/shared/systemSettings'
import { useAppStore } from './app'
import { useHistoryStore } from './history'
import { reportMissingHistory } from './historyRecord'
import { registerBusyOnce } from './pageBusy'
import { useToastStore } from './toasts'

export type PlanPurpose = 'apply' | 'restore'
export type SystemSettingsNotice = 'alreadyOptimized' | 'draft' | null

export const useSystemSettingsStore = defineStore('system-settings', {
  state: () => ({
    catalog: null as SystemSettingsSnapshot | null,
    desiredOptimizedIds: [] as string[],
    optimizationMode: 'unchanged' as OptimizationMode,
    scanning: false,
    scanFailed: false,
    /** No cancellation command exists for settings changes; kept false. */
    cancelling: false,
    preparing: false,
    executing: false,
    pendingPlan: null as SystemSettingsPlan | null,
    /** Whether the pending plan applies the desired set or restores the recorded originals. */
    pendingPurpose: 'apply' as PlanPurpose,
    lastResult: null as SystemSettingsChangeResult | null,
    /** High-risk settings the user is asked about before the plan is prepared. */
    riskConfirmation: [] as string[],
    notice: null as SystemSettingsNotice,
    draftNoticeShown: false,
  }),
  getters: {
    busy: (state): boolean => state.scanning || state.preparing || state.executing,
    items: (state) => state.catalog?.items ?? [],
    modes(): SelectableMode[] {
      return offeredModes(this.catalog?.platform ?? 'windows')
    },
    /** False when the scan found that no administrator rights can be had in this session. */
    elevationAvailable: (state): boolean => state.catalog?.elevationAvailable ?? true,
    pendingChanges(): SystemSettingChange[] {
      return changesFor(this.items, this.desiredOptimizedIds, this.elevationAvailable)
    },
    restoreAvailable(): boolean {
      return restoreChanges(this.items, this.elevationAvailable).length > 0
    },
    /** The settings the last change could not change, with their reasons. */
    failedSettings(): Map<string, SystemSettingFailureReason | null> {
      return failedChanges(this.lastResult)
    },
  },
  actions: {
    /** The screen opened: scan unless a catalogue is held or a scan runs. */
    async open(): Promise<void> {
      if (!this.catalog && !this.scanning) await this.scan()
    },

    async scan(): Promise<void> {
      if (this.busy) return
      const app = useAppStore()
      app.clearError()
      this.scanning = true
      this.scanFailed = false
      this.lastResult = null
      log.info('settings', 'scan_started')
      try {
        this.takeCatalog(await scanSystemSettings())
        if (this.optimizationMode === 'manual') this.optimizationMode = 'unchanged'
        this.recompute()
        log.info('settings', 'scan_completed', { scanId: this.catalog?.scanId, itemCount: this.items.length })
      } catch (error) {
        log.warn('settings', 'scan_failed', { error: diagnosticText(error) })
        if (!isCommandErrorCode(error, 'operationBusy')) this.scanFailed = true
        app.reportError(error)
      } finally {
        this.scanning = false
      }
    },

    takeCatalog(catalog: SystemSettingsSnapshot): void {
      this.catalog = catalog
      if (this.optimizationMode !== 'manual' && !this.modes.includes(this.optimizationMode)) this.optimizationMode = 'unchanged'
    },

    /** The desired set of the current (non-manual) mode. */
    recompute(): void {
      if (this.optimizationMode === 'manual' || !this.catalog) return
      this.desiredOptimizedIds = desiredSetFor(this.optimizationMode, this.catalog.platform, this.catalog.items, this.elevationAvailable)
    },

    selectMode(mode: SelectableMode): void {
      if (!this.modes.includes(mode) || this.busy) return
      this.optimizationMode = mode
      this.notice = null
      this.recompute()
    },

    /** The user flips one item: the choice becomes manual, with a draft notice the first time. */
    toggle(settingId: string): void {
      const item = this.items.find((entry) => entry.settingId === settingId)
      if (!item || item.status === 'unavailable' || elevationBlocked(item, this.elevationAvailable) || this.busy) return
      const desired = new Set(this.desiredOptimizedIds)
      if (desired.has(settingId)) desired.delete(settingId)
      else desired.add(settingId)
      this.desiredOptimizedIds = this.items.filter((entry) => desired.has(entry.settingId)).map((entry) => entry.settingId)
      this.optimizationMode = 'manual'
      this.notice = null
      if (!this.draftNoticeShown) {
        this.draftNoticeShown = true
        this.notice = 'draft'
      }
    },

    dismissNotice(): void {
      this.notice = null
    },

    /** Apply the desired set: nothing to do, a risk question first, or a plan to confirm. */
    async apply(): Promise<void> {
      if (!this.catalog || this.busy) return
      const changes = this.pendingChanges
      if (changes.length === 0) {
        this.notice = 'alreadyOptimized'
        return
      }
      this.notice = null
      const risky = highRiskOptimizations(this.items, changes)
      if (risky.length > 0) {
        this.riskConfirmation = risky
        return
      }
      await this.prepare(changes, 'apply')
    },

    /** The user accepted the high-risk settings. */
    async confirmRisk(): Promise<void> {
      if (this.riskConfirmation.length === 0) return
      this.riskConfirmation = []
      await this.prepare(this.pendingChanges, 'apply')
    },

    declineRisk(): void {
      this.riskConfirmation = []
    },

    /** Put back every setting whose original value was recorded. */
    async restorePrevious(): Promise<void> {
      if (!this.catalog || this.busy || !this.restoreAvailable) return
      this.notice = null
      await this.prepare(restoreChanges(this.items, this.elevationAvailable), 'restore')
    },

    async prepare(changes: SystemSettingChange[], purpose: PlanPurpose): Promise<void> {
      const catalog = this.catalog
      if (!catalog || changes.length === 0) return
      const app = useAppStore()
      app.clearError()
      this.preparing = true
      this.pendingPlan = null
      try {
        const plan = await prepareSystemSettingsChange(catalog.scanId, changes)
        this.pendingPlan = plan
        this.pendingPurpose = purpose
      } catch (error) {
        log.warn('settings', 'operation_failed', { operation: 'prepare_system_settings_change', purpose, error: diagnosticText(error) })
        app.reportError(error)
      } finally {
        this.preparing = false
      }
    },

    declinePlan(): void {
      if (this.executing) return
      this.pendingPlan = null
    },

    /** Runs the confirmed plan and takes its outcome into the screen. */
    async confirmPlan(): Promise<void> {
      const plan = this.pendingPlan
      if (!plan || this.executing) return
      const purpose = this.pendingPurpose
      const app = useAppStore()
      app.clearError()
      this.executing = true
      try {
        const result = await executeSystemSettingsChange(plan.planId)
        this.lastResult = result
        this.settle(plan, purpose, result)
        void useHistoryStore().refresh({ silent: true })
        reportMissingHistory('settings', result, result.changedCount > 0)
      } catch (error) {
        log.warn('settings', 'operation_failed', { operation: 'execute_system_settings_change', planId: plan.planId, error: diagnosticText(error) })
        if (!isCommandErrorCode(error, 'operationCancelled')) app.reportError(error)
      } finally {
        this.executing = false
        this.pendingPlan = null
      }
    },

    settle(plan: SystemSettingsPlan, purpose: PlanPurpose, result: SystemSettingsChangeResult): void {
      const previous = this.desiredOptimizedIds
      if (result.catalog) this.takeCatalog(result.catalog)
      if (purpose === 'restore') {
        const restored = new Set(plan.items.map((item) => item.settingId))
        this.desiredOptimizedIds = this.items
          .filter((item) => item.status === 'optimized' && !restored.has(item.settingId))
          .map((item) => item.settingId)
        this.optimizationMode = 'manual'
      } else if (this.optimizationMode === 'manual') {
        this.desiredOptimizedIds = manualSetAfterChange(this.items, previous, result)
      } else {
        this.recompute()
      }
      const outcome = changeOutcome(result)
      log.info('settings', 'execution_completed', {
        planId: result.planId,
        purpose,
        outcome,
        changedCount: result.changedCount,
        failedCount: result.failedCount,
        requiresRestart: result.requiresRestart,
      })
      const restart = result.requiresRestart && outcome !== 'cancelled' && outcome !== 'failed' ? 'Restart' : ''
      const named = { changed: result.changedCount, failed: result.failedCount }
      useToastStore().show({
        id: 'system-settings-result',
        kind: outcome === 'completed' ? 'success' : outcome === 'partial' || outcome === 'failed' ? 'warning' : 'info',
        title: () => translate(`systemOptimization.toasts.${outcome}.title`),
        description: () => translatePlural(
            `systemOptimization.toasts.${outcome}.description${restart}`,
            outcome === 'failed' ? result.failedCount : result.changedCount,
            named,
          ),
      })
    },
  },
})

export function useSystemSettings() {
  const store = useSystemSettingsStore()
  registerBusyOnce(store, 'system-optimization', () => store.busy)
  return store
}
