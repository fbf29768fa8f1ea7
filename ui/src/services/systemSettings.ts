// Switchable system settings: the catalogue scan, change plans and their execution, as the back end sends them.
import { invoke } from './ipc/client'
import type { HistoryMissingCause } from './history'

export type SystemSettingsPlatform = 'windows' | 'macos'
export type SystemSettingCategory = 'performance' | 'productivity' | 'privacy' | 'storage' | 'gaming' | 'appearance'
export type SystemSettingRiskLevel = 'standard' | 'caution' | 'high'
export type SystemSettingStatus = 'recommended' | 'optimized' | 'unavailable'
export type SystemSettingTarget = 'optimized' | 'default'
export type SystemSettingFailureReason =
  | 'settingChanged'
  | 'permissionDenied'
  | 'unsupported'
  | 'verificationFailed'
  | 'platformFailure'
  | 'userCancelled'

export interface SystemSettingItem {
  settingId: string
  category: SystemSettingCategory
  selectionKind: 'oneClick' | 'custom'
  riskLevel: SystemSettingRiskLevel
  status: SystemSettingStatus
  selectedByDefault: boolean
  restoreAvailable: boolean
  requiresRestart: boolean
  requiresElevation: boolean
  diagnostic: string | null
}

export interface SystemSettingsSnapshot {
  schemaVersion: number
  scanId: string
  catalogRevision: string
  platform: SystemSettingsPlatform
  scannedAtMs: number
  items: SystemSettingItem[]
  summary: {
    itemCount: number
    recommendedCount: number
    optimizedCount: number
    selectedCount: number
    unavailableCount: number
  }
  elapsedMs: number
  recoveryAvailable: boolean
  /** Recovery documents that could not be read and were kept aside; sent only when there are some. */
  recoveryKeptAsideCount?: number
  /** Whether settings that need administrator rights can be changed in this session. */
  elevationAvailable: boolean
}

export interface SystemSettingChange {
  settingId: string
  target: SystemSettingTarget
}

export interface SystemSettingsPlan {
  schemaVersion: number
  planId: string
  scanId: string
  catalogRevision: string
  createdAtMs: number
  expiresAtMs: number
  items: (SystemSettingChange & { requiresRestart: boolean; requiresElevation: boolean })[]
  skippedItems: { settingId: string; reason: string }[]
  requiresConfirmation: boolean
  requiresRestart: boolean
}

export interface SystemSettingsChangeResult {
  /** Present (true) only when the operation's record could not be written to the history. */
  historyMissing?: boolean
  /** Why it could not: beside `historyMissing` only. */
  historyMissingCause?: HistoryMissingCause
  planId: string
  changedCount: number
  failedCount: number
  requiresRestart: boolean
  recoveryAvailable: boolean
  items: { settingId: string; status: 'changed' | 'unchanged' | 'failed'; verified: boolean; failureReason: SystemSettingFailureReason | null }[]
  catalog: SystemSettingsSnapshot | null
}

export const scanSystemSettings = () => invoke<SystemSettingsSnapshot>('scan_system_settings')
export const prepareSystemSettingsChange = (scanId: string, items: SystemSettingChange[]) =>
  invoke<SystemSettingsPlan>('prepare_system_settings_change', { selection: { scanId, items } })
export const executeSystemSettingsChange = (planId: string) =>
  invoke<SystemSettingsChangeResult>('execute_system_settings_change', { planId })
