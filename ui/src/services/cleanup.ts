// Clean-up: the scan by scope, the elevated re-scan of the previous Windows installations, closing
// the applications that block rules, the execution, and the cancellations.
import { invoke } from './ipc/client'
import { withListener } from './ipc/events'
import type { CustomCleanupRule } from '@/preferences/customCleanup'
import type { VolumeInfo } from './disks'
import type { OperationProgress } from '@/shared/progress'
import type { OperationRecord } from '@/shared/history'
import type { HistoryMissingCause } from './history'

export type CleanupScanScope =
  | { mode: 'standard' }
  | { mode: 'selectedVolumes'; volumeMountPoints: string[] }
  | { mode: 'custom'; includeStandardRules: boolean; rules: CustomCleanupRule[]; scanId?: number | null }

export type CleanupCandidateStatus =
  | 'found'
  | 'clean'
  | 'notApplicable'
  | 'requiresClose'
  | 'reviewOnly'
  | 'limited'
  | 'requiresElevation'

export interface CleanupSource {
  path: string
  bytes: number
  fileCount: number
  modifiedAtMs?: number | null
  blockReason: 'requiresClose' | 'incompleteMeasurement' | null
}

/** What a repository holds of the user's work. */
export type RepositoryWorkKind = 'changes' | 'stash' | 'unpushedCommits' | 'outsideWorktrees'

/**
 * Why a rule was withheld before it could clean (all of it, or one of its roots, models or cache
 * entries): a repository in it holds the user's work or cannot be read, or the repository around it
 * tracks its files.
 */
export interface CleanupWithheld {
  reason: 'repositoryWork' | 'repositoryUnreadable' | 'trackedByRepository' | string
  /** The repository (for trackedByRepository: the root, model or cache entry it tracks files in), in display form. */
  repository: string
  work: (RepositoryWorkKind | string)[]
}

export interface CleanupCandidate {
  ruleId: string
  category: string
  group: string
  risk: string
  defaultSelected: boolean
  recommendedSelected: boolean
  bytes: number
  fileCount: number
  available?: boolean
  selectable: boolean
  status: CleanupCandidateStatus | string
  runningProcesses: string[]
  requiresAppClose: boolean
  sources: CleanupSource[]
  sourceCount: number
  sourcesTruncated: boolean
  scanElapsedMs?: number
  /** A project rule's: projects found beyond the most recent ones the scan offers; absent when none. */
  projectsNotOffered?: number
  /** Present when a root of the rule was withheld for a repository in or around it. */
  withheld?: CleanupWithheld
}

export interface CleanupApplicationIcon {
  processName: string
  iconPath: string
}

export interface CleanupScanResult {
  schemaVersion: string
  customScanId: number | null
  scannedAtMs: number
  disk: VolumeInfo
  rules: CleanupCandidate[]
  applicationIcons: CleanupApplicationIcon[]
  warningCount: number
  safeBytes: number
  reclaimableBytes: number
  elapsedMs: number
}

export type SourceSelectionMode = 'include' | 'exclude'

export interface CleanupSourceSelection {
  ruleId: string
  mode: SourceSelectionMode
  paths: string[]
}

export type CleanupActionStatus = 'blocked' | 'previewed' | 'completed' | 'partial' | 'failed'

export interface CleanupActionResult {
  ruleId: string
  actionKind: string
  status: CleanupActionStatus | string
  reasonCode: string | null
  bytesExpected: number
  releasedBytes: number
  /** Present (true) only when what some removed file freed could only be estimated. */
  releasedBytesIsEstimate?: boolean
  affectedItemCount: number
  failedItemCount: number
  runningProcesses: string[]
  /** Present when a root of the rule was withheld for a repository before it ran. */
  withheld?: CleanupWithheld
}

export interface CleanupExecutionResult {
  /** Present (true) only when the operation's record could not be written to the history. */
  historyMissing?: boolean
  /** Why it could not: beside `historyMissing` only. */
  historyMissingCause?: HistoryMissingCause
  planId: string
  planHash: string
  expectedBytes: number
  releasedBytes: number
  /** Present (true) only when what some removed file freed could only be estimated. */
  releasedBytesIsEstimate?: boolean
  affectedItemCount: number
  failedItemCount: number
  dryRun: boolean
  actions: CleanupActionResult[]
  /** The deep clean-up history record of the run. */
  record: { outcome: OperationRecord['outcome']; [field: string]: unknown }
  historySaved: boolean
}

export interface CleanupCompletedRuleResult {
  ruleId: string
  status: CleanupActionStatus | string
  affectedItemCount: number
  releasedBytes: number
}

export interface CleanupExecutionProgress {
  stage: 'validating' | 'cleaning' | 'finalizing'
  plannedRuleIds: string[]
  currentRuleId: string | null
  currentItemPath: string | null
  currentRuleAffectedItemCount: number
  currentRuleReleasedBytes: number
  completedRuleResults: CleanupCompletedRuleResult[]
  validatedRuleCount: number
  completedRuleCount: number
  totalRuleCount: number
  checkedItemCount: number
  checkedBytes: number
  affectedItemCount: number
  releasedBytes: number
  elapsedMs: number
}

export type ApplicationCloseMode = 'graceful' | 'force'

export interface ApplicationCloseTarget {
  targetId: string
  status: 'completed' | 'failed' | string
  matchedProcessCount: number
  requestedProcessCount: number
  remainingProcesses: string[]
}

export interface ApplicationCloseResult {
  mode: ApplicationCloseMode
  matchedProcessCount: number
  requestedProcessCount: number
  remainingProcessCount: number
  failedTargetCount: number
  targets: ApplicationCloseTarget[]
  elapsedMs: number
}

export const CLEANUP_SCAN_PROGRESS_EVENT = 'cleanup-scan-progress'
export const CLEANUP_EXECUTION_PROGRESS_EVENT = 'cleanup-execution-progress'

export function scanCleanupCandidates(
  scanScope: CleanupScanScope,
  onProgress: (progress: OperationProgress) => void,
): Promise<CleanupScanResult> {
  return withListener(CLEANUP_SCAN_PROGRESS_EVENT, onProgress, () =>
    invoke<CleanupScanResult>('scan_cleanup_candidates', { scanScope }),
  )
}

export const cancelCleanupScan = () => invoke<null>('cancel_cleanup_scan')
export const cancelCleanupExecution = () => invoke<null>('cancel_cleanup_execution')

export const scanWindowsPreviousInstallationsWithPrivileges = () =>
  invoke<CleanupCandidate>('scan_windows_previous_installations_with_privileges')

export const closeCleanupApplications = (ruleIds: string[], mode: ApplicationCloseMode) =>
  invoke<ApplicationCloseResult>('close_cleanup_applications', { request: { ruleIds, mode } })

export interface CleanupExecutionRequest {
  ruleIds: string[]
  sourceSelections: CleanupSourceSelection[]
  dryRun: boolean
}

export function executeCleanup(
  request: CleanupExecutionRequest,
  scanScope: CleanupScanScope,
  deepCleanupOperationId: string,
  onProgress: (progress: CleanupExecutionProgress) => void,
): Promise<CleanupExecutionResult> {
  return withListener(CLEANUP_EXECUTION_PROGRESS_EVENT, onProgress, () =>
    invoke<CleanupExecutionResult>('execute_cleanup', { request, scanScope, deepCleanupOperationId }),
  )
}
