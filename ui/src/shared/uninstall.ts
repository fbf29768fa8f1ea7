// The uninstall screen's pure rules: status filters, search, sorting, the selection of applications
// and their components, and how an execution result changes the shown catalogue.
import type {
  ApplicationUninstallBatchResult,
  ApplicationUninstallBatchSelection,
  ApplicationUninstallCandidate,
  ApplicationUninstallCatalog,
  ApplicationUninstallProgress,
  UninstallCapability,
  UninstallCompletedStatus,
} from '@/services/applications'
import type { ApplicationCloseResult } from '@/services/cleanup'
import type { PlatformKind } from './platform'

export type UninstallStatusFilter = 'all' | 'ready' | 'requiresElevation' | 'running' | 'unavailable'
export type UninstallSortKey = 'name' | 'status' | 'size' | 'date'
export type SortDirection = 'ascending' | 'descending'

export interface UninstallSort {
  key: UninstallSortKey
  direction: SortDirection
}

/** Windows shows no separate "requires elevation" filter: such applications are ready there. */
export function statusFiltersFor(platform: PlatformKind): UninstallStatusFilter[] {
  return platform === 'windows' ? ['all', 'ready', 'running', 'unavailable'] : ['all', 'ready', 'requiresElevation', 'running', 'unavailable']
}

/** Whether the catalogue's session can get administrator rights (a catalogue that does not say can). */
export const elevationAvailableIn = (catalog: Pick<ApplicationUninstallCatalog, 'elevationAvailable'> | null | undefined) =>
  catalog?.elevationAvailable !== false

/** An application that needs administrator rights where no elevation prompt can appear: shown, never selectable. */
export const elevationBlocked = (candidate: Pick<ApplicationUninstallCandidate, 'capability'>, elevationAvailable = true) =>
  candidate.capability === 'requiresElevation' && !elevationAvailable

export const isReady = (candidate: Pick<ApplicationUninstallCandidate, 'capability'>, elevationAvailable = true) =>
  candidate.capability === 'ready' || (candidate.capability === 'requiresElevation' && elevationAvailable)
export const isRunning = (candidate: Pick<ApplicationUninstallCandidate, 'capability'>) => candidate.capability === 'applicationRunning'
export const isSelectable = (candidate: Pick<ApplicationUninstallCandidate, 'capability'>, elevationAvailable = true) =>
  isReady(candidate, elevationAvailable) || isRunning(candidate)

/**
 * The list's summary: the catalogue's own ready count, and its blocked applications split into those
 * that only need closing (running) and those that cannot be uninstalled from here (unavailable), as
 * the status filters divide them. Where no elevation prompt can appear, applications that need
 * administrator rights count as unavailable.
 */
export function uninstallCounts(catalog: ApplicationUninstallCatalog): { ready: number; running: number; unavailable: number } {
  let running = 0
  let blocked = 0
  const elevationAvailable = elevationAvailableIn(catalog)
  for (const candidate of catalog.candidates) {
    if (isRunning(candidate)) running += 1
    else if (elevationBlocked(candidate, elevationAvailable)) blocked += 1
  }
  return {
    ready: Math.max(0, catalog.readyCount - blocked),
    running,
    unavailable: Math.max(0, catalog.blockedCount - running) + blocked,
  }
}

export function matchesStatus(candidate: ApplicationUninstallCandidate, filter: UninstallStatusFilter, elevationAvailable = true): boolean {
  switch (filter) {
    case 'all':
      return true
    case 'ready':
      return isReady(candidate, elevationAvailable)
    case 'requiresElevation':
      return candidate.capability === 'requiresElevation'
    case 'running':
      return isRunning(candidate)
    case 'unavailable':
      return !isSelectable(candidate, elevationAvailable)
  }
}

/** Where the reason for an application that cannot be uninstalled here is written; null for one that can. */
export function unavailableReasonKey(
  candidate: Pick<ApplicationUninstallCandidate, 'capability' | 'recordState'>,
  elevationAvailable = true,
): string | null {
  if (elevationBlocked(candidate, elevationAvailable)) return 'applicationUninstall.why.elevationUnavailable'
  if (candidate.capability === 'protectedApplication') return 'applicationUninstall.why.protected'
  if (candidate.capability !== 'viewOnly') return null
  if (candidate.recordState === 'orphanedRegistration') return 'applicationUninstall.why.orphaned'
  if (candidate.recordState === 'unreadableRegistration') return 'applicationUninstall.why.unreadable'
  return 'applicationUninstall.why.noUninstaller'
}

/** The status label's key: the capability, or "not available" for one that needs rights this session cannot get. */
export const capabilityLabelKey = (candidate: Pick<ApplicationUninstallCandidate, 'capability'>, elevationAvailable = true) =>
  elevationBlocked(candidate, elevationAvailable) ? 'applicationUninstall.capability.elevationUnavailable' : `applicationUninstall.capability.${candidate.capability}`

export function matchesSearch(candidate: ApplicationUninstallCandidate, search: string): boolean {
  const needle = search.trim().toLocaleLowerCase()
  if (!needle) return true
  return [candidate.name, candidate.publisher ?? '', candidate.primaryIdentifier].some((text) =>
    text.toLocaleLowerCase().includes(needle),
  )
}

const STATUS_ORDER: readonly UninstallCapability[] = ['ready', 'requiresElevation', 'applicationRunning', 'viewOnly', 'protectedApplication']

/** A new key starts ascending for the name, descending for the others; the same key again flips it. */
export function nextSort(current: UninstallSort, key: UninstallSortKey): UninstallSort {
  if (current.key === key) return { key, direction: current.direction === 'ascending' ? 'descending' : 'ascending' }
  return { key, direction: key === 'name' ? 'ascending' : 'descending' }
}

/** Install time for registry applications, the last use for others; null when unknown. */
export function candidateDate(candidate: ApplicationUninstallCandidate): number | null {
  const value = candidate.platform === 'windowsRegistry' ? candidate.installedAtMs : candidate.lastUsedAtMs
  return typeof value === 'number' ? value : null
}

const collators = new Map<string, Intl.Collator>()

/** Names in natural order, ignoring case and accents. */
function nameCollator(locale: string): Intl.Collator {
  let collator = collators.get(locale)
  if (!collator) {
    collator = new Intl.Collator(locale, { numeric: true, sensitivity: 'base' })
    collators.set(locale, collator)
  }
  return collator
}

/**
 * Each application's place in name order among `all` (equal names share a place), kept per list and
 * language: the list is replaced whole, never changed in place, so every later sort of it compares
 * two numbers instead of two names.
 */
const nameRanks = new WeakMap<readonly ApplicationUninstallCandidate[], Map<string, Map<ApplicationUninstallCandidate, number>>>()

function nameRanksOf(all: readonly ApplicationUninstallCandidate[], locale: string): Map<ApplicationUninstallCandidate, number> {
  let byLocale = nameRanks.get(all)
  if (!byLocale) {
    byLocale = new Map()
    nameRanks.set(all, byLocale)
  }
  let ranks = byLocale.get(locale)
  if (!ranks) {
    const collator = nameCollator(locale)
    const ordered = [...all].sort((a, b) => collator.compare(a.name, b.name))
    ranks = new Map()
    ordered.forEach((candidate, index) => {
      const previous = ordered[index - 1]
      ranks!.set(candidate, previous && collator.compare(previous.name, candidate.name) === 0 ? ranks!.get(previous)! : index)
    })
    byLocale.set(locale, ranks)
  }
  return ranks
}

/**
 * Sorted copy: names in natural order ignoring case and accents; a size of 0 and a missing date come
 * last in either direction; ties by name. `all` is the whole list the candidates come from, whose
 * name order is kept for the next sort.
 */
export function sortCandidates(
  candidates: readonly ApplicationUninstallCandidate[],
  sort: UninstallSort,
  locale: string,
  all: readonly ApplicationUninstallCandidate[] = candidates,
): ApplicationUninstallCandidate[] {
  const ranks = nameRanksOf(all, locale)
  const byName = (a: ApplicationUninstallCandidate, b: ApplicationUninstallCandidate) => ranks.get(a)! - ranks.get(b)!
  const sign = sort.direction === 'ascending' ? 1 : -1
  const primary = (a: ApplicationUninstallCandidate, b: ApplicationUninstallCandidate): number => {
    switch (sort.key) {
      case 'name':
        return sign * byName(a, b)
      case 'status':
        return sign * (STATUS_ORDER.indexOf(a.capability) - STATUS_ORDER.indexOf(b.capability))
      case 'size':
        if ((a.totalBytes === 0) !== (b.totalBytes === 0)) return a.totalBytes === 0 ? 1 : -1
        return sign * (a.totalBytes - b.totalBytes)
      case 'date': {
        const left = candidateDate(a)
        const right = candidateDate(b)
        if ((left === null) !== (right === null)) return left === null ? 1 : -1
        return left === null || right === null ? 0 : sign * (left - right)
      }
    }
  }
  return [...candidates].sort((a, b) => primary(a, b) || byName(a, b))
}

export function visibleCandidates(
  catalog: ApplicationUninstallCatalog | null,
  filter: UninstallStatusFilter,
  search: string,
  sort: UninstallSort,
  locale: string,
): ApplicationUninstallCandidate[] {
  const elevationAvailable = elevationAvailableIn(catalog)
  const shown = (catalog?.candidates ?? []).filter(
    (candidate) => matchesStatus(candidate, filter, elevationAvailable) && matchesSearch(candidate, search),
  )
  return sortCandidates(shown, sort, locale, catalog?.candidates ?? shown)
}

/**
 * Entries about applications (a plan's, a result's) in the order the list shows those applications
 * with its sort; entries of applications the catalogue does not hold come last, as they came.
 */
export function inListOrder<T>(
  entries: readonly T[],
  applicationIdOf: (entry: T) => string,
  catalog: ApplicationUninstallCatalog | null,
  sort: UninstallSort,
  locale: string,
): T[] {
  const all = catalog?.candidates ?? []
  const place = new Map(sortCandidates(all, sort, locale, all).map((candidate, index) => [candidate.applicationId, index]))
  const at = (entry: T) => place.get(applicationIdOf(entry)) ?? Number.MAX_SAFE_INTEGER
  return [...entries].sort((a, b) => at(a) - at(b))
}

// ---- selection ----

/** The selected applications, each with its selected component ids, in selection order. */
export type UninstallSelection = ApplicationUninstallBatchSelection[]

export const defaultComponentIds = (candidate: ApplicationUninstallCandidate) =>
  candidate.components.filter((component) => component.defaultSelected).map((component) => component.componentId)

const requiredComponentIds = (candidate: ApplicationUninstallCandidate) =>
  candidate.components.filter((component) => component.risk === 'required').map((component) => component.componentId)

export const selectionOf = (selection: UninstallSelection, applicationId: string) =>
  selection.find((entry) => entry.applicationId === applicationId)

/** The selected applications' ids, for lookups that must not walk the selection for every row. */
export const selectedIdsOf = (selection: UninstallSelection): Set<string> => new Set(selection.map((entry) => entry.applicationId))

/** The catalogue's candidates by id. */
export const candidatesById = (catalog: ApplicationUninstallCatalog | null): Map<string, ApplicationUninstallCandidate> =>
  new Map((catalog?.candidates ?? []).map((candidate) => [candidate.applicationId, candidate]))

/** Selecting takes the default components (an application without any stays unselected); deselecting drops it. */
export function setApplicationSelected(
  selection: UninstallSelection,
  candidate: ApplicationUninstallCandidate,
  selected: boolean,
  elevationAvailable = true,
): UninstallSelection {
  const rest = selection.filter((entry) => entry.applicationId !== candidate.applicationId)
  if (!selected) return rest
  if (rest.length !== selection.length) return selection
  const componentIds = defaultComponentIds(candidate)
  if (!isSelectable(candidate, elevationAvailable) || componentIds.length === 0 || selectionFull(selection)) return selection
  return [...selection, { applicationId: candidate.applicationId, componentIds }]
}

/**
 * Toggles one component; a required one is locked. An unselected application becomes selected with
 * its required components and this one; an application left without components leaves the selection.
 */
export function toggleComponent(
  selection: UninstallSelection,
  candidate: ApplicationUninstallCandidate,
  componentId: string,
  elevationAvailable = true,
): UninstallSelection {
  const component = candidate.components.find((entry) => entry.componentId === componentId)
  if (!component || component.risk === 'required' || !isSelectable(candidate, elevationAvailable)) return selection
  const current = selectionOf(selection, candidate.applicationId)
  const rest = selection.filter((entry) => entry.applicationId !== candidate.applicationId)
  if (!current) {
    if (selectionFull(selection)) return selection
    return [...rest, { applicationId: candidate.applicationId, componentIds: [...requiredComponentIds(candidate), componentId] }]
  }
  const componentIds = current.componentIds.includes(componentId)
    ? current.componentIds.filter((id) => id !== componentId)
    : [...current.componentIds, componentId]
  if (componentIds.length === 0) return rest
  return selection.map((entry) => (entry === current ? { ...entry, componentIds } : entry))
}

/** The most applications one uninstall batch takes; the back end refuses a larger one. */
export const MAX_UNINSTALL_BATCH = 128

/** Whether the selection holds as many applications as one batch takes. */
export const selectionFull = (selection: UninstallSelection) => selection.length >= MAX_UNINSTALL_BATCH

/**
 * An application left out because the batch is full: it is not selected, so neither its box nor its
 * components can take it in until one selected application leaves.
 */
export const heldOutOfFullBatch = (selection: UninstallSelection, applicationId: string) =>
  selectionFull(selection) && !selection.some((entry) => entry.applicationId === applicationId)

/** The shown applications "Select all" would add: selectable, with default components, not selected yet. */
function addable(selection: UninstallSelection, shown: readonly ApplicationUninstallCandidate[], elevationAvailable: boolean) {
  const selected = selectedIdsOf(selection)
  return shown.filter((candidate) => {
    if (selected.has(candidate.applicationId) || !isSelectable(candidate, elevationAvailable)) return false
    selected.add(candidate.applicationId)
    return candidate.components.some((component) => component.defaultSelected)
  })
}

/** Whether "Select all" would leave shown selectable applications out because the batch is full. */
export function selectAllLimited(selection: UninstallSelection, shown: readonly ApplicationUninstallCandidate[], elevationAvailable = true): boolean {
  return selection.length + addable(selection, shown, elevationAvailable).length > MAX_UNINSTALL_BATCH
}

/** Adds every shown selectable application that has default components (selected ones keep theirs). */
export function selectAll(selection: UninstallSelection, shown: readonly ApplicationUninstallCandidate[], elevationAvailable = true): UninstallSelection {
  const added = addable(selection, shown, elevationAvailable).slice(0, Math.max(0, MAX_UNINSTALL_BATCH - selection.length))
  if (added.length === 0) return selection
  return [...selection, ...added.map((candidate) => ({ applicationId: candidate.applicationId, componentIds: defaultComponentIds(candidate) }))]
}

/** Whether "Select all" would add anything: a shown selectable application with default components not selected yet. */
export function canSelectMore(selection: UninstallSelection, shown: readonly ApplicationUninstallCandidate[], elevationAvailable = true): boolean {
  return !selectionFull(selection) && addable(selection, shown, elevationAvailable).length > 0
}

/** The selection against a new catalogue: gone or unselectable applications and gone components drop out. */
export function selectionWithin(selection: UninstallSelection, catalog: ApplicationUninstallCatalog): UninstallSelection {
  const byId = candidatesById(catalog)
  const elevationAvailable = elevationAvailableIn(catalog)
  return selection.flatMap((entry) => {
    const candidate = byId.get(entry.applicationId)
    if (!candidate || !isSelectable(candidate, elevationAvailable)) return []
    const present = new Set(candidate.components.map((component) => component.componentId))
    const componentIds = entry.componentIds.filter((id) => present.has(id))
    return componentIds.length > 0 ? [{ applicationId: entry.applicationId, componentIds }] : []
  })
}

function selectedComponents(selection: UninstallSelection, catalog: ApplicationUninstallCatalog | null) {
  const byId = candidatesById(catalog)
  return selection.flatMap((entry) => {
    const chosen = new Set(entry.componentIds)
    return byId.get(entry.applicationId)?.components.filter((component) => chosen.has(component.componentId)) ?? []
  })
}

export const selectedBytes = (selection: UninstallSelection, catalog: ApplicationUninstallCatalog | null) =>
  selectedComponents(selection, catalog).reduce((total, component) => total + component.bytes, 0)

/** The selection removes user data: the user is told before preparing. */
export const selectionHasUserData = (selection: UninstallSelection, catalog: ApplicationUninstallCatalog | null) =>
  selectedComponents(selection, catalog).some((component) => component.risk === 'userData')

// ---- after an execution ----

export function completedStatus(result: ApplicationUninstallBatchResult['results'][number]): UninstallCompletedStatus {
  if (result.actions.some((action) => action.status === 'cancelled')) return 'cancelled'
  if (result.failedItemCount > 0) return 'failed'
  return 'completed'
}

/** The overlay's last progress, built from the result. */
export function finalProgress(result: ApplicationUninstallBatchResult, elapsedMs: number): ApplicationUninstallProgress {
  return {
    stage: 'finalizing',
    currentApplicationId: null,
    completedApplications: result.results.map((entry) => ({
      applicationId: entry.applicationId,
      status: completedStatus(entry),
      releasedBytes: entry.releasedBytes,
    })),
    completedApplicationCount: result.results.length,
    totalApplicationCount: result.selectedApplicationCount,
    affectedApplicationCount: result.affectedApplicationCount,
    failedApplicationCount: result.failedApplicationCount,
    releasedBytes: result.releasedBytes,
    elapsedMs,
  }
}

/** Applications whose executable or native uninstaller completed, by id. */
export function uninstalledApplicationIds(result: ApplicationUninstallBatchResult): Set<string> {
  return new Set(
    result.results
      .filter((entry) =>
        entry.actions.some(
          (action) => action.status === 'completed' && (action.kind === 'applicationBinary' || action.kind === 'nativeInstaller'),
        ),
      )
      .map((entry) => entry.applicationId),
  )
}

/**
 * The catalogue without the uninstalled applications, its counts recomputed as a scan counts them:
 * "ready" and "requiresElevation" are ready, the rest blocked.
 */
export function catalogAfterExecution(catalog: ApplicationUninstallCatalog, result: ApplicationUninstallBatchResult): ApplicationUninstallCatalog {
  const removed = uninstalledApplicationIds(result)
  const candidates = catalog.candidates.filter((candidate) => !removed.has(candidate.applicationId))
  const readyCount = candidates.filter((candidate) => isReady(candidate)).length
  return { ...catalog, candidates, readyCount, blockedCount: candidates.length - readyCount }
}

export const hasCancelledApplications = (result: ApplicationUninstallBatchResult) =>
  result.results.some((entry) => completedStatus(entry) === 'cancelled')

/** How many applications of a finished batch completed, failed and were cancelled; each counted once. */
export function executionCounts(result: ApplicationUninstallBatchResult): Record<UninstallCompletedStatus, number> {
  const counts: Record<UninstallCompletedStatus, number> = { completed: 0, failed: 0, cancelled: 0 }
  for (const entry of result.results) counts[completedStatus(entry)] += 1
  return counts
}

/**
 * The finished dialog's summary: how many of the batch were uninstalled, then the failed and the
 * cancelled ones when there are any, as the title and the toast count them.
 */
export function finishedCountParts(
  counts: Record<UninstallCompletedStatus, number>,
  total: number,
  text: { uninstalled: (count: number, total: number) => string; failed: (count: number) => string; cancelled: (count: number) => string },
): string[] {
  const parts = [text.uninstalled(counts.completed, Math.max(total, counts.completed + counts.failed + counts.cancelled))]
  if (counts.failed > 0) parts.push(text.failed(counts.failed))
  if (counts.cancelled > 0) parts.push(text.cancelled(counts.cancelled))
  return parts
}

/** The finished dialog's title by what happened: cancelled, else finished with problems, else finished. */
export function executionTitleKey(counts: Record<UninstallCompletedStatus, number>): string {
  if (counts.cancelled > 0) return 'applicationUninstall.progress.cancelledTitle'
  if (counts.failed > 0) return 'applicationUninstall.progress.failedTitle'
  return 'applicationUninstall.progress.finishedTitle'
}

// ---- why an application was not uninstalled ----

/** An uninstall action as a batch result and a history record carry it. */
export interface UninstallActionOutcome {
  status: string
  reason?: string | null
  nativeOutcome?: string | null
  nativeCode?: number | null
  releasedBytes: number
}

/** A translation key and its values. */
export interface UninstallExplanation {
  key: string
  values: Record<string, number>
  /** The system's reason, translated and put in the text's {reason}. */
  reason?: { key: string; values: Record<string, number> }
}

/** The system errors whose own text the screens tell; any other is told by its code. */
const SYSTEM_REASON_CODES = new Set([2, 3, 5, 31, 193, 740, 1155, 1260])

/** The system's reason for an error code: its text where known, else the code. */
export function systemReason(code: number): { key: string; values: Record<string, number> } {
  return SYSTEM_REASON_CODES.has(code)
    ? { key: `applicationUninstall.systemReasons.code${code}`, values: {} }
    : { key: 'applicationUninstall.systemReasons.other', values: { code } }
}

/** An explanation as text: its system reason translated first, then put in its place. */
export function explanationText(
  explanation: UninstallExplanation,
  translate: (key: string, values: Record<string, number | string>) => string,
): string {
  if (!explanation.reason) return translate(explanation.key, explanation.values)
  return translate(explanation.key, { ...explanation.values, reason: translate(explanation.reason.key, explanation.reason.values) })
}

/** An application's status from its actions: a cancelled one, else a failed one, else completed. */
export function actionsStatus(actions: readonly UninstallActionOutcome[]): UninstallCompletedStatus {
  if (actions.some((action) => action.status === 'cancelled')) return 'cancelled'
  if (actions.some((action) => action.status === 'failed')) return 'failed'
  return 'completed'
}

/**
 * Why an application was not uninstalled: the native uninstaller's own answer (with its code) when
 * it failed, or that it could not be started (with the system's reason), else the failure's reason,
 * else a cancellation's native answer (a declined prompt) or reason; null when there is nothing to
 * tell.
 */
export function uninstallExplanation(actions: readonly UninstallActionOutcome[]): UninstallExplanation | null {
  const action =
    actions.find((each) => each.status === 'failed') ?? actions.find((each) => each.status === 'cancelled' && (each.reason || each.nativeOutcome))
  if (!action) return null
  if (action.nativeOutcome === 'nativeFailure' && typeof action.nativeCode === 'number')
    return { key: 'applicationUninstall.native.nativeFailure', values: { code: action.nativeCode } }
  if (action.nativeOutcome === 'notStarted')
    return typeof action.nativeCode === 'number'
      ? { key: 'applicationUninstall.native.notStarted', values: {}, reason: systemReason(action.nativeCode) }
      : { key: 'applicationUninstall.native.notStartedWithoutReason', values: {} }
  if (action.nativeOutcome && action.nativeOutcome !== 'nativeFailure') return { key: `applicationUninstall.native.${action.nativeOutcome}`, values: {} }
  if (action.reason) return { key: `applicationUninstall.reasons.${action.reason}`, values: {} }
  return null
}

/** What the actions removed: only completed actions release bytes. */
export const releasedBytesOf = (actions: readonly UninstallActionOutcome[]) => actions.reduce((total, action) => total + action.releasedBytes, 0)

/** The toast's sentence parts after a batch that was not cancelled: removed (with size), failed applications, restart. */
export function uninstallResultParts(
  result: ApplicationUninstallBatchResult,
  text: {
    removed: (count: number, size: string) => string
    failed: (count: number) => string
    restart: () => string
    size: (bytes: number, estimate: boolean) => string
  },
): string[] {
  const parts = [text.removed(result.affectedApplicationCount, text.size(result.releasedBytes, result.releasedBytesIsEstimate))]
  if (result.failedApplicationCount > 0) parts.push(text.failed(result.failedApplicationCount))
  if (result.restartRequired) parts.push(text.restart())
  return parts
}

/** The parts of a sentence, as the screens join them. */
export const joinParts = (parts: readonly string[]) => parts.join(' · ')

// ---- closing running applications ----

/** The ids of the selected applications that run now: they go through the close flow before preparing. */
export function runningSelectedIds(selection: UninstallSelection, catalog: ApplicationUninstallCatalog | null): string[] {
  const byId = candidatesById(catalog)
  return selection
    .map((entry) => byId.get(entry.applicationId))
    .filter((candidate): candidate is ApplicationUninstallCandidate => candidate !== undefined && isRunning(candidate))
    .map((candidate) => candidate.applicationId)
}

/** The applications a close left running: failed targets and those with processes remaining. */
export function stillRunningAfterClose(applicationIds: readonly string[], result: ApplicationCloseResult): string[] {
  const left = new Set(
    result.targets.filter((target) => target.status === 'failed' || target.remainingProcesses.length > 0).map((target) => target.targetId),
  )
  return applicationIds.filter((id) => left.has(id))
}
