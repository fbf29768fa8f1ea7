// System maintenance: the task catalogue, the jobs that run its tasks and their live updates. The
// store subscribes to job updates once per run and restores the back end's runtime (catalogue and
// every job) when the screen first opens, so a reloaded page shows the jobs that run.
import { defineStore } from 'pinia'
import { translate } from '@/i18n'
import { diagnosticText, isCommandError, isCommandErrorCode } from '@/services/errors'
import { log } from '@/services/logging'
import {
  cancelSystemMaintenanceExecution,
  cancelSystemMaintenanceScan,
  executeSystemMaintenance,
  getSystemMaintenanceRuntime,
  listenSystemMaintenanceJobs,
  scanSystemMaintenance,
  type SystemMaintenanceAvailability,
  type SystemMaintenanceJob,
  type SystemMaintenanceScan,
  type SystemMaintenanceTaskItem,
} from '@/services/systemMaintenance'
import {
  availabilityCounts,
  canRunTask,
  fallbackTaskName,
  isActiveJob,
  judgeJobUpdate,
  latestJob,
  matchesFilter,
  MAINTENANCE_FILTERS,
  pruneFinishedJobs,
  taskTextKey,
  type MaintenanceFilter,
} from '@/shared/maintenance'
import { useAppStore } from './app'
import { registerBusyOnce } from './pageBusy'

/** The elapsed times of running jobs advance once a second. */
export const MAINTENANCE_TICK_MS = 1000

let initialization: Promise<void> | null = null
let ticker: ReturnType<typeof setInterval> | null = null
let tickerUsers = 0

const errorFields = (error: unknown) => ({
  code: isCommandError(error) ? error.code : 'operationFailed',
  retryable: isCommandError(error) ? error.retryable : false,
})

/** The translated name of a task (a readable form of its id where the tables have none). */
export function taskName(taskId: string): string {
  const key = `systemMaintenance.items.${taskTextKey(taskId)}.name`
  const text = translate(key)
  return text && text !== key ? text : fallbackTaskName(taskId)
}

/** The text sent with a run for the system's authorisation prompt (at most 240 characters, one line). */
export function authorizationPrompt(taskId: string): string {
  return translate('systemMaintenance.authorizationPrompt', { task: taskName(taskId) })
}

export const useSystemMaintenanceStore = defineStore('system-maintenance', {
  state: () => ({
    catalog: null as SystemMaintenanceScan | null,
    /** Job records by execution id, each the highest revision seen. */
    executions: {} as Record<string, SystemMaintenanceJob>,
    scanning: false,
    scanFailed: false,
    cancellingScan: false,
    initialized: false,
    listenerReady: false,
    /** The last job that finished with a result. */
    lastResult: null as SystemMaintenanceJob | null,
    /** Tasks whose run request is on its way, and jobs whose cancel request is. */
    requesting: [] as string[],
    cancelling: [] as string[],
    /** A job finished live while a run request was on its way: scan once it has settled. */
    rescanWanted: false,
    filter: 'all' as MaintenanceFilter,
    /** The clock of the elapsed times, advanced by the ticker. */
    nowMs: Date.now(),
  }),
  getters: {
    jobs: (state): SystemMaintenanceJob[] => Object.values(state.executions),
    activeJobs(): SystemMaintenanceJob[] {
      return this.jobs.filter(isActiveJob)
    },
    hasActiveJobs(): boolean {
      return this.activeJobs.length > 0
    },
    busy(): boolean {
      return this.scanning || this.hasActiveJobs
    },
    items: (state): SystemMaintenanceTaskItem[] => state.catalog?.items ?? [],
    /** False when the scan found that no administrator rights can be had in this session. */
    elevationAvailable: (state): boolean => state.catalog?.elevationAvailable ?? true,
    filteredItems(): SystemMaintenanceTaskItem[] {
      return this.items.filter((item) => matchesFilter(item, this.filter, this.elevationAvailable))
    },
    filterCounts(): Record<MaintenanceFilter, number> {
      return Object.fromEntries(
        MAINTENANCE_FILTERS.map((filter) => [
          filter,
          this.items.filter((item) => matchesFilter(item, filter, this.elevationAvailable)).length,
        ]),
      ) as Record<MaintenanceFilter, number>
    },
    /** The summary's counts, by what each task shows. */
    availability(): Record<SystemMaintenanceAvailability, number> {
      return availabilityCounts(this.items, this.elevationAvailable)
    },
  },
  actions: {
    /**
     * The first opening: subscribe to job updates, restore the runtime and scan when there is no
     * catalogue and no job runs. Shared by every caller; after a failure the next call tries again.
     */
    initialize(): Promise<void> {
      if (this.initialized) return Promise.resolve()
      initialization ??= this.restore().finally(() => {
        initialization = null
      })
      return initialization
    },

    async restore(): Promise<void> {
      try {
        await this.installListener()
        const runtime = await getSystemMaintenanceRuntime()
        this.catalog = runtime.catalog
        for (const job of runtime.executions) this.applyJob(job, { live: false })
        this.initialized = true
        log.info('system-maintenance', 'runtime_restored', {
          jobCount: runtime.executions.length,
          activeJobCount: this.activeJobs.length,
          catalog: runtime.catalog !== null,
        })
      } catch (error) {
        log.error('system-maintenance', 'runtime_restore_failed', { error: diagnosticText(error) })
        this.scanFailed = true
        useAppStore().reportError(error)
        return
      }
      if (!this.catalog && !this.hasActiveJobs) await this.scan({ automatic: true })
    },

    /** One subscription to job updates for the whole run. */
    async installListener(): Promise<void> {
      if (this.listenerReady) return
      await listenSystemMaintenanceJobs((job) => this.applyJob(job, { live: true }))
      this.listenerReady = true
    },

    /** Scans the catalogue; a scan the store starts itself (`automatic`) leaves a shown error alone. */
    async scan({ automatic = false }: { automatic?: boolean } = {}): Promise<void> {
      if (this.scanning) return
      const app = useAppStore()
      if (!automatic) app.clearError()
      this.scanning = true
      this.scanFailed = false
      this.cancellingScan = false
      log.info('system-maintenance', 'scan_started')
      try {
        this.catalog = await scanSystemMaintenance()
        log.info('system-maintenance', 'scan_completed', {
          scanId: this.catalog.scanId,
          itemCount: this.catalog.summary.itemCount,
          unavailableCount: this.catalog.summary.unavailableCount,
        })
      } catch (error) {
        if (this.cancellingScan && isCommandErrorCode(error, 'operationCancelled')) return
        log.warn('system-maintenance', 'scan_failed', { error: diagnosticText(error) })
        if (!isCommandErrorCode(error, 'operationBusy')) this.scanFailed = true
        app.reportError(error)
      } finally {
        this.scanning = false
        this.cancellingScan = false
      }
    },

    async cancelScan(): Promise<void> {
      if (!this.scanning || this.cancellingScan) return
      this.cancellingScan = true
      try {
        await cancelSystemMaintenanceScan()
      } catch (error) {
        this.cancellingScan = false
        useAppStore().reportError(error)
      }
    },

    /**
     * Takes a job record (an event, a command's reply or the restored runtime) unless it is not newer
     * than the one held or its status goes back; a finished job's result is remembered, and a job
     * that finished live leads to a new scan when nothing else runs.
     */
    applyJob(job: SystemMaintenanceJob, { live }: { live: boolean }): void {
      const known = this.executions[job.executionId]
      const verdict = judgeJobUpdate(known, job)
      if (verdict === 'stale') return
      if (verdict === 'statusRegression') {
        log.warn('system-maintenance', 'execution_update_ignored', {
          reason: 'statusRegression',
          executionId: job.executionId,
          knownStatus: known?.status,
          status: job.status,
          revision: job.revision,
        })
        return
      }
      this.executions = pruneFinishedJobs({ ...this.executions, [job.executionId]: job })
      if (known?.status !== job.status) {
        log.info('system-maintenance', 'execution_state_changed', {
          executionId: job.executionId,
          taskId: job.taskId,
          from: known?.status ?? null,
          to: job.status,
          revision: job.revision,
        })
      }
      if (job.status !== 'finished' || !job.result || known?.status === 'finished') return
      // Restored jobs arrive in any order: the one that finished last is the one to remember.
      const last = this.lastResult
      if (!last || (job.finishedAtMs ?? job.queuedAtMs) >= (last.finishedAtMs ?? last.queuedAtMs)) this.lastResult = job
      log.info('system-maintenance', 'execution_completed', {
        executionId: job.executionId,
        taskId: job.taskId,
        status: job.result.status,
        failureReason: job.result.failureReason,
        mutationState: job.result.mutationState,
        requiresRestart: job.result.requiresRestart,
      })
      // A new scan tells what the task changed, once nothing else runs; a run request on its way
      // (whose job may have finished before its reply came) takes the scan over when it settles.
      if (!live || this.hasActiveJobs || this.scanning) return
      if (this.requesting.length > 0) this.rescanWanted = true
      else void this.scan({ automatic: true })
    },

    /** The last run request settled: the scan a finished job asked for meanwhile runs now if still nothing runs. */
    rescanIfIdle(): void {
      if (this.requesting.length > 0) return
      const wanted = this.rescanWanted
      this.rescanWanted = false
      if (wanted && !this.hasActiveJobs && !this.scanning) void this.scan({ automatic: true })
    },

    /** The task's latest job (of the current scan when `currentScanOnly`). */
    latestJobOf(taskId: string, currentScanOnly = false): SystemMaintenanceJob | null {
      return latestJob(this.jobs, taskId, currentScanOnly ? this.catalog?.scanId : undefined)
    },

    canRun(item: SystemMaintenanceTaskItem): boolean {
      if (!this.catalog || this.scanning || this.requesting.includes(item.taskId)) return false
      return canRunTask(item, this.catalog, this.jobs)
    },

    /** Starts the task as a job; the caller has asked for confirmation where the task needs it. */
    async run(taskId: string): Promise<void> {
      const catalog = this.catalog
      const item = catalog?.items.find((entry) => entry.taskId === taskId)
      if (!catalog || !item || !this.canRun(item)) return
      const app = useAppStore()
      app.clearError()
      this.requesting = [...this.requesting, taskId]
      log.info('system-maintenance', 'execution_requested', { taskId, scanId: catalog.scanId })
      try {
        const job = await executeSystemMaintenance({
          scanId: catalog.scanId,
          taskId,
          authorizationPrompt: authorizationPrompt(taskId),
        })
        this.applyJob(job, { live: true })
      } catch (error) {
        log.error('system-maintenance', 'execution_request_failed', { taskId, ...errorFields(error) })
        app.reportError(error)
      } finally {
        this.requesting = this.requesting.filter((entry) => entry !== taskId)
        this.rescanIfIdle()
      }
    },

    canCancel(job: SystemMaintenanceJob): boolean {
      return isActiveJob(job) && job.cancelable && !this.cancelling.includes(job.executionId)
    },

    async cancel(executionId: string): Promise<void> {
      const job = this.executions[executionId]
      if (!job || !this.canCancel(job)) return
      const app = useAppStore()
      app.clearError()
      this.cancelling = [...this.cancelling, executionId]
      try {
        this.applyJob(await cancelSystemMaintenanceExecution(executionId), { live: true })
      } catch (error) {
        log.error('system-maintenance', 'execution_cancel_failed', { executionId, ...errorFields(error) })
        app.reportError(error)
      } finally {
        this.cancelling = this.cancelling.filter((entry) => entry !== executionId)
      }
    },

    setFilter(filter: MaintenanceFilter): void {
      this.filter = filter
    },

    /** The screen is shown: the elapsed times advance every second until it is not. */
    startTicker(): void {
      tickerUsers += 1
      this.nowMs = Date.now()
      ticker ??= setInterval(() => {
        this.nowMs = Date.now()
      }, MAINTENANCE_TICK_MS)
    },

    stopTicker(): void {
      tickerUsers = Math.max(0, tickerUsers - 1)
      if (tickerUsers > 0 || ticker === null) return
      clearInterval(ticker)
      ticker = null
    },
  },
})

export function useSystemMaintenance() {
  const store = useSystemMaintenanceStore()
  registerBusyOnce(store, 'system-maintenance', () => store.busy)
  return store
}

/** For tests: forget the run-wide initialisation and the ticker. */
export function resetSystemMaintenanceStateForTests(): void {
  initialization = null
  if (ticker !== null) clearInterval(ticker)
  ticker = null
  tickerUsers = 0
}
