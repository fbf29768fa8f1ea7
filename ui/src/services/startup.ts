// The startup catalogue: the scan of every startup source and its cancellation.
import { invoke } from './ipc/client'
import type { HistoryMissingCause } from './history'

export type StartupSourceKind =
  | 'registryRun'
  | 'startupFolder'
  | 'scheduledTask'
  | 'service'
  | 'packagedStartupTask'
  | 'launchAgent'
  | 'launchDaemon'
  | 'loginItem'
  | 'backgroundTask'
  | 'embeddedItem'
  | 'advancedAutoRun'
export type StartupScope = 'currentUser' | 'user' | 'allUsers' | 'machine' | 'system'
export type StartupTrigger =
  | 'boot'
  | 'userLogon'
  | 'scheduled'
  | 'event'
  | 'keepAlive'
  | 'shellLoad'
  | 'applicationLaunch'
  | 'unknown'
export type StartupTargetKind = 'executable' | 'application' | 'script' | 'service' | 'task' | 'other' | 'unknown'
export type StartupConfiguredState = 'enabled' | 'disabled' | 'unknown' | 'notApplicable'
export type StartupRuntimeState = 'running' | 'stopped' | 'loaded' | 'unloaded' | 'unknown'
export type StartupControlCapability =
  | 'toggleable'
  | 'elevationRequired'
  | 'removeOnly'
  | 'systemManaged'
  | 'policyManaged'
  | 'viewOnly'
export type StartupTrust = 'system' | 'verified' | 'invalid' | 'unsigned' | 'unknown'
export type StartupSummarySource =
  | 'serviceDescription'
  | 'taskDescription'
  | 'packageManifest'
  | 'versionInfo'
  | 'bundleMetadata'
  | 'sourceLabel'
  | 'unavailable'
export type StartupIdentityConfidence = 'exact' | 'strong' | 'probable' | 'unresolved'
export type StartupItemDiagnostic =
  | 'accessDenied'
  | 'invalidData'
  | 'missingIdentity'
  | 'missingTarget'
  | 'stateUnavailable'
  | 'unsupportedFormat'
export type StartupCoverageStatus = 'complete' | 'partial' | 'unavailable' | 'failed' | 'cancelled'
export type StartupCoverageReason =
  | 'accessDenied'
  | 'apiUnavailable'
  | 'cancelled'
  | 'invalidData'
  | 'notImplemented'
  | 'stateUnavailable'
  | 'unsupportedOperatingSystem'
export type StartupGroupConfiguredState = 'allEnabled' | 'partiallyEnabled' | 'allDisabled' | 'unknown'
export type StartupGroupControlState = 'allToggleable' | 'requiresElevation' | 'partiallyManageable' | 'viewOnly'

export interface StartupTarget {
  kind: StartupTargetKind
  path: string | null
  executableName: string | null
  arguments: string[]
}

export interface StartupItem {
  itemId: string
  sourceId: string
  sourceKind: StartupSourceKind
  scope: StartupScope
  triggers: StartupTrigger[]
  displayName: string
  configurationPath: string | null
  target: StartupTarget
  ownerName: string | null
  publisher: string | null
  summary: string | null
  summarySource: StartupSummarySource
  version: string | null
  iconPath: string | null
  identityConfidence: StartupIdentityConfidence
  configuredState: StartupConfiguredState
  runtimeState: StartupRuntimeState
  controlCapability: StartupControlCapability
  trust: StartupTrust
  modifiedAtMs: number | null
  diagnostics: StartupItemDiagnostic[]
  removableOrphan: boolean
}

export interface StartupGroup {
  groupId: string
  name: string
  publisher: string | null
  summary: string | null
  summarySource: StartupSummarySource
  version: string | null
  iconPath: string | null
  identityConfidence: StartupIdentityConfidence
  itemIds: string[]
  sourceKinds: StartupSourceKind[]
  triggers: StartupTrigger[]
  scopes: StartupScope[]
  configuredState: StartupGroupConfiguredState
  controlState: StartupGroupControlState
  systemItem: boolean
}

export interface StartupSourceCoverage {
  sourceId: string
  required: boolean
  status: StartupCoverageStatus
  reason: StartupCoverageReason | null
  itemCount: number
  elapsedMs: number
}

export interface StartupCatalogSummary {
  itemCount: number
  groupCount: number
  enabledCount: number
  disabledCount: number
  unknownStateCount: number
  elevationRequiredCount: number
  systemItemCount: number
}

export interface StartupCatalogSnapshot {
  schemaVersion: number
  scanId: string
  catalogRevision: string
  scannedAtMs: number
  complete: boolean
  artifacts: StartupItem[]
  groups: StartupGroup[]
  coverage: StartupSourceCoverage[]
  summary: StartupCatalogSummary
  elapsedMs: number
  /** Whether the items that need administrator rights can be changed in this session. */
  elevationAvailable: boolean
}

export const scanStartupCatalog = () => invoke<StartupCatalogSnapshot>('scan_startup_catalog')

export const cancelStartupCatalogScan = () => invoke<null>('cancel_startup_catalog_scan')

export type StartupDesiredState = 'enabled' | 'disabled' | 'removed'
export type StartupPlanWarning = 'affectsOtherTriggers' | 'itemCurrentlyRunning'
export type StartupSkipReason =
  | 'alreadyInDesiredState'
  | 'catalogExpired'
  | 'itemChanged'
  | 'itemMissing'
  | 'stateUnknown'
  | 'unsupportedCapability'
  | 'requiresElevation'
  | 'targetUnavailable'
  | 'elevationUnavailable'

export interface StartupChangePlanItem {
  itemId: string
  displayName: string
  sourceKind: StartupSourceKind
  scope: StartupScope
  previousState: StartupConfiguredState
  desiredState: StartupDesiredState
  warnings: StartupPlanWarning[]
  requiresElevation: boolean
}

export interface StartupSkippedItem {
  itemId: string
  displayName: string
  reason: StartupSkipReason
}

export interface StartupChangePlan {
  schemaVersion: number
  planId: string
  scanId: string
  catalogRevision: string
  createdAtMs: number
  expiresAtMs: number
  desiredState: StartupDesiredState
  items: StartupChangePlanItem[]
  skippedItems: StartupSkippedItem[]
  requiresConfirmation: boolean
}

export type StartupChangeFailureReason =
  | 'itemChanged'
  | 'permissionDenied'
  | 'userCancelled'
  | 'unsupported'
  | 'verificationFailed'
  | 'platformFailure'

export interface StartupChangeItemResult {
  itemId: string
  status: 'changed' | 'unchanged' | 'failed'
  configuredState: StartupConfiguredState
  verified: boolean
  failureReason?: StartupChangeFailureReason | null
}

export interface StartupChangeResult {
  /** Present (true) only when the operation's record could not be written to the history. */
  historyMissing?: boolean
  /** Why it could not: beside `historyMissing` only. */
  historyMissingCause?: HistoryMissingCause
  planId: string
  changedCount: number
  failedCount: number
  items: StartupChangeItemResult[]
  catalog: StartupCatalogSnapshot | null
}

export const prepareStartupChange = (selection: { scanId: string; itemIds: string[]; desiredState: StartupDesiredState }) =>
  invoke<StartupChangePlan>('prepare_startup_change', { selection })

export const executeStartupChange = (planId: string, authorizationPrompt: string) =>
  invoke<StartupChangeResult>('execute_startup_change', { planId, authorizationPrompt })

export const cancelStartupChange = () => invoke<null>('cancel_startup_change')
