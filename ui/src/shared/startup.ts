// The startup screen's rules that need no store: which items the screen can act on (and which of
// them need administrator rights this session cannot get), the groups it shows and their state, the
// subtitle and start timing of a group, the state a switch shows, the masking of sensitive command
// line arguments, and the merging of queued changes into batches.
import type {
  StartupCatalogSnapshot,
  StartupChangePlan,
  StartupDesiredState,
  StartupGroup,
  StartupItem,
  StartupTarget,
  StartupTrigger,
} from '@/services/startup'

/** Rows drawn at first, and added on each request for more. */
export const STARTUP_PAGE_SIZE = 120
/** The most item ids one change batch carries. */
export const STARTUP_BATCH_LIMIT = 256
/** Changes queued within this time of the first one are sent together. */
export const STARTUP_DISPATCH_DELAY_MS = 350
/** How long a copy button shows that it copied. */
export const STARTUP_COPIED_MS = 1000
/** What a masked value shows. */
export const MASK = '••••'

export type StartupFilter = 'all' | 'enabled' | 'disabled'
export const STARTUP_FILTERS: readonly StartupFilter[] = ['all', 'enabled', 'disabled']
export type StartupGroupState = 'enabled' | 'disabled' | 'mixed' | 'unknown'
export type StartupTiming = 'boot' | 'userLogon' | 'background' | 'automatic'

const switchable = (item: StartupItem) => item.configuredState === 'enabled' || item.configuredState === 'disabled'

/** The item can be switched on or off here. */
export function isControllable(item: StartupItem): boolean {
  return (item.controlCapability === 'toggleable' || item.controlCapability === 'elevationRequired') && switchable(item)
}

/** The item is an entry whose program is gone: it can be removed. */
export function isRemovable(item: StartupItem): boolean {
  return item.removableOrphan
}

/**
 * Whether the change the screen offers for the item goes through the elevated helper: switching an
 * item that needs elevation, or removing an entry of all users or of the machine.
 */
export function needsAdministrator(item: StartupItem): boolean {
  return (
    item.controlCapability === 'elevationRequired' ||
    (isRemovable(item) && (item.scope === 'allUsers' || item.scope === 'machine'))
  )
}

/** The item needs administrator rights and the scan found that this session cannot get them. */
export function elevationBlocked(item: StartupItem, elevationAvailable: boolean): boolean {
  return !elevationAvailable && needsAdministrator(item)
}

/** The item can be switched on or off in this session. */
export function canSwitch(item: StartupItem, elevationAvailable: boolean): boolean {
  return isControllable(item) && !elevationBlocked(item, elevationAvailable)
}

/** The orphaned entry can be removed in this session. */
export function canRemove(item: StartupItem, elevationAvailable: boolean): boolean {
  return isRemovable(item) && !elevationBlocked(item, elevationAvailable)
}

/** A packaged application's background task with a present target and a known state. */
export function isPackagedTask(item: StartupItem): boolean {
  return (
    item.sourceKind === 'backgroundTask' &&
    item.target.kind === 'application' &&
    !item.diagnostics.includes('missingTarget') &&
    switchable(item)
  )
}

/** The item is listed on the screen. */
export function isListedItem(item: StartupItem): boolean {
  return isControllable(item) || isRemovable(item) || isPackagedTask(item)
}

/** The state of a group from its listed items: one state for all, mixed, or unknown when any has another. */
export function groupState(items: readonly StartupItem[]): StartupGroupState {
  if (items.length === 0 || items.some((item) => !switchable(item))) return 'unknown'
  if (items.every((item) => item.configuredState === 'enabled')) return 'enabled'
  if (items.every((item) => item.configuredState === 'disabled')) return 'disabled'
  return 'mixed'
}

/** A store's publisher identifier (ten upper-case letters or digits) is no name to show. */
const PUBLISHER_CODE = /^[A-Z0-9]{10}$/

/** The line under a group's name: its summary, else its publisher unless that is a publisher code. */
export function groupSubtitle(group: Pick<StartupGroup, 'summary' | 'publisher'>): string {
  const summary = group.summary?.trim()
  if (summary) return summary
  const publisher = group.publisher?.trim()
  return publisher && !PUBLISHER_CODE.test(publisher) ? publisher : ''
}

const TIMING_BY_TRIGGER: Partial<Record<StartupTrigger, StartupTiming>> = {
  boot: 'boot',
  userLogon: 'userLogon',
  keepAlive: 'background',
}

/** When the entries start, by the first trigger that names a moment. */
export function startTiming(triggers: readonly StartupTrigger[]): StartupTiming {
  for (const trigger of triggers) {
    const timing = TIMING_BY_TRIGGER[trigger]
    if (timing) return timing
  }
  return 'automatic'
}

/** The triggers in the order the back end lists a group's. */
const TRIGGER_ORDER: readonly StartupTrigger[] = [
  'boot',
  'userLogon',
  'scheduled',
  'event',
  'keepAlive',
  'shellLoad',
  'applicationLaunch',
  'unknown',
]

/** The triggers of the given items, each once, in the back end's order. */
export function itemTriggers(items: readonly StartupItem[]): StartupTrigger[] {
  const present = new Set(items.flatMap((item) => item.triggers))
  return TRIGGER_ORDER.filter((trigger) => present.has(trigger))
}

export interface StartupRow {
  group: StartupGroup
  items: StartupItem[]
  state: StartupGroupState
  subtitle: string
  timing: StartupTiming
}

/**
 * The groups the screen shows (not system items, with at least one listed item) with their listed
 * items. What a row says of its items (state, timing) comes from the listed items only: a group's
 * hidden members (a view-only service, say) do not speak for what the row switches.
 */
export function startupRows(catalog: StartupCatalogSnapshot | null): StartupRow[] {
  if (!catalog) return []
  const byId = new Map(catalog.artifacts.map((item) => [item.itemId, item]))
  const rows: StartupRow[] = []
  for (const group of catalog.groups) {
    if (group.systemItem) continue
    const items = group.itemIds.map((id) => byId.get(id)).filter((item): item is StartupItem => !!item && isListedItem(item))
    if (items.length === 0) continue
    rows.push({ group, items, state: groupState(items), subtitle: groupSubtitle(group), timing: startTiming(itemTriggers(items)) })
  }
  return rows
}

/**
 * The configured state each item shows while changes wait or run: the state asked for, until the
 * change is answered; then the item's own state again, whether the change was made or not.
 */
export function shownItemState(item: StartupItem, pending: ReadonlyMap<string, StartupDesiredState>): StartupItem['configuredState'] {
  const asked = pending.get(item.itemId)
  return asked === 'enabled' || asked === 'disabled' ? asked : item.configuredState
}

/** Whether a row's switch shows on: its items, as shown, are all on or some on and some off. */
export function switchOn(items: readonly StartupItem[], pending: ReadonlyMap<string, StartupDesiredState>): boolean {
  const state = groupState(items.map((item) => ({ ...item, configuredState: shownItemState(item, pending) })))
  return state === 'enabled' || state === 'mixed'
}

/** Whether a row is in a filter: "enabled" and "disabled" take a program with any item in that state. */
export function rowInFilter(row: StartupRow, filter: StartupFilter): boolean {
  return filter === 'all' || row.items.some((item) => item.configuredState === filter)
}

/**
 * The programs in each filter, as both the filters and the summary sentence count them: one unit
 * (programs), so a program with items on and off counts in both.
 */
export function filterCounts(rows: readonly StartupRow[]): Record<StartupFilter, number> {
  return Object.fromEntries(STARTUP_FILTERS.map((filter) => [filter, rows.filter((row) => rowInFilter(row, filter)).length])) as Record<
    StartupFilter,
    number
  >
}

/** The rows that pass the filter and the search, sorted by name in the locale's collation. */
export function visibleRows(rows: readonly StartupRow[], filter: StartupFilter, search: string, locale: string): StartupRow[] {
  const needle = search.trim().toLocaleLowerCase(locale)
  const matchesSearch = (row: StartupRow) =>
    !needle ||
    [
      row.group.name,
      row.group.publisher,
      row.group.summary,
      ...row.items.flatMap((item) => [item.displayName, item.target.executableName]),
    ].some((text) => !!text && text.toLocaleLowerCase(locale).includes(needle))
  const collator = new Intl.Collator(locale, { sensitivity: 'base', numeric: true })
  return rows.filter((row) => rowInFilter(row, filter) && matchesSearch(row)).sort((a, b) => collator.compare(a.group.name, b.group.name))
}

const SENSITIVE = /password|passwd|pass|token|secret|api-key|api_key|apikey|access-key|access_key|accesskey|credential|auth/i
const URL_USER_INFO = /^([a-z][a-z0-9+.-]*:\/\/)[^/?#@\s]+@/i

/** The arguments as shown: secrets after sensitive keys and flags, and URL user information, hidden. */
export function maskArguments(args: readonly string[]): string[] {
  let maskNext = false
  return args.map((argument) => {
    if (maskNext) {
      maskNext = false
      return MASK
    }
    if (URL_USER_INFO.test(argument)) return argument.replace(URL_USER_INFO, `$1${MASK}@`)
    const equals = argument.indexOf('=')
    if (equals > 0 && SENSITIVE.test(argument.slice(0, equals))) return `${argument.slice(0, equals)}=${MASK}`
    if (argument.startsWith('-') && equals < 0 && SENSITIVE.test(argument)) maskNext = true
    return argument
  })
}

/** The command line of an item: the target (path or executable name) and its arguments, masked unless revealed. */
export function commandLine(target: StartupTarget, revealed: boolean): string {
  const program = target.path ?? target.executableName ?? ''
  const args = revealed ? target.arguments : maskArguments(target.arguments)
  return [program, ...args].filter((part) => part !== '').join(' ')
}

/** The command line holds something the mask hides. */
export function hasMaskedArguments(target: StartupTarget): boolean {
  return maskArguments(target.arguments).some((argument, index) => argument !== target.arguments[index])
}

export interface StartupBatch {
  itemIds: string[]
  desiredState: StartupDesiredState
  requiresReview: boolean
}

/**
 * The queue with a new request merged in, or null when the request touches the batch in flight (it
 * is ignored). The request's ids leave every queued batch first (empty batches go); then they are
 * cut into chunks of at most 256, each appended to the last queued batch when that one asks for the
 * same state and review and stays within 256 ids, else queued as a batch of its own.
 */
export function enqueueChange(
  queue: readonly StartupBatch[],
  inFlight: StartupBatch | null,
  request: StartupBatch,
): StartupBatch[] | null {
  const ids = [...new Set(request.itemIds)]
  if (ids.length === 0) return [...queue]
  if (inFlight && ids.some((id) => inFlight.itemIds.includes(id))) return null
  const requested = new Set(ids)
  const next = queue
    .map((batch) => ({ ...batch, itemIds: batch.itemIds.filter((id) => !requested.has(id)) }))
    .filter((batch) => batch.itemIds.length > 0)
  for (let start = 0; start < ids.length; start += STARTUP_BATCH_LIMIT) {
    const chunk = ids.slice(start, start + STARTUP_BATCH_LIMIT)
    const last = next.at(-1)
    if (
      last &&
      last.desiredState === request.desiredState &&
      last.requiresReview === request.requiresReview &&
      last.itemIds.length + chunk.length <= STARTUP_BATCH_LIMIT
    ) {
      last.itemIds = [...last.itemIds, ...chunk]
    } else {
      next.push({ itemIds: chunk, desiredState: request.desiredState, requiresReview: request.requiresReview })
    }
  }
  return next
}

/** The plan is shown to the user before it runs. */
export function planNeedsConfirmation(plan: StartupChangePlan, batch: StartupBatch): boolean {
  return (
    plan.desiredState === 'removed' ||
    batch.requiresReview ||
    plan.items.length !== batch.itemIds.length ||
    plan.skippedItems.length > 0 ||
    plan.items.some((item) => item.warnings.includes('affectsOtherTriggers'))
  )
}
