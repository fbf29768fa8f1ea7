// The clean-up screen's rules without state: groups and their order, the selection model (whole
// rules and source selections), the selection mode and summary, the overlay's progress figure, the
// applications to close before a run, and the scan result after a run.
import type {
  ApplicationCloseResult,
  CleanupActionResult,
  CleanupCandidate,
  CleanupExecutionProgress,
  CleanupExecutionResult,
  CleanupScanResult,
  CleanupSource,
  CleanupSourceSelection,
} from '@/services/cleanup'
import type { ApplicationLeftoverCandidate, ApplicationLeftoverExecutionResult } from '@/services/applications'

export const CLEANUP_GROUPS = [
  'custom',
  'system',
  'userCache',
  'application',
  'browser',
  'applicationOptimization',
  'ai',
  'development',
  'xcode',
  'container',
  'project',
] as const
export type CleanupGroupId = (typeof CLEANUP_GROUPS)[number]

export const PREVIOUS_INSTALLATIONS_RULE = 'special.windows-previous-installations'
export const SOURCE_PAGE_FIRST = 10
export const SOURCE_PAGE_MORE = 50

/** What is selected: rule ids, and for some of them a narrowing to or away from listed sources. */
export interface CleanupSelection {
  selectedRuleIds: string[]
  sourceSelections: CleanupSourceSelection[]
}

export type SelectionLevel = 'none' | 'partial' | 'all'
export type SelectionMode = 'none' | 'smart' | 'all' | 'manual'

const isBlocked = (source: CleanupSource) => source.blockReason !== null && source.blockReason !== undefined
const sum = (values: readonly number[]) => values.reduce((total, value) => total + value, 0)

// ---- groups ----

/**
 * How many projects the scan found beyond those it offers, as its project rules carry it (each
 * rule of the group carries the same count); 0 when it offered them all.
 */
export function projectsNotOffered(rules: readonly CleanupCandidate[]): number {
  return Math.max(0, ...rules.map((rule) => rule.projectsNotOffered ?? 0))
}

/**
 * The groups in their order, each with the rules it shows (selectable, waiting for elevation, or
 * withheld for a repository, which says why), largest first, and the projects its scan did not
 * offer. A group with no rule to show stays while its scan says it did not offer every project:
 * those projects still wait.
 */
export function ruleGroups(
  rules: readonly CleanupCandidate[],
  nameOf: (rule: CleanupCandidate) => string,
): { group: CleanupGroupId; rules: CleanupCandidate[]; projectsNotOffered: number }[] {
  return CLEANUP_GROUPS.map((group) => {
    const ofGroup = rules.filter((rule) => rule.group === group)
    return {
      group,
      rules: ofGroup
        .filter((rule) => rule.selectable || rule.status === 'requiresElevation' || rule.withheld !== undefined)
        .sort((a, b) => b.bytes - a.bytes || nameOf(a).localeCompare(nameOf(b))),
      projectsNotOffered: projectsNotOffered(ofGroup),
    }
  }).filter((entry) => entry.rules.length > 0 || entry.projectsNotOffered > 0)
}

/** Leftovers by application, groups by total bytes (largest first), then by name. */
export function leftoverGroups(candidates: readonly ApplicationLeftoverCandidate[]) {
  const byApplication = new Map<string, ApplicationLeftoverCandidate[]>()
  for (const candidate of candidates) {
    byApplication.set(candidate.applicationIdentifier, [...(byApplication.get(candidate.applicationIdentifier) ?? []), candidate])
  }
  return [...byApplication.entries()]
    .map(([applicationIdentifier, entries]) => ({
      applicationIdentifier,
      applicationName: entries[0].applicationName,
      bytes: sum(entries.map((entry) => entry.bytes)),
      candidates: entries,
    }))
    .sort((a, b) => b.bytes - a.bytes || a.applicationName.localeCompare(b.applicationName))
}

// ---- selection model ----

/** Bytes a bulk selection takes of a rule: unblocked sources only when some are blocked. */
export function bulkSelectableBytes(rule: CleanupCandidate): number {
  if (!rule.selectable) return 0
  if (rule.sourcesTruncated || !rule.sources.some(isBlocked)) return rule.bytes
  return sum(rule.sources.filter((source) => !isBlocked(source)).map((source) => source.bytes))
}

export const isRecommended = (rule: CleanupCandidate) => rule.recommendedSelected && bulkSelectableBytes(rule) > 0

export function emptySelection(): CleanupSelection {
  return { selectedRuleIds: [], sourceSelections: [] }
}

function withoutRules(selection: CleanupSelection, ids: ReadonlySet<string>): CleanupSelection {
  return {
    selectedRuleIds: selection.selectedRuleIds.filter((id) => !ids.has(id)),
    sourceSelections: selection.sourceSelections.filter((entry) => !ids.has(entry.ruleId)),
  }
}

/** Selects (or deselects) rules as bulk selections do; their earlier source selections are replaced. */
export function setRulesSelected(
  selection: CleanupSelection,
  rules: readonly CleanupCandidate[],
  ids: readonly string[],
  selected: boolean,
): CleanupSelection {
  const next = withoutRules(selection, new Set(ids))
  if (!selected) return next
  for (const id of ids) {
    const rule = rules.find((entry) => entry.ruleId === id)
    if (!rule || !rule.selectable || next.selectedRuleIds.includes(id)) continue
    if (rule.sourcesTruncated || !rule.sources.some(isBlocked)) {
      next.selectedRuleIds.push(id)
      continue
    }
    const paths = rule.sources.filter((source) => !isBlocked(source)).map((source) => source.path)
    if (paths.length === 0) continue
    next.selectedRuleIds.push(id)
    next.sourceSelections.push({ ruleId: id, mode: 'include', paths })
  }
  return next
}

/** Toggles one listed, unblocked source of a selectable rule. */
export function toggleSource(selection: CleanupSelection, rule: CleanupCandidate, path: string): CleanupSelection {
  const source = rule.sources.find((entry) => entry.path === path)
  if (!rule.selectable || !source || isBlocked(source)) return selection
  const id = rule.ruleId
  const rest = withoutRules(selection, new Set([id]))
  if (!selection.selectedRuleIds.includes(id)) {
    return { selectedRuleIds: [...rest.selectedRuleIds, id], sourceSelections: [...rest.sourceSelections, { ruleId: id, mode: 'include', paths: [path] }] }
  }
  const current = selection.sourceSelections.find((entry) => entry.ruleId === id)
  const selectWhole = { selectedRuleIds: [...rest.selectedRuleIds, id], sourceSelections: rest.sourceSelections }
  if (!current) {
    return { ...selectWhole, sourceSelections: [...rest.sourceSelections, { ruleId: id, mode: 'exclude', paths: [path] }] }
  }
  const paths = current.paths.includes(path) ? current.paths.filter((entry) => entry !== path) : [...current.paths, path]
  if (paths.length === 0) return current.mode === 'include' ? rest : selectWhole
  const coversEvery = !rule.sourcesTruncated && rule.sources.every((entry) => paths.includes(entry.path))
  if (coversEvery) return current.mode === 'include' ? selectWhole : rest
  return { ...selectWhole, sourceSelections: [...rest.sourceSelections, { ruleId: id, mode: current.mode, paths }] }
}

export function sourceSelectionOf(selection: CleanupSelection, ruleId: string): CleanupSourceSelection | undefined {
  return selection.sourceSelections.find((entry) => entry.ruleId === ruleId)
}

export function selectionLevel(selection: CleanupSelection, rule: CleanupCandidate): SelectionLevel {
  if (!selection.selectedRuleIds.includes(rule.ruleId)) return 'none'
  const narrowed = sourceSelectionOf(selection, rule.ruleId)
  if (!narrowed) return 'all'
  if (narrowed.mode === 'exclude') return narrowed.paths.length === 0 ? 'all' : 'partial'
  const unblocked = rule.sources.filter((source) => !isBlocked(source))
  if (!rule.sourcesTruncated && unblocked.length > 0 && unblocked.every((source) => narrowed.paths.includes(source.path))) {
    return 'all'
  }
  return narrowed.paths.length > 0 ? 'partial' : 'none'
}

/** Whether one source is part of the selection. */
export function isSourceSelected(selection: CleanupSelection, rule: CleanupCandidate, path: string): boolean {
  if (!selection.selectedRuleIds.includes(rule.ruleId)) return false
  const narrowed = sourceSelectionOf(selection, rule.ruleId)
  if (!narrowed) return true
  return narrowed.mode === 'include' ? narrowed.paths.includes(path) : !narrowed.paths.includes(path)
}

export function selectedBytes(selection: CleanupSelection, rule: CleanupCandidate): number {
  if (!selection.selectedRuleIds.includes(rule.ruleId)) return 0
  const narrowed = sourceSelectionOf(selection, rule.ruleId)
  if (!narrowed) return rule.bytes
  const listed = sum(rule.sources.filter((source) => narrowed.paths.includes(source.path)).map((source) => source.bytes))
  return narrowed.mode === 'include' ? listed : Math.max(0, rule.bytes - listed)
}

function selectsExactly(selection: CleanupSelection, wanted: readonly CleanupCandidate[]): boolean {
  const ids = new Set(wanted.map((rule) => rule.ruleId))
  return (
    selection.selectedRuleIds.length === ids.size &&
    selection.selectedRuleIds.every((id) => ids.has(id)) &&
    wanted.every((rule) => selectionLevel(selection, rule) === 'all') &&
    selection.sourceSelections.every((entry) => ids.has(entry.ruleId))
  )
}

export interface LeftoverSelectionState {
  candidates: readonly ApplicationLeftoverCandidate[]
  selectedIds: readonly string[]
}

/** The mode the selection control shows. */
export function selectionMode(
  selection: CleanupSelection,
  rules: readonly CleanupCandidate[],
  leftovers: LeftoverSelectionState = { candidates: [], selectedIds: [] },
): SelectionMode {
  let mode: SelectionMode
  if (selection.selectedRuleIds.length === 0) mode = 'none'
  else if (selectsExactly(selection, rules.filter(isRecommended))) mode = 'smart'
  else if (selectsExactly(selection, rules.filter((rule) => bulkSelectableBytes(rule) > 0))) mode = 'all'
  else mode = 'manual'
  if (leftovers.candidates.length === 0) return mode
  const selected = new Set(leftovers.selectedIds)
  if (selected.size === 0 && (mode === 'smart' || mode === 'none')) return mode
  const equals = (wanted: readonly ApplicationLeftoverCandidate[]) =>
    wanted.length === selected.size && wanted.every((candidate) => selected.has(candidate.candidateId))
  if (mode === 'smart' && equals(leftovers.candidates.filter((candidate) => candidate.defaultSelected))) return 'smart'
  if (mode === 'all' && equals(leftovers.candidates)) return 'all'
  return 'manual'
}

/** The selection a mode of the control stands for, started from nothing. */
export function selectionForMode(mode: Exclude<SelectionMode, 'manual'>, rules: readonly CleanupCandidate[]) {
  if (mode === 'none') return emptySelection()
  const wanted = mode === 'smart' ? rules.filter(isRecommended) : rules.filter((rule) => bulkSelectableBytes(rule) > 0)
  return setRulesSelected(emptySelection(), rules, wanted.map((rule) => rule.ruleId), true)
}

export interface CleanupSummary {
  entryCount: number
  totalBytes: number
  selectedCount: number
  selectedBytes: number
}

export function cleanupSummary(
  selection: CleanupSelection,
  rules: readonly CleanupCandidate[],
  leftovers: LeftoverSelectionState & { totalBytes: number },
): CleanupSummary {
  const selectable = rules.filter((rule) => rule.selectable)
  const applications = new Set(leftovers.candidates.map((candidate) => candidate.applicationIdentifier))
  const chosen = leftovers.candidates.filter((candidate) => leftovers.selectedIds.includes(candidate.candidateId))
  const chosenApplications = new Set(chosen.map((candidate) => candidate.applicationIdentifier))
  const ruleBytes = rules.map((rule) => selectedBytes(selection, rule))
  return {
    entryCount: selectable.filter((rule) => rule.bytes > 0).length + applications.size,
    totalBytes: sum(selectable.map((rule) => rule.bytes)) + leftovers.totalBytes,
    selectedCount: ruleBytes.filter((bytes) => bytes > 0).length + chosenApplications.size,
    selectedBytes: sum(ruleBytes) + sum(chosen.map((candidate) => candidate.bytes)),
  }
}

// ---- totals ----

/** The totals the scan result states, recomputed from its rules. */
export function withRecomputedTotals(scan: CleanupScanResult): CleanupScanResult {
  const selectable = scan.rules.filter((rule) => rule.selectable)
  return {
    ...scan,
    reclaimableBytes: sum(selectable.map((rule) => rule.bytes)),
    safeBytes: sum(selectable.filter((rule) => rule.risk === 'safe').map((rule) => rule.bytes)),
  }
}

// ---- execution overlay ----

/** The progress bar in percent; never 100 before the run ends. */
export function executionPercent(
  progress: CleanupExecutionProgress | null,
  selectedRuleCount: number,
  fileCountOf: (ruleId: string) => number,
): number {
  if (!progress) return 2
  const total = Math.max(progress.totalRuleCount || selectedRuleCount, 1)
  if (progress.stage === 'validating') return 3 + (Math.min(progress.validatedRuleCount, total) / total) * 22
  if (progress.stage === 'finalizing') return 98
  const completed = Math.min(progress.completedRuleCount, total)
  const fileCount = progress.currentRuleId ? fileCountOf(progress.currentRuleId) : 0
  const fraction = fileCount > 0 ? Math.min(0.95, progress.currentRuleAffectedItemCount / fileCount) : 0
  return progress.validatedRuleCount > 0
    ? 25 + ((completed + fraction) / total) * 70
    : 3 + ((completed + fraction) / total) * 92
}

export type OverlayRuleState = 'pending' | 'active' | 'completed' | 'skipped'

/** What the detail of an overlay row says: a text by key, or the path of the current item. */
export type OverlayDetail =
  | { kind: 'none' }
  | { kind: 'checked' | 'partial' | 'completed'; count: number; bytes: number }
  | { kind: 'skipped' | 'validating' | 'waiting' | 'processing' }
  | { kind: 'path'; path: string }

/** The state and detail of one planned rule in the overlay. */
export function overlayRow(
  ruleId: string,
  progress: CleanupExecutionProgress | null,
): { state: OverlayRuleState; detail: OverlayDetail } {
  const done = progress?.completedRuleResults.find((entry) => entry.ruleId === ruleId)
  if (done) {
    const state = done.status === 'completed' || done.status === 'previewed' ? 'completed' : 'skipped'
    const counts = { count: done.affectedItemCount, bytes: done.releasedBytes }
    if (done.status === 'previewed') return { state, detail: { kind: 'checked', ...counts } }
    if (done.status === 'partial') return { state, detail: { kind: 'partial', ...counts } }
    if (done.status === 'blocked' || done.status === 'failed') return { state, detail: { kind: 'skipped' } }
    return { state, detail: { kind: 'completed', ...counts } }
  }
  if (progress && progress.currentRuleId === ruleId) {
    if (progress.stage === 'validating') return { state: 'active', detail: { kind: 'validating' } }
    if (progress.currentItemPath) return { state: 'active', detail: { kind: 'path', path: progress.currentItemPath } }
    return { state: 'active', detail: { kind: ruleId === PREVIOUS_INSTALLATIONS_RULE ? 'waiting' : 'processing' } }
  }
  return { state: 'pending', detail: { kind: 'none' } }
}

// ---- applications to close ----

export interface CloseEntry {
  id: string
  ruleIds: string[]
  processes: string[]
  icon: string | null
}

const processKey = (name: string) => name.trim().toLowerCase()

/** Each application once, letter case ignored, as first spelled: "Ollama", "ollama" is one application. */
export function distinctApplications(processes: readonly string[]): string[] {
  const seen = new Set<string>()
  return processes.filter((process) => {
    const key = processKey(process)
    if (key === '' || seen.has(key)) return false
    seen.add(key)
    return true
  })
}

/**
 * The selected rules a run leaves alone while their applications run: those the close flow cannot
 * close for them (dedicated cleaners, "special."), each with its applications named once.
 */
export function rulesLeftWhileRunning(
  rules: readonly CleanupCandidate[],
  selectedRuleIds: readonly string[],
): { ruleId: string; applications: string[] }[] {
  return rules
    .filter(
      (rule) =>
        selectedRuleIds.includes(rule.ruleId) &&
        rule.ruleId.startsWith('special.') &&
        rule.requiresAppClose &&
        rule.runningProcesses.length > 0,
    )
    .map((rule) => ({ ruleId: rule.ruleId, applications: distinctApplications(rule.runningProcesses) }))
}

/**
 * A run's answer may say that what it released is partly an estimate: present (true) only then, and
 * absent from answers that do not tell.
 */
export type ReleasedEstimate = { releasedBytesIsEstimate?: boolean }

/** Some of what a run released is an estimate (files the file system stored compressed). */
export function releasedIsEstimate(...results: (object | null)[]): boolean {
  return results.some((result) => (result as ReleasedEstimate | null)?.releasedBytesIsEstimate === true)
}

/** A deep clean-up's totals, as the result dialog and the toast state them. */
export interface CleanupRunTotals {
  expected: number
  released: number
  affected: number
  failed: number
  /** Items left because their application was running, as the plan said they would be. */
  skipped: number
}

/**
 * An action's items that failed and those left because their application was running (skipped,
 * not failed): the run's totals and the action's own row count them alike.
 */
export function actionItemCounts(action: Pick<CleanupActionResult, 'reasonCode' | 'failedItemCount'>): { failed: number; skipped: number } {
  return action.reasonCode === 'runningProcesses'
    ? { failed: 0, skipped: action.failedItemCount }
    : { failed: action.failedItemCount, skipped: 0 }
}

/**
 * The totals of a run (its clean-up and its leftover deletion) counted as the plan counts them: a
 * rule left whole because its application runs was struck out of the plan, so its size is not
 * expected and its items are skipped, not failed; items a partly run rule left for that reason are
 * skipped too.
 */
export function cleanupRunTotals(
  cleanup: Pick<CleanupExecutionResult, 'actions'> | null,
  leftovers: Pick<ApplicationLeftoverExecutionResult, 'expectedBytes' | 'releasedBytes' | 'affectedItemCount' | 'failedItemCount'> | null,
): CleanupRunTotals {
  const totals: CleanupRunTotals = { expected: 0, released: 0, affected: 0, failed: 0, skipped: 0 }
  for (const action of cleanup?.actions ?? []) {
    const leftWhileRunning = action.reasonCode === 'runningProcesses'
    if (!(leftWhileRunning && action.status === 'blocked')) totals.expected += action.bytesExpected
    totals.released += action.releasedBytes
    totals.affected += action.affectedItemCount
    const items = actionItemCounts(action)
    totals.skipped += items.skipped
    totals.failed += items.failed
  }
  if (leftovers) {
    totals.expected += leftovers.expectedBytes
    totals.released += leftovers.releasedBytes
    totals.affected += leftovers.affectedItemCount
    totals.failed += leftovers.failedItemCount
  }
  return totals
}

/** The rules of a run's result that were left because applications were running, each with its applications once. */
export function actionsBlockedByApplications(
  actions: readonly CleanupActionResult[],
): { ruleId: string; applications: string[]; failedItemCount: number }[] {
  return actions
    .filter((action) => action.reasonCode === 'runningProcesses')
    .map((action) => ({
      ruleId: action.ruleId,
      applications: distinctApplications(action.runningProcesses ?? []),
      failedItemCount: action.failedItemCount,
    }))
}

/**
 * One entry per group of selected rules that share a running process: rules that need applications
 * closed and have running ones, dedicated cleaners ("special.") left out.
 */
export function closeEntries(
  rules: readonly CleanupCandidate[],
  selectedRuleIds: readonly string[],
  iconOf: (processName: string) => string | null = () => null,
): CloseEntry[] {
  const blocking = rules.filter(
    (rule) =>
      selectedRuleIds.includes(rule.ruleId) &&
      !rule.ruleId.startsWith('special.') &&
      rule.requiresAppClose &&
      rule.runningProcesses.length > 0,
  )
  const groups: { ruleIds: string[]; processes: string[]; keys: Set<string> }[] = []
  for (const rule of blocking) {
    const keys = new Set(rule.runningProcesses.map(processKey))
    const joined = groups.filter((group) => [...keys].some((key) => group.keys.has(key)))
    const merged = { ruleIds: [] as string[], processes: [] as string[], keys: new Set<string>() }
    for (const group of [...joined, { ruleIds: [rule.ruleId], processes: rule.runningProcesses, keys }]) {
      merged.ruleIds.push(...group.ruleIds)
      for (const process of group.processes) {
        if (merged.keys.has(processKey(process))) continue
        merged.keys.add(processKey(process))
        merged.processes.push(process)
      }
    }
    for (const group of joined) groups.splice(groups.indexOf(group), 1)
    groups.push(merged)
  }
  return groups.map((group) => {
    const ruleIds = [...group.ruleIds].sort()
    const icon = group.processes.map(iconOf).find((entry) => entry !== null) ?? null
    return { id: ruleIds.join(':'), ruleIds, processes: group.processes, icon }
  })
}

/** The entries still blocked after a close result, each with only its processes still running. */
export function entriesLeftAfterClose(entries: readonly CloseEntry[], result: ApplicationCloseResult): CloseEntry[] {
  const left = result.targets.filter((target) => target.status === 'failed' || target.remainingProcesses.length > 0)
  return entries.flatMap((entry) => {
    const targets = left.filter((target) => entry.ruleIds.includes(target.targetId))
    if (targets.length === 0) return []
    const remaining = new Set(targets.flatMap((target) => target.remainingProcesses).map(processKey))
    const processes = entry.processes.filter((process) => remaining.has(processKey(process)))
    return [{ ...entry, ruleIds: targets.map((target) => target.targetId), processes: processes.length > 0 ? processes : entry.processes }]
  })
}

// ---- applying a run to the shown scan ----

const isCompleted = (actions: readonly CleanupActionResult[]) =>
  actions.length > 0 && actions.every((action) => action.status === 'completed')
const hasVerifiedEffect = (actions: readonly CleanupActionResult[]) =>
  actions.some((action) => action.affectedItemCount > 0 || action.releasedBytes > 0)

function cleanRule(rule: CleanupCandidate): CleanupCandidate {
  return { ...rule, bytes: 0, fileCount: 0, sources: [], sourceCount: 0, sourcesTruncated: false, selectable: false, status: 'clean' }
}

/**
 * The scan and the selection after a (real) run: cleaned rules become clean or keep what was not
 * cleaned, rules that did part of their work shrink; completed rules leave the selection.
 */
export function applyExecutionResult(
  scan: CleanupScanResult,
  selection: CleanupSelection,
  result: CleanupExecutionResult,
): { scan: CleanupScanResult; selection: CleanupSelection; changed: boolean } {
  if (result.dryRun) return { scan, selection, changed: false }
  let changed = false
  const leaving = new Set<string>()
  const rules = scan.rules.map((rule) => {
    const actions = result.actions.filter((action) => action.ruleId === rule.ruleId)
    if (actions.length === 0) return rule
    const narrowed = sourceSelectionOf(selection, rule.ruleId)
    if (isCompleted(actions)) {
      changed = true
      leaving.add(rule.ruleId)
      if (!narrowed) return cleanRule(rule)
      const kept = rule.sources.filter((source) =>
        narrowed.mode === 'include' ? !narrowed.paths.includes(source.path) : narrowed.paths.includes(source.path),
      )
      if (kept.length === 0) return cleanRule(rule)
      return {
        ...rule,
        sources: kept,
        sourceCount: kept.length,
        sourcesTruncated: false,
        bytes: sum(kept.map((source) => source.bytes)),
        fileCount: sum(kept.map((source) => source.fileCount)),
        selectable: true,
        status: rule.requiresAppClose ? 'requiresClose' : 'found',
      }
    }
    if (!hasVerifiedEffect(actions)) return rule
    changed = true
    if (narrowed) leaving.add(rule.ruleId)
    const bytes = Math.max(0, rule.bytes - sum(actions.map((action) => action.releasedBytes)))
    const fileCount = Math.max(0, rule.fileCount - sum(actions.map((action) => action.affectedItemCount)))
    if (bytes === 0 && fileCount === 0) return cleanRule(rule)
    return { ...rule, bytes, fileCount, sources: [], sourcesTruncated: true }
  })
  if (!changed) return { scan, selection, changed }
  return { scan: withRecomputedTotals({ ...scan, rules }), selection: withoutRules(selection, leaving), changed }
}
