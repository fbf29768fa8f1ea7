// The maintenance screen's rules that need no store: the order of job states, which finished jobs
// are kept, which job is a task's latest, whether a task may run (and what it shows where it needs
// administrator rights this session cannot get), the task filters and counts, and the progress line
// of a job.
import type {
  SystemMaintenanceAvailability,
  SystemMaintenanceCategory,
  SystemMaintenanceJob,
  SystemMaintenanceJobStatus,
  SystemMaintenanceScan,
  SystemMaintenanceTaskItem,
} from '@/services/systemMaintenance'

/** The finished jobs kept by the screen; the earliest finished beyond it are forgotten. */
export const FINISHED_JOB_LIMIT = 64

/** A job's states in the only order they may follow each other. */
export const JOB_STATUS_ORDER: readonly SystemMaintenanceJobStatus[] = ['queued', 'running', 'cancelling', 'finished']

export function statusRank(status: SystemMaintenanceJobStatus): number {
  return JOB_STATUS_ORDER.indexOf(status)
}

export function isActiveJob(job: SystemMaintenanceJob): boolean {
  return job.status !== 'finished'
}

export type JobUpdateVerdict = 'apply' | 'stale' | 'statusRegression'

/** Whether `update` replaces `known`: only a higher revision whose status does not go back. */
export function judgeJobUpdate(known: SystemMaintenanceJob | undefined, update: SystemMaintenanceJob): JobUpdateVerdict {
  if (!known) return 'apply'
  if (update.revision <= known.revision) return 'stale'
  if (statusRank(update.status) < statusRank(known.status)) return 'statusRegression'
  return 'apply'
}

const finishOrder = (job: SystemMaintenanceJob) => job.finishedAtMs ?? job.queuedAtMs

/**
 * The jobs with at most `limit` finished ones: those that finished first (by finish time, else by
 * queue time) are dropped; unfinished jobs are always kept.
 */
export function pruneFinishedJobs(
  jobs: Record<string, SystemMaintenanceJob>,
  limit: number = FINISHED_JOB_LIMIT,
): Record<string, SystemMaintenanceJob> {
  const finished = Object.values(jobs).filter((job) => !isActiveJob(job))
  if (finished.length <= limit) return jobs
  const dropped = new Set(
    finished
      .sort((a, b) => finishOrder(a) - finishOrder(b))
      .slice(0, finished.length - limit)
      .map((job) => job.executionId),
  )
  return Object.fromEntries(Object.entries(jobs).filter(([id]) => !dropped.has(id)))
}

/** The sequence number that ends an execution id ("system-maintenance-<run>-<n>"), for ties in time. */
function executionSequence(job: SystemMaintenanceJob): number {
  const match = /(\d+)$/.exec(job.executionId)
  return match ? Number(match[1]) : 0
}

function queuedLater(a: SystemMaintenanceJob, b: SystemMaintenanceJob): boolean {
  if (a.queuedAtMs !== b.queuedAtMs) return a.queuedAtMs > b.queuedAtMs
  return executionSequence(a) > executionSequence(b)
}

/** The task's latest job, among those of `scanId` when given. */
export function latestJob(
  jobs: Iterable<SystemMaintenanceJob>,
  taskId: string,
  scanId?: string,
): SystemMaintenanceJob | null {
  let latest: SystemMaintenanceJob | null = null
  for (const job of jobs) {
    if (job.taskId !== taskId || (scanId !== undefined && job.scanId !== scanId)) continue
    if (!latest || queuedLater(job, latest)) latest = job
  }
  return latest
}

/** A job failed before it changed anything: the task may be tried again under the same scan. */
export function failedWithoutChange(job: SystemMaintenanceJob): boolean {
  return job.status === 'finished' && job.result?.status === 'failed' && job.result.mutationState === 'notChanged'
}

/** The task needs administrator rights and the scan found that this session cannot get them. */
export function elevationBlocked(item: SystemMaintenanceTaskItem, elevationAvailable: boolean): boolean {
  return item.requiresElevation && !elevationAvailable
}

/** What a task shows and is counted as: a task that cannot run here is not available, never recommended. */
export function shownAvailability(item: SystemMaintenanceTaskItem, elevationAvailable: boolean): SystemMaintenanceAvailability {
  return elevationBlocked(item, elevationAvailable) ? 'unavailable' : item.status
}

/** The counts of the summary line, by what each task shows. */
export function availabilityCounts(
  items: readonly SystemMaintenanceTaskItem[],
  elevationAvailable: boolean,
): Record<SystemMaintenanceAvailability, number> {
  const counts: Record<SystemMaintenanceAvailability, number> = { healthy: 0, recommended: 0, available: 0, unavailable: 0 }
  for (const item of items) counts[shownAvailability(item, elevationAvailable)] += 1
  return counts
}

/**
 * Whether the task may run now: it does not need administrator rights this session cannot get, no
 * job of it is unfinished, and either it has no job for the current scan and is neither unavailable
 * nor healthy, or its latest job for that scan failed without changing the system.
 */
export function canRunTask(
  item: SystemMaintenanceTaskItem,
  catalog: SystemMaintenanceScan,
  jobs: readonly SystemMaintenanceJob[],
): boolean {
  if (elevationBlocked(item, catalog.elevationAvailable)) return false
  if (jobs.some((job) => job.taskId === item.taskId && isActiveJob(job))) return false
  const last = latestJob(jobs, item.taskId, catalog.scanId)
  if (!last) return item.status !== 'unavailable' && item.status !== 'healthy'
  return failedWithoutChange(last)
}

export const MAINTENANCE_FILTERS = ['all', 'recommended', 'systemRepair', 'searchAndInterface', 'network'] as const
export type MaintenanceFilter = (typeof MAINTENANCE_FILTERS)[number]

export function matchesFilter(item: SystemMaintenanceTaskItem, filter: MaintenanceFilter, elevationAvailable = true): boolean {
  if (filter === 'all') return true
  if (filter === 'recommended') return shownAvailability(item, elevationAvailable) === 'recommended'
  return item.category === (filter satisfies SystemMaintenanceCategory)
}

/**
 * The administrator prompt of the task's run was declined: the run ended as cancelled after it had
 * started, and a task that needs administrator rights cannot be cancelled once it runs.
 */
export function promptDeclined(job: SystemMaintenanceJob, item: Pick<SystemMaintenanceTaskItem, 'requiresElevation'>): boolean {
  return job.result?.failureReason === 'userCancelled' && job.startedAtMs !== null && item.requiresElevation
}

/** The key of a task's texts under `systemMaintenance.items`: its id with dots turned into underscores. */
export function taskTextKey(taskId: string): string {
  return taskId.replaceAll('.', '_')
}

/** A readable name from the id alone, for a task the tables do not name: "dns-cache" → "Dns Cache". */
export function fallbackTaskName(taskId: string): string {
  const last = taskId.slice(taskId.lastIndexOf('.') + 1)
  return last
    .split(/[-_]+/)
    .filter(Boolean)
    .map((part) => part.charAt(0).toUpperCase() + part.slice(1))
    .join(' ')
}

export type Translate = (key: string, named?: Record<string, unknown>) => string

/** Elapsed time since the job started (or was queued): seconds below a minute, else minutes and seconds. */
export function jobElapsedText(job: SystemMaintenanceJob, nowMs: number, t: Translate): string {
  const since = job.startedAtMs ?? job.queuedAtMs
  const seconds = Math.max(0, Math.round((nowMs - since) / 1000))
  if (seconds < 60) return t('systemMaintenance.elapsed.seconds', { seconds })
  return t('systemMaintenance.elapsed.minutes', { minutes: Math.floor(seconds / 60), seconds: seconds % 60 })
}

/**
 * The progress line of a job: step of total (when both are known), the phase ("preparing" when
 * none was reported), the percentage (when reported) and the elapsed time, joined by " · ".
 */
export function jobProgressLine(job: SystemMaintenanceJob, nowMs: number, t: Translate): string {
  const progress = job.progress
  const parts: string[] = []
  if (progress?.currentStep != null && progress.totalSteps != null) {
    parts.push(t('systemMaintenance.progress.step', { current: progress.currentStep, total: progress.totalSteps }))
  }
  parts.push(t(`systemMaintenance.phases.${progress?.phase ?? 'preparing'}`))
  if (progress?.percent != null) parts.push(`${progress.percent}%`)
  parts.push(jobElapsedText(job, nowMs, t))
  return parts.join(' · ')
}
