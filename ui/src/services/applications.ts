// Installed applications: leftovers of uninstalled applications (scan, deletion, cancellation),
// application icons, and the uninstall catalogue with its close, preparation and execution commands.
import type { OperationProgress } from '@/shared/progress'
import type { ApplicationCloseMode, ApplicationCloseResult } from './cleanup'
import { invoke } from './ipc/client'
import { listen, withListener, type Unlisten } from './ipc/events'
import { log } from './logging'
import { diagnosticText } from './errors'
import type { HistoryMissingCause } from './history'

export interface ApplicationLeftoverCandidate {
  candidateId: string
  applicationIdentifier: string
  applicationName: string
  bytes: number
  fileCount: number
  snapshotFingerprint: string
  defaultSelected: boolean
}

export interface ApplicationLeftoverScanResult {
  schemaVersion: number
  scannedAtMs: number
  supported: boolean
  inventoryComplete: boolean
  accessLimited: boolean
  candidates: ApplicationLeftoverCandidate[]
  totalBytes: number
  totalFileCount: number
  skippedCount: number
  elapsedMs: number
}

export interface ApplicationLeftoverPlanItem {
  candidateId: string
  expectedBytes: number
  expectedFileCount: number
  expectedSnapshotFingerprint: string
}

export interface ApplicationLeftoverAction {
  candidateId: string
  status: string
  releasedBytes: number
}

export interface ApplicationLeftoverExecutionResult {
  planId: string
  expectedBytes: number
  releasedBytes: number
  affectedItemCount: number
  failedItemCount: number
  dryRun: boolean
  actions: ApplicationLeftoverAction[]
  historySaved: boolean
}

export const scanApplicationLeftovers = () => invoke<ApplicationLeftoverScanResult>('scan_application_leftovers')

export const executeApplicationLeftovers = (
  reviewedItems: ApplicationLeftoverPlanItem[],
  dryRun: boolean,
  deepCleanupOperationId: string,
) =>
  invoke<ApplicationLeftoverExecutionResult>('execute_application_leftovers', {
    reviewedItems,
    dryRun,
    deepCleanupOperationId,
  })

export const cancelApplicationLeftovers = () => invoke<null>('cancel_application_leftovers')

export const APPLICATION_ICON_BATCH = 32

/** Icons by path for the whole run: a data URL, or null when none could be had (never asked again). */
const iconCache = new Map<string, string | null>()

/**
 * Resolves the icons of `paths` in batches of 32, one batch at a time; `onBatch` receives every icon
 * known so far after each batch.
 */
export async function applicationIcons(
  paths: readonly string[],
  onBatch?: (icons: ReadonlyMap<string, string | null>) => void,
): Promise<ReadonlyMap<string, string | null>> {
  const unique = [...new Set(paths)]
  const missing = unique.filter((path) => !iconCache.has(path))
  const known = () => new Map(unique.filter((path) => iconCache.has(path)).map((path) => [path, iconCache.get(path) ?? null]))
  for (let start = 0; start < missing.length; start += APPLICATION_ICON_BATCH) {
    const batch = missing.slice(start, start + APPLICATION_ICON_BATCH)
    try {
      const answer = await invoke<{ path: string; dataUrl: string }[]>('get_application_icons', { paths: batch })
      const byPath = new Map((Array.isArray(answer) ? answer : []).map((icon) => [icon.path, icon.dataUrl]))
      for (const path of batch) iconCache.set(path, byPath.get(path) ?? null)
    } catch (error) {
      log.warn('application-icons', 'load-failed', { error: diagnosticText(error) })
      for (const path of batch) iconCache.set(path, null)
    }
    onBatch?.(known())
  }
  return known()
}

export function resetApplicationIconsForTests(): void {
  iconCache.clear()
}

// ---- the uninstall catalogue, closing, preparing and executing a batch ----

export type UninstallCapability = 'ready' | 'applicationRunning' | 'requiresElevation' | 'protectedApplication' | 'viewOnly'
export type UninstallComponentKind =
  | 'applicationBinary'
  | 'nativeInstaller'
  | 'cache'
  | 'applicationSupport'
  | 'preferences'
  | 'logs'
  | 'savedState'
  | 'sandboxContainer'
  | 'webData'
export type UninstallComponentRisk = 'required' | 'rebuildable' | 'userData'

export interface ApplicationUninstallComponent {
  componentId: string
  kind: UninstallComponentKind
  risk: UninstallComponentRisk
  path?: string | null
  bytes: number
  fileCount: number
  defaultSelected: boolean
}

export interface ApplicationUninstallCandidate {
  applicationId: string
  primaryIdentifier: string
  sourceIdentities: { source: string; identifier: string }[]
  name: string
  version?: string | null
  publisher?: string | null
  estimatedBytes: number
  lastUsedAtMs?: number | null
  installedAtMs?: number | null
  platform: 'macosBundle' | 'windowsRegistry'
  installerKind?: string | null
  executionMode?: 'silent' | 'interactive' | 'externalClient' | null
  capability: UninstallCapability
  recordState: 'installed' | 'orphanedRegistration' | 'unreadableRegistration'
  applicationPath?: string | null
  possibleRelatedPaths: string[]
  iconPath?: string | null
  runningProcesses: string[]
  totalBytes: number
  defaultSelectedBytes: number
  associatedDataComplete: boolean
  components: ApplicationUninstallComponent[]
}

export interface ApplicationUninstallCatalog {
  schemaVersion: number
  scannedAtMs: number
  supported: boolean
  executionSupported: boolean
  catalogActionable: boolean
  inventoryComplete: boolean
  catalogRevision?: string | null
  candidates: ApplicationUninstallCandidate[]
  readyCount: number
  blockedCount: number
  hiddenCount: number
  relatedDirectoryCount: number
  relatedPathScanElapsedMs: number
  elapsedMs: number
  /** False where no elevation prompt can appear: "requiresElevation" entries cannot be uninstalled here (absent: available). */
  elevationAvailable?: boolean
}

export interface ApplicationUninstallCloseResponse {
  closeResult: ApplicationCloseResult
  catalog: ApplicationUninstallCatalog
}

export interface ApplicationUninstallBatchSelection {
  applicationId: string
  componentIds: string[]
}

export interface ApplicationUninstallPlanItem {
  componentId: string
  kind: UninstallComponentKind
  expectedBytes: number
  expectedFileCount: number
  expectedSnapshotFingerprint: string
}

export interface ApplicationUninstallPlan {
  schemaVersion: number
  planId: string
  planHash: string
  createdAtMs: number
  applicationId: string
  catalogRevision: string
  items: ApplicationUninstallPlanItem[]
  expectedBytes: number
}

export interface ApplicationUninstallBatchPlan {
  schemaVersion: number
  batchId: string
  batchHash: string
  createdAtMs: number
  catalogRevision: string
  plans: ApplicationUninstallPlan[]
  expectedBytes: number
}

export interface ApplicationUninstallActionResult {
  componentId: string
  kind: UninstallComponentKind
  status: 'previewed' | 'completed' | 'cancelled' | 'failed'
  reason?: string | null
  expectedBytes: number
  releasedBytes: number
  /** How the native uninstall layer failed, and its Win32 error or exit code (a native failure only). */
  nativeOutcome?: UninstallNativeOutcome | null
  nativeCode?: number | null
}

export type UninstallNativeOutcome =
  | 'unsupported'
  | 'requiresElevation'
  | 'userCancelled'
  | 'registrationChanged'
  | 'nativeFailure'
  | 'notStarted'

export interface ApplicationUninstallApplicationResult {
  /** Present (true) only when the operation's record could not be written to the history. */
  historyMissing?: boolean
  /** Why it could not: beside `historyMissing` only. */
  historyMissingCause?: HistoryMissingCause
  planId: string
  applicationId: string
  applicationName?: string | null
  expectedBytes: number
  previewedBytes: number
  releasedBytes: number
  previewedItemCount: number
  affectedItemCount: number
  failedItemCount: number
  releasedBytesIsEstimate: boolean
  restartRequired: boolean
  dryRun: boolean
  actions: ApplicationUninstallActionResult[]
  historySaved: boolean
}

export interface ApplicationUninstallBatchResult {
  batchId: string
  expectedBytes: number
  previewedBytes: number
  releasedBytes: number
  selectedApplicationCount: number
  previewedApplicationCount: number
  affectedApplicationCount: number
  failedApplicationCount: number
  previewedItemCount: number
  affectedItemCount: number
  failedItemCount: number
  releasedBytesIsEstimate: boolean
  restartRequired: boolean
  dryRun: boolean
  results: ApplicationUninstallApplicationResult[]
}

export interface ApplicationUninstallPreparation {
  plan: ApplicationUninstallBatchPlan
  preview: ApplicationUninstallBatchResult
}

export type UninstallCompletedStatus = 'completed' | 'cancelled' | 'failed'

/** The payload of "application-uninstall-execution-progress". */
export interface ApplicationUninstallProgress {
  stage: 'validating' | 'uninstalling' | 'finalizing'
  currentApplicationId?: string | null
  completedApplications: { applicationId: string; status: UninstallCompletedStatus; releasedBytes: number }[]
  completedApplicationCount: number
  totalApplicationCount: number
  affectedApplicationCount: number
  failedApplicationCount: number
  releasedBytes: number
  elapsedMs: number
  /** The current uninstaller waits for its start to be on record in the history, which another program holds. */
  waitingForHistory?: boolean
}

export const APPLICATION_UNINSTALL_PROGRESS_EVENT = 'application-uninstall-progress'
export const APPLICATION_UNINSTALL_EXECUTION_PROGRESS_EVENT = 'application-uninstall-execution-progress'
/**
 * Uninstall records were settled after their uninstallers ended: one a cancelled run left running,
 * or one an interrupted run left that was found running at the start. Applications and history changed.
 */
export const APPLICATION_UNINSTALL_SETTLED_EVENT = 'application-uninstall-settled'

export function scanApplicationUninstallCatalog(onProgress: (progress: OperationProgress) => void): Promise<ApplicationUninstallCatalog> {
  return withListener(APPLICATION_UNINSTALL_PROGRESS_EVENT, onProgress, () =>
    invoke<ApplicationUninstallCatalog>('scan_application_uninstall_catalog'),
  )
}

export const cancelApplicationUninstallCatalogScan = () => invoke<null>('cancel_application_uninstall_catalog_scan')

export const closeApplicationUninstallApplications = (applicationIds: string[], mode: ApplicationCloseMode, catalogRevision: string) =>
  invoke<ApplicationUninstallCloseResponse>('close_application_uninstall_applications', {
    request: { applicationIds, mode },
    catalogRevision,
  })

export const prepareApplicationUninstallBatch = (selections: ApplicationUninstallBatchSelection[], catalogRevision: string) =>
  invoke<ApplicationUninstallPreparation>('prepare_application_uninstall_batch', { selections, catalogRevision })

export function executeApplicationUninstallBatch(
  plan: ApplicationUninstallBatchPlan,
  authorizationPrompt: string,
  onProgress: (progress: ApplicationUninstallProgress) => void,
): Promise<ApplicationUninstallBatchResult> {
  return withListener(APPLICATION_UNINSTALL_EXECUTION_PROGRESS_EVENT, onProgress, () =>
    invoke<ApplicationUninstallBatchResult>('execute_application_uninstall_batch', { plan, dryRun: false, authorizationPrompt }),
  )
}

export const cancelApplicationUninstallExecution = () => invoke<null>('cancel_application_uninstall_execution')

export const listenApplicationUninstallSettled = (handler: () => void): Promise<Unlisten> =>
  listen(APPLICATION_UNINSTALL_SETTLED_EVENT, () => handler())
