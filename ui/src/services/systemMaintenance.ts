// System maintenance: the task catalogue, jobs and their updates, as the back end sends them.
import { invoke } from './ipc/client'
import { listen, type Unlisten } from './ipc/events'

export type SystemMaintenancePlatformKind = 'macos' | 'windows'
export type SystemMaintenanceCategory = 'network' | 'searchAndInterface' | 'systemRepair'
export type SystemMaintenanceRiskLevel = 'standard' | 'caution'
export type SystemMaintenanceAvailability = 'healthy' | 'recommended' | 'available' | 'unavailable'
export type SystemMaintenanceDiagnostic =
  | 'accessDenied'
  | 'applicationRunning'
  | 'checkFailed'
  | 'componentUnavailable'
  | 'toolUnavailable'
  | 'unsupportedVersion'
export type SystemMaintenanceJobStatus = 'queued' | 'running' | 'cancelling' | 'finished'
export type SystemMaintenanceResultStatus = 'completed' | 'started' | 'failed'
export type SystemMaintenanceFailureReason =
  | 'permissionDenied'
  | 'unsupported'
  | 'verificationFailed'
  | 'platformFailure'
  | 'userCancelled'
export type SystemMaintenanceMutationState = 'notChanged' | 'changed' | 'mayHaveChanged'
export type SystemMaintenancePhase =
  | 'preparing'
  | 'waitingForAuthorization'
  | 'repairingComponentImage'
  | 'checkingSystemFiles'
  | 'checkingStartupDisk'
  | 'checkingSystemDisk'
  | 'rebuildingSearchIndex'
  | 'refreshingShellCaches'
  | 'restartingFinder'
  | 'restartingAudioService'
  | 'restartingServices'
  | 'repairingPrintQueue'
  | 'synchronizingTime'
  | 'rebuildingPerformanceCounters'
  | 'resettingStoreCache'
  | 'refreshingNetwork'
  | 'rebuildingAppAssociations'
  | 'repairingPermissions'
  | 'restoringDefaults'
  | 'verifying'

export interface SystemMaintenanceTaskItem {
  taskId: string
  category: SystemMaintenanceCategory
  riskLevel: SystemMaintenanceRiskLevel
  status: SystemMaintenanceAvailability
  requiresElevation: boolean
  requiresRestart: boolean
  estimatedDurationSeconds: number
  diagnostic: SystemMaintenanceDiagnostic | null
}

export interface SystemMaintenanceSummary {
  itemCount: number
  recommendedCount: number
  availableCount: number
  healthyCount: number
  unavailableCount: number
}

export interface SystemMaintenanceScan {
  schemaVersion: number
  scanId: string
  platform: SystemMaintenancePlatformKind
  scannedAtMs: number
  elapsedMs: number
  items: SystemMaintenanceTaskItem[]
  summary: SystemMaintenanceSummary
  /** Whether the tasks that need administrator rights can run in this session. */
  elevationAvailable: boolean
}

export interface SystemMaintenanceProgress {
  phase: SystemMaintenancePhase
  currentStep: number | null
  totalSteps: number | null
  percent: number | null
}

export interface SystemMaintenanceResult {
  taskId: string
  status: SystemMaintenanceResultStatus
  mutationState: SystemMaintenanceMutationState
  verified: boolean
  requiresRestart: boolean
  failureReason: SystemMaintenanceFailureReason | null
}

export interface SystemMaintenanceJob {
  executionId: string
  scanId: string
  taskId: string
  revision: number
  status: SystemMaintenanceJobStatus
  cancelable: boolean
  queuedAtMs: number
  startedAtMs: number | null
  finishedAtMs: number | null
  progress: SystemMaintenanceProgress | null
  result: SystemMaintenanceResult | null
}

export interface SystemMaintenanceRuntime {
  catalog: SystemMaintenanceScan | null
  executions: SystemMaintenanceJob[]
}

export interface SystemMaintenanceExecutionRequest {
  scanId: string
  taskId: string
  authorizationPrompt: string
}

export const SYSTEM_MAINTENANCE_JOB_UPDATED = 'system-maintenance-job-updated'

export const scanSystemMaintenance = () => invoke<SystemMaintenanceScan>('scan_system_maintenance')
export const cancelSystemMaintenanceScan = () => invoke<null>('cancel_system_maintenance_scan')
export const executeSystemMaintenance = (request: SystemMaintenanceExecutionRequest) =>
  invoke<SystemMaintenanceJob>('execute_system_maintenance', { request })
export const cancelSystemMaintenanceExecution = (executionId: string) =>
  invoke<SystemMaintenanceJob>('cancel_system_maintenance_execution', { executionId })
export const getSystemMaintenanceRuntime = () => invoke<SystemMaintenanceRuntime>('get_system_maintenance_runtime')

/** Follows job updates; an update whose revision is not newer than the one held is ignored by `keepNewest`. */
export const listenSystemMaintenanceJobs = (handler: (job: SystemMaintenanceJob) => void): Promise<Unlisten> =>
  listen<SystemMaintenanceJob>(SYSTEM_MAINTENANCE_JOB_UPDATED, handler)

/** The job list with `update` applied when it is newer than the record of its execution. */
export function keepNewest(jobs: SystemMaintenanceJob[], update: SystemMaintenanceJob): SystemMaintenanceJob[] {
  const index = jobs.findIndex((job) => job.executionId === update.executionId)
  if (index < 0) return [...jobs, update]
  if (jobs[index].revision >= update.revision) return jobs
  const next = jobs.slice()
  next[index] = update
  return next
}
