// The system optimisation screen's pure rules: which settings each mode selects, which modes a
// platform offers, the changes that take the settings to the desired set, and the text keys.
import type {
  SystemSettingChange,
  SystemSettingFailureReason,
  SystemSettingItem,
  SystemSettingsChangeResult,
  SystemSettingsPlatform,
} from '@/services/systemSettings'

export const OPTIMIZATION_MODES = ['unchanged', 'smart', 'performance', 'privacy', 'manual'] as const
export type OptimizationMode = (typeof OPTIMIZATION_MODES)[number]
/** The modes a user picks; "manual" is reached by toggling an item. */
export type SelectableMode = Exclude<OptimizationMode, 'manual'>

/** The settings the smart mode takes beyond those selected by default. */
export const WINDOWS_SMART_SET: readonly string[] = [
  'windows.explorer.show-hidden-files',
  'windows.explorer.launch-this-pc',
  'windows.explorer.compact-mode',
  'windows.explorer.show-full-path',
  'windows.explorer.show-item-checkboxes',
  'windows.explorer.show-status-bar',
  'windows.explorer.disable-aero-shake',
  'windows.explorer.classic-context-menu',
  'windows.taskbar.enable-end-task',
  'windows.taskbar.hide-widgets',
  'windows.taskbar.disable-widgets-board',
  'windows.taskbar.hide-search',
  'windows.taskbar.hide-search-policy',
  'windows.taskbar.hide-weather',
  'windows.taskbar.hide-chat',
  'windows.taskbar.hide-copilot',
  'windows.taskbar.show-desktop-corner',
  'windows.accessibility.disable-sticky-keys-shortcut',
  'windows.accessibility.disable-filter-keys-shortcut',
  'windows.accessibility.disable-toggle-keys-shortcut',
  'windows.storage.enable-storage-sense',
  'windows.edge.disable-sidebar',
  'windows.ai.disable-copilot',
  'windows.update.prevent-restart-when-logged-on',
  'windows.filesystem.enable-long-paths',
  'windows.recovery.enable-registry-backups',
  'windows.explorer.confirm-file-delete',
  'windows.explorer.use-manual-default-printer',
  'windows.taskbar.show-on-all-displays',
  'windows.update.enable-microsoft-product-updates',
  'windows.update.enable-restart-notifications',
]

interface PlatformSets {
  smart: readonly string[]
  performance: readonly string[]
  privacy: readonly string[]
}

/**
 * The sets per platform. The macOS catalogue is not built on this platform, so its sets are empty
 * here and its performance and privacy modes are not offered.
 */
export const MODE_SETS: Record<SystemSettingsPlatform, PlatformSets> = {
  windows: {
    smart: WINDOWS_SMART_SET,
    performance: ['windows.performance.reduce-crash-dump', 'windows.storage.disable-ntfs-last-access'],
    privacy: [
      'windows.edge.disable-sidebar',
      'windows.cloud.disable-onedrive-sync',
      'windows.input.disable-windows-ink',
      'windows.taskbar.hide-chat',
    ],
  },
  macos: { smart: [], performance: [], privacy: [] },
}

/** The modes a user can pick on a platform: a mode with an extra set only when that set is not empty. */
export function offeredModes(platform: SystemSettingsPlatform): SelectableMode[] {
  const sets = MODE_SETS[platform]
  const modes: SelectableMode[] = ['unchanged', 'smart']
  if (sets.performance.length > 0) modes.push('performance')
  if (sets.privacy.length > 0) modes.push('privacy')
  return modes
}

/**
 * Whether an item cannot be changed in this session: it needs administrator rights and the scan
 * found that none can be had (no elevation prompt can appear).
 */
export function elevationBlocked(item: Pick<SystemSettingItem, 'requiresElevation'>, elevationAvailable: boolean): boolean {
  return item.requiresElevation && !elevationAvailable
}

/** Whether a mode selects an item that is not optimised yet. */
function modeSelects(mode: SelectableMode, item: SystemSettingItem, sets: PlatformSets, elevationAvailable: boolean): boolean {
  if (mode === 'unchanged') return false
  if (item.status !== 'recommended' || item.riskLevel === 'high') return false
  if (elevationBlocked(item, elevationAvailable)) return false
  if (item.selectedByDefault || sets.smart.includes(item.settingId)) return true
  if (mode === 'performance') {
    return sets.performance.includes(item.settingId) || item.category === 'performance' || item.category === 'gaming'
  }
  if (mode === 'privacy') return sets.privacy.includes(item.settingId) || item.category === 'privacy'
  return false
}

/** The settings that should end up optimised in a mode: those optimised already plus the mode's choice. */
export function desiredSetFor(
  mode: SelectableMode,
  platform: SystemSettingsPlatform,
  items: readonly SystemSettingItem[],
  elevationAvailable = true,
): string[] {
  const sets = MODE_SETS[platform]
  return items
    .filter((item) => item.status === 'optimized' || modeSelects(mode, item, sets, elevationAvailable))
    .map((item) => item.settingId)
}

/** The changes that take every item that can be changed here to the desired set. */
export function changesFor(items: readonly SystemSettingItem[], desired: readonly string[], elevationAvailable = true): SystemSettingChange[] {
  const wanted = new Set(desired)
  const changes: SystemSettingChange[] = []
  for (const item of items) {
    if (item.status === 'unavailable' || elevationBlocked(item, elevationAvailable)) continue
    const want = wanted.has(item.settingId)
    if (want === (item.status === 'optimized')) continue
    changes.push({ settingId: item.settingId, target: want ? 'optimized' : 'default' })
  }
  return changes
}

/** The high-risk settings among the changes that optimise. */
export function highRiskOptimizations(items: readonly SystemSettingItem[], changes: readonly SystemSettingChange[]): string[] {
  const high = new Set(items.filter((item) => item.riskLevel === 'high').map((item) => item.settingId))
  return changes.filter((change) => change.target === 'optimized' && high.has(change.settingId)).map((change) => change.settingId)
}

/** The restore-previous changes: every setting with a recorded original that can be changed here goes back. */
export function restoreChanges(items: readonly SystemSettingItem[], elevationAvailable = true): SystemSettingChange[] {
  return items
    .filter((item) => item.restoreAvailable && !elevationBlocked(item, elevationAvailable))
    .map((item) => ({ settingId: item.settingId, target: 'default' }))
}

/**
 * The manual desired set after a change: what is optimised now, except that an item whose change
 * failed stays as the user wanted it.
 */
export function manualSetAfterChange(
  items: readonly SystemSettingItem[],
  previous: readonly string[],
  result: Pick<SystemSettingsChangeResult, 'items'>,
): string[] {
  const failed = new Set(result.items.filter((entry) => entry.status === 'failed').map((entry) => entry.settingId))
  const wanted = new Set(previous)
  return items
    .filter((item) => (failed.has(item.settingId) ? wanted.has(item.settingId) : item.status === 'optimized'))
    .map((item) => item.settingId)
}

/** The settings whose last change failed, with the reason each failed. */
export function failedChanges(
  result: Pick<SystemSettingsChangeResult, 'items'> | null,
): Map<string, SystemSettingFailureReason | null> {
  const failed = new Map<string, SystemSettingFailureReason | null>()
  for (const entry of result?.items ?? []) {
    if (entry.status === 'failed') failed.set(entry.settingId, entry.failureReason)
  }
  return failed
}

export type ChangeOutcome = 'cancelled' | 'failed' | 'partial' | 'completed'

/** A finished change in one word: cancelled at the prompt, nothing changed, partly done, or done. */
export function changeOutcome(result: Pick<SystemSettingsChangeResult, 'items' | 'failedCount' | 'changedCount'>): ChangeOutcome {
  if (result.items.some((entry) => entry.failureReason === 'userCancelled')) return 'cancelled'
  if (result.failedCount === 0) return 'completed'
  return result.changedCount > 0 ? 'partial' : 'failed'
}

/**
 * What a row's state reads as. "recommended" only says a setting is not optimised yet; for a
 * high-risk setting that is never advice, so its unchanged state reads neutrally as "notChanged";
 * and one that needs administrator rights this session cannot get cannot be applied here, so it
 * reads "unavailable".
 */
export type SettingStateLabel = SystemSettingItem['status'] | 'notChanged'

export function settingStateLabel(
  item: Pick<SystemSettingItem, 'status' | 'riskLevel' | 'requiresElevation'>,
  elevationAvailable = true,
): SettingStateLabel {
  if (item.status !== 'recommended') return item.status
  if (elevationBlocked(item, elevationAvailable)) return 'unavailable'
  return item.riskLevel === 'high' ? 'notChanged' : 'recommended'
}

/** The settings the screen recommends: not optimised yet, not high-risk, and applicable here. */
export function recommendedCount(items: readonly SystemSettingItem[], elevationAvailable = true): number {
  return items.filter((item) => settingStateLabel(item, elevationAvailable) === 'recommended').length
}

/** The summary's counts: every setting once, under the state its row shows. */
export function settingStateCounts(items: readonly SystemSettingItem[], elevationAvailable: boolean): Record<SettingStateLabel, number> {
  const counts: Record<SettingStateLabel, number> = { optimized: 0, recommended: 0, notChanged: 0, unavailable: 0 }
  for (const item of items) counts[settingStateLabel(item, elevationAvailable)] += 1
  return counts
}

/** The translation key group of a setting: its id with dots as underscores. */
export function settingTextKey(settingId: string): string {
  return `systemOptimization.items.${settingId.replaceAll('.', '_')}`
}
