import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { answers, calls, resetBackend } from './support/fakeBackend'

vi.mock('@/services/ipc/client', () => import('./support/fakeBackend'))
vi.mock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))

const { log } = await import('@/services/logging')
const { useAppStore } = await import('@/stores/app')
const { useStartupStore, resetStartupStateForTests, changeResultToast } = await import('@/stores/startup')
const { useToastStore } = await import('@/stores/toasts')
const {
  MASK,
  commandLine,
  enqueueChange,
  groupState,
  groupSubtitle,
  maskArguments,
  canRemove,
  canSwitch,
  elevationBlocked,
  planNeedsConfirmation,
  shownItemState,
  startTiming,
  startupRows,
  switchOn,
  filterCounts,
  visibleRows,
} = await import('@/shared/startup')
type StartupItem = import('@/services/startup').StartupItem
type StartupGroup = import('@/services/startup').StartupGroup
type StartupCatalogSnapshot = import('@/services/startup').StartupCatalogSnapshot
type StartupChangePlan = import('@/services/startup').StartupChangePlan
type StartupBatch = import('@/shared/startup').StartupBatch

function item(itemId: string, fields: Partial<StartupItem> = {}): StartupItem {
  return {
    itemId,
    sourceId: 'windows.registry.run.user',
    sourceKind: 'registryRun',
    scope: 'currentUser',
    triggers: ['userLogon'],
    displayName: itemId,
    configurationPath: null,
    target: { kind: 'executable', path: `C:\\Apps\\${itemId}.exe`, executableName: `${itemId}.exe`, arguments: [] },
    ownerName: null,
    publisher: null,
    summary: null,
    summarySource: 'unavailable',
    version: null,
    iconPath: null,
    identityConfidence: 'exact',
    configuredState: 'enabled',
    runtimeState: 'unknown',
    controlCapability: 'toggleable',
    trust: 'unknown',
    modifiedAtMs: null,
    diagnostics: [],
    removableOrphan: false,
    ...fields,
  }
}

function group(groupId: string, itemIds: string[], fields: Partial<StartupGroup> = {}): StartupGroup {
  return {
    groupId,
    name: groupId,
    publisher: null,
    summary: null,
    summarySource: 'unavailable',
    version: null,
    iconPath: null,
    identityConfidence: 'exact',
    itemIds,
    sourceKinds: ['registryRun'],
    triggers: ['userLogon'],
    scopes: ['currentUser'],
    configuredState: 'allEnabled',
    controlState: 'allToggleable',
    systemItem: false,
    ...fields,
  }
}

function catalog(artifacts: StartupItem[], groups: StartupGroup[], scanId = 'scan-1'): StartupCatalogSnapshot {
  return {
    schemaVersion: 1,
    scanId,
    catalogRevision: 'r1',
    scannedAtMs: 0,
    complete: true,
    artifacts,
    groups,
    coverage: [],
    summary: {
      itemCount: artifacts.length,
      groupCount: groups.length,
      enabledCount: 0,
      disabledCount: 0,
      unknownStateCount: 0,
      elevationRequiredCount: 0,
      systemItemCount: 0,
    },
    elapsedMs: 0,
    elevationAvailable: true,
  }
}

function plan(batch: Pick<StartupBatch, 'itemIds' | 'desiredState'>, fields: Partial<StartupChangePlan> = {}): StartupChangePlan {
  return {
    schemaVersion: 1,
    planId: `plan-${batch.itemIds.join('-')}`,
    scanId: 'scan-1',
    catalogRevision: 'r1',
    createdAtMs: 0,
    expiresAtMs: 300_000,
    desiredState: batch.desiredState,
    items: batch.itemIds.map((itemId) => ({
      itemId,
      displayName: itemId,
      sourceKind: 'registryRun',
      scope: 'currentUser',
      previousState: 'enabled',
      desiredState: batch.desiredState,
      warnings: [],
      requiresElevation: false,
    })),
    skippedItems: [],
    requiresConfirmation: false,
    ...fields,
  }
}

/** A fresh store's world: fake timers, no pending dispatch, and the back end answering `backend`. */
function freshStartupStore(backend: Parameters<typeof resetBackend>[0]): void {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  resetStartupStateForTests()
  resetBackend(backend)
}

describe('startup masking', () => {
  it.each([
    ['a flag containing token keeps itself and hides the next argument', ['--token', 'abc123', '--tray'], ['--token', MASK, '--tray']],
    ['a plain key stays visible', ['user=x', 'mode=fast'], ['user=x', 'mode=fast']],
    ['a sensitive key hides its value', ['password=hunter2', 'ApiKey=1', 'db_passwd=x'], [`password=${MASK}`, `ApiKey=${MASK}`, `db_passwd=${MASK}`]],
    ['a sensitive flag with its value attached hides the value only', ['--auth-header=Bearer x', 'next'], [`--auth-header=${MASK}`, 'next']],
    ['URL user information is hidden, the rest kept', ['https://bob:pw@example.test/sync?x=1'], [`https://${MASK}@example.test/sync?x=1`]],
    ['a URL without user information is kept', ['https://example.test/a@b'], ['https://example.test/a@b']],
    ['a sensitive word outside a flag or key is kept', ['token', '/SECRET'], ['token', '/SECRET']],
    ['a sensitive flag at the end hides nothing more', ['-p', '--client-secret'], ['-p', '--client-secret']],
    ['every spelling of the pattern, in any case', ['-PASS', 'a', '--Access-Key', 'b', '--credentials', 'c'], ['-PASS', MASK, '--Access-Key', MASK, '--credentials', MASK]],
  ])('%s', (_name, args, shown) => {
    expect(maskArguments(args)).toEqual(shown)
  })

  it('builds the command line from the path or the executable name, masked unless revealed', () => {
    const target = { kind: 'executable' as const, path: 'C:\\Apps\\sync.exe', executableName: 'sync.exe', arguments: ['--token', 't0k'] }
    expect(commandLine(target, false)).toBe(`C:\\Apps\\sync.exe --token ${MASK}`)
    expect(commandLine(target, true)).toBe('C:\\Apps\\sync.exe --token t0k')
    expect(commandLine({ ...target, path: null }, false)).toBe(`sync.exe --token ${MASK}`)
    expect(commandLine({ ...target, path: null, executableName: null, arguments: [] }, false)).toBe('')
  })
})

describe('startup groups', () => {
  it.each([
    ['all enabled', ['enabled', 'enabled'], 'enabled'],
    ['all disabled', ['disabled'], 'disabled'],
    ['both', ['enabled', 'disabled'], 'mixed'],
    ['one unknown among switchable ones', ['enabled', 'unknown'], 'unknown'],
    ['not applicable', ['notApplicable'], 'unknown'],
  ] as const)('the group state of %s', (_name, states, expected) => {
    expect(groupState(states.map((state, index) => item(`i${index}`, { configuredState: state })))).toBe(expected)
  })

  it.each([
    ['the summary first', { summary: 'Syncs files', publisher: 'Vendor' }, 'Syncs files'],
    ['else the publisher', { summary: '  ', publisher: 'Vendor Inc.' }, 'Vendor Inc.'],
    ['no publisher code', { summary: null, publisher: '8WEKYB3D8B' }, ''],
    ['a lower-case ten-letter publisher is a name', { summary: null, publisher: 'abcdefghij' }, 'abcdefghij'],
    ['an eleven-character code is a name', { summary: null, publisher: '8WEKYB3D8BB' }, '8WEKYB3D8BB'],
  ])('the subtitle: %s', (_name, fields, expected) => {
    expect(groupSubtitle(fields)).toBe(expected)
  })

  it.each([
    [['scheduled', 'boot', 'userLogon'], 'boot'],
    [['userLogon', 'boot'], 'userLogon'],
    [['event', 'keepAlive'], 'background'],
    [['scheduled', 'shellLoad'], 'automatic'],
    [[], 'automatic'],
  ] as const)('triggers %j start at %s', (triggers, timing) => {
    expect(startTiming(triggers)).toBe(timing)
  })

  it('lists groups with controllable, removable or packaged-task items, not system items, by name in the locale', () => {
    const artifacts = [
      item('toggle'),
      item('elevated', { controlCapability: 'elevationRequired', configuredState: 'disabled' }),
      item('viewOnly', { controlCapability: 'viewOnly' }),
      item('unknownState', { configuredState: 'unknown' }),
      item('orphan', { controlCapability: 'removeOnly', removableOrphan: true, configuredState: 'notApplicable' }),
      item('packaged', { sourceKind: 'backgroundTask', controlCapability: 'systemManaged', target: { kind: 'application', path: null, executableName: 'x.exe', arguments: [] } }),
      item('packagedMissing', {
        sourceKind: 'backgroundTask',
        controlCapability: 'systemManaged',
        diagnostics: ['missingTarget'],
        target: { kind: 'application', path: null, executableName: 'y.exe', arguments: [] },
      }),
      item('system'),
    ]
    const groups = [
      group('Zeta', ['toggle', 'viewOnly']),
      group('alpha', ['elevated']),
      group('Ümlaut', ['orphan']),
      group('Beta', ['packaged']),
      group('Hidden', ['viewOnly', 'unknownState', 'packagedMissing']),
      group('System', ['system'], { systemItem: true }),
    ]
    const rows = startupRows(catalog(artifacts, groups))
    expect(rows.map((row) => [row.group.name, row.items.map((entry) => entry.itemId), row.state])).toEqual([
      ['Zeta', ['toggle'], 'enabled'],
      ['alpha', ['elevated'], 'disabled'],
      ['Ümlaut', ['orphan'], 'unknown'],
      ['Beta', ['packaged'], 'enabled'],
    ])
    expect(visibleRows(rows, 'all', '', 'de-DE').map((row) => row.group.name)).toEqual(['alpha', 'Beta', 'Ümlaut', 'Zeta'])
    expect(visibleRows(rows, 'disabled', '', 'en-US').map((row) => row.group.name)).toEqual(['alpha'])
    expect(visibleRows(rows, 'enabled', '', 'en-US').map((row) => row.group.name)).toEqual(['Beta', 'Zeta'])
    // The search looks into the items' executable names too.
    expect(visibleRows(rows, 'all', 'ORPHAN.EXE', 'en-US').map((row) => row.group.name)).toEqual(['Ümlaut'])
  })

  it('counts programs, not items, in the filters and the summary alike', () => {
    // One program with two items on, one with an item on and one off, one with an item off.
    const artifacts = [
      item('a1'),
      item('a2'),
      item('b1'),
      item('b2', { configuredState: 'disabled' }),
      item('c1', { configuredState: 'disabled' }),
    ]
    const rows = startupRows(catalog(artifacts, [group('A', ['a1', 'a2']), group('B', ['b1', 'b2']), group('C', ['c1'])]))
    const counts = filterCounts(rows)
    expect(counts).toEqual({ all: 3, enabled: 2, disabled: 2 })
    for (const filter of ['all', 'enabled', 'disabled'] as const) {
      expect(counts[filter]).toBe(visibleRows(rows, filter, '', 'en-US').length)
    }
  })

  it('writes the summary with the form its program count needs', async () => {
    const { applyLanguage, translatePlural } = await import('@/i18n')
    applyLanguage('en-US')
    const summary = (groups: number, enabled: number, disabled: number) =>
      translatePlural('startup.summary', groups, { groups, enabled, disabled })
    expect(summary(1, 1, 0)).toBe('1 program · 1 on · 0 off')
    expect(summary(7, 7, 0)).toBe('7 programs · 7 on · 0 off')
  })
})

describe('startup change queue', () => {
  const ids = (count: number, prefix = 'i') => Array.from({ length: count }, (_, index) => `${prefix}${index}`)
  const shape = (queue: StartupBatch[] | null) =>
    queue?.map((batch) => `${batch.desiredState}${batch.requiresReview ? '!' : ''}:${batch.itemIds.join(',')}`) ?? null

  it.each<[string, StartupBatch[], StartupBatch | null, StartupBatch, string[] | null]>([
    ['the same state and review joins the last batch', [{ itemIds: ['a'], desiredState: 'disabled', requiresReview: false }], null,
      { itemIds: ['b'], desiredState: 'disabled', requiresReview: false }, ['disabled:a,b']],
    ['another state becomes a new batch', [{ itemIds: ['a'], desiredState: 'disabled', requiresReview: false }], null,
      { itemIds: ['b'], desiredState: 'enabled', requiresReview: false }, ['disabled:a', 'enabled:b']],
    ['another review flag becomes a new batch', [{ itemIds: ['a'], desiredState: 'disabled', requiresReview: false }], null,
      { itemIds: ['b', 'c'], desiredState: 'disabled', requiresReview: true }, ['disabled:a', 'disabled!:b,c']],
    ['an id changing its mind leaves its earlier batch, which goes when empty',
      [{ itemIds: ['a'], desiredState: 'disabled', requiresReview: false }, { itemIds: ['b'], desiredState: 'enabled', requiresReview: false }], null,
      { itemIds: ['a'], desiredState: 'enabled', requiresReview: false }, ['enabled:b,a']],
    ['only the last batch is joined', [{ itemIds: ['a'], desiredState: 'disabled', requiresReview: false }, { itemIds: ['b'], desiredState: 'enabled', requiresReview: false }], null,
      { itemIds: ['c'], desiredState: 'disabled', requiresReview: false }, ['disabled:a', 'enabled:b', 'disabled:c']],
    ['a request touching the batch in flight is ignored', [], { itemIds: ['a', 'b'], desiredState: 'disabled', requiresReview: false },
      { itemIds: ['c', 'b'], desiredState: 'enabled', requiresReview: false }, null],
    ['repeated ids count once', [], null, { itemIds: ['a', 'a'], desiredState: 'removed', requiresReview: true }, ['removed!:a']],
  ])('%s', (_name, queue, inFlight, request, expected) => {
    expect(shape(enqueueChange(queue, inFlight, request))).toEqual(expected)
  })

  it('cuts 300 removals into 256 and 44, and fills a last batch only up to 256', () => {
    const removed = enqueueChange([], null, { itemIds: ids(300), desiredState: 'removed', requiresReview: true })!
    expect(removed.map((batch) => batch.itemIds.length)).toEqual([256, 44])
    expect(removed.flatMap((batch) => batch.itemIds)).toEqual(ids(300))
    const full = enqueueChange([{ itemIds: ids(250, 'q'), desiredState: 'disabled', requiresReview: false }], null, {
      itemIds: ids(10),
      desiredState: 'disabled',
      requiresReview: false,
    })!
    expect(full.map((batch) => batch.itemIds.length)).toEqual([250, 10])
  })

  it.each<[string, Partial<StartupChangePlan>, Partial<StartupBatch>, boolean]>([
    ['a plain plan runs at once', {}, {}, false],
    ['a removal is confirmed', { desiredState: 'removed' }, { desiredState: 'removed' }, true],
    ['a batch that asked for review', {}, { requiresReview: true }, true],
    ['fewer items than asked', { items: [] }, {}, true],
    ['skipped items', { skippedItems: [{ itemId: 'x', displayName: 'x', reason: 'itemMissing' }] }, {}, true],
  ])('confirmation: %s', (_name, planFields, batchFields, expected) => {
    const batch: StartupBatch = { itemIds: ['a'], desiredState: 'disabled', requiresReview: false, ...batchFields }
    expect(planNeedsConfirmation(plan(batch, planFields), batch)).toBe(expected)
  })

  it('confirms a plan whose item warns that it affects other triggers', () => {
    const batch: StartupBatch = { itemIds: ['a'], desiredState: 'disabled', requiresReview: false }
    const warned = plan(batch)
    warned.items[0]!.warnings = ['itemCurrentlyRunning']
    expect(planNeedsConfirmation(warned, batch)).toBe(false)
    warned.items[0]!.warnings = ['affectsOtherTriggers']
    expect(planNeedsConfirmation(warned, batch)).toBe(true)
  })
})

describe('the startup store', () => {
  const artifacts = [item('a'), item('b'), item('c'), item('d', { configuredState: 'disabled' })]
  const seeded = catalog(artifacts, [group('A', ['a']), group('B', ['b']), group('C', ['c']), group('Suite', ['c', 'd'])])
  const changed = (scanId: string) => catalog(artifacts, seeded.groups, scanId)

  beforeEach(() => {
    freshStartupStore({
      scan_startup_catalog: () => seeded,
      prepare_startup_change: (args) => {
        const selection = args!.selection as { itemIds: string[]; desiredState: StartupBatch['desiredState'] }
        return plan(selection)
      },
      execute_startup_change: () => ({ planId: 'p', changedCount: 1, failedCount: 0, items: [], catalog: changed('scan-2') }),
      list_history: () => [],
    })
    vi.mocked(log.info).mockClear()
  })
  afterEach(() => {
    resetStartupStateForTests()
    vi.useRealTimers()
  })

  const commands = () => calls.map((call) => call.command).filter((command) => command !== 'list_history')
  const prepared = () =>
    calls.filter((call) => call.command === 'prepare_startup_change').map((call) => (call.args!.selection as { itemIds: string[] }).itemIds)

  it('sends three quick toggles as one batch 350 ms after the first click, the timer not restarted', async () => {
    const store = useStartupStore()
    await store.scan()
    store.toggleItem('a', false)
    await vi.advanceTimersByTimeAsync(200)
    store.toggleItem('b', false)
    await vi.advanceTimersByTimeAsync(100)
    store.toggleItem('c', false)
    await vi.advanceTimersByTimeAsync(49)
    expect(prepared()).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(prepared()).toEqual([['a', 'b', 'c']])
    expect(calls.find((call) => call.command === 'prepare_startup_change')!.args).toEqual({
      selection: { scanId: 'scan-1', itemIds: ['a', 'b', 'c'], desiredState: 'disabled' },
    })
    expect(commands()).toEqual(['scan_startup_catalog', 'prepare_startup_change', 'execute_startup_change'])
    expect(store.catalog!.scanId).toBe('scan-2')
    expect(store.inFlight).toBeNull()
    expect(useToastStore().toasts.map((toast) => toast.kind)).toEqual(['success'])
    expect(calls.some((call) => call.command === 'list_history')).toBe(true)
  })

  it('sends 300 removals as 256 and 44 after confirming each, the second batch at once', async () => {
    const many = Array.from({ length: 300 }, (_, index) => item(`o${index}`, { removableOrphan: true }))
    answers.scan_startup_catalog = () => catalog(many, [group('Old', many.map((entry) => entry.itemId))])
    const store = useStartupStore()
    await store.scan()
    store.removeItems(many.map((entry) => entry.itemId))
    await vi.advanceTimersByTimeAsync(350)
    expect(prepared().map((batch) => batch.length)).toEqual([256])
    expect(store.pendingPlan?.desiredState).toBe('removed')
    await store.confirmPlan()
    expect(prepared().map((batch) => batch.length)).toEqual([256, 44])
    // Declining the second plan calls nothing more.
    store.declinePlan()
    expect(commands().filter((command) => command === 'execute_startup_change')).toHaveLength(1)
    expect(store.pendingPlan).toBeNull()
    expect(store.inFlight).toBeNull()
  })

  it('reviews a group toggle, ignores a request on the batch in flight, and declining dispatches the next batch', async () => {
    const store = useStartupStore()
    await store.scan()
    store.toggleGroup('Suite', true)
    await vi.advanceTimersByTimeAsync(350)
    expect(store.pendingPlan?.items.map((entry) => entry.itemId)).toEqual(['c', 'd'])
    expect(store.toggleItem('c', false)).toBe(false)
    expect(store.toggleItem('a', false)).toBe(true)
    store.declinePlan()
    await vi.advanceTimersByTimeAsync(0)
    expect(prepared()).toEqual([['c', 'd'], ['a']])
    expect(commands().filter((command) => command === 'execute_startup_change')).toHaveLength(1)
  })

  it('cancelling an executing change clears the queue and reports nothing', async () => {
    let finish: (value: unknown) => void = () => undefined
    answers.execute_startup_change = () => new Promise((_resolve, reject) => (finish = reject))
    const store = useStartupStore()
    await store.scan()
    store.toggleItem('a', false)
    await vi.advanceTimersByTimeAsync(350)
    expect(store.executingChange).toBe(true)
    store.toggleItem('b', false)
    store.toggleItem('c', true)
    await store.cancelChange()
    expect(store.queue).toEqual([])
    expect(log.info).toHaveBeenCalledWith('startup', 'startup_change_queue_cancelled', { batchCount: 2, itemCount: 2 })
    finish({ code: 'operationCancelled', retryable: false, details: {} })
    await vi.advanceTimersByTimeAsync(1000)
    expect(commands()).toEqual(['scan_startup_catalog', 'prepare_startup_change', 'execute_startup_change', 'cancel_startup_change'])
    expect(useAppStore().errorCode).toBeNull()
    expect([store.executingChange, store.cancellingChange, store.inFlight]).toEqual([false, false, null])
  })

  it('reports a failed preparation, clears its flags and goes on with the next batch', async () => {
    let first = true
    answers.prepare_startup_change = (args) => {
      if (first) {
        first = false
        throw { code: 'invalidInput', retryable: false, details: { reason: 'itemChanged' } }
      }
      return plan(args!.selection as StartupBatch)
    }
    const store = useStartupStore()
    await store.scan()
    store.toggleItem('a', false)
    await vi.advanceTimersByTimeAsync(350)
    expect(useAppStore().errorCode).toBe('invalidInput')
    expect([store.preparingChange, store.inFlight]).toEqual([false, null])
    store.toggleItem('b', true)
    await vi.advanceTimersByTimeAsync(350)
    expect(prepared()).toEqual([['a'], ['b']])
  })

  it('warns when the list was not refreshed and on partial results', async () => {
    answers.execute_startup_change = () => ({ planId: 'p', changedCount: 1, failedCount: 1, items: [], catalog: changed('scan-3') })
    const store = useStartupStore()
    await store.scan()
    store.toggleItem('a', false)
    store.toggleItem('b', false)
    await vi.advanceTimersByTimeAsync(350)
    const toasts = useToastStore()
    expect(toasts.toasts.map(({ kind, description }) => ({ kind, description }))).toEqual([
      { kind: 'warning', description: '1 of 2 startup items were turned off; 1 could not be changed.' },
    ])
    answers.execute_startup_change = () => ({ planId: 'p', changedCount: 1, failedCount: 0, items: [], catalog: null })
    store.toggleItem('c', false)
    await vi.advanceTimersByTimeAsync(350)
    expect(toasts.toasts).toHaveLength(1)
    expect(toasts.toasts[0]).toMatchObject({ kind: 'warning', description: 'The change was made, but the list could not be refreshed. Scan again to see the current state.' })
    expect(store.catalog!.scanId).toBe('scan-3')
  })

  it('writes its result toast again, whole, in the language switched to', async () => {
    const { applyLanguage } = await import('@/i18n')
    applyLanguage('ja-JP')
    answers.execute_startup_change = () => ({ planId: 'p', changedCount: 1, failedCount: 1, items: [], catalog: changed('scan-3') })
    const store = useStartupStore()
    await store.scan()
    store.toggleItem('a', false)
    store.toggleItem('b', false)
    await vi.advanceTimersByTimeAsync(350)
    const toasts = useToastStore()
    expect(toasts.toasts[0].description).toContain('件')
    applyLanguage('zh-CN')
    toasts.rewrite()
    const { title, description } = changeResultToast({ planId: 'p', changedCount: 1, failedCount: 1, items: [], catalog: changed('scan-3') }, 'disabled')
    expect([toasts.toasts[0].title, toasts.toasts[0].description]).toEqual([title, description])
    expect(description).not.toMatch(/[\u3040-\u30ff]/)
    applyLanguage('en-US')
  })

  it('does not report a scan the user cancelled', async () => {
    let fail: (value: unknown) => void = () => undefined
    answers.scan_startup_catalog = () => new Promise((_resolve, reject) => (fail = reject))
    const store = useStartupStore()
    const scanning = store.scan()
    await store.cancelScan()
    fail({ code: 'operationCancelled', retryable: false, details: {} })
    await scanning
    expect([store.scanning, store.cancelling, store.scanFailed, useAppStore().errorCode]).toEqual([false, false, false, null])
  })
})

describe('what a startup row says of its items', () => {
  it('takes its timing from the items it lists, not from a hidden member of its group', () => {
    // "Agent": a view-only service that starts at boot (hidden) and the Run entry, which is off.
    const service = item('service', { sourceKind: 'service', triggers: ['boot'], controlCapability: 'viewOnly', configuredState: 'enabled' })
    const run = item('run', { triggers: ['userLogon'], configuredState: 'disabled' })
    const agent = group('Agent', ['service', 'run'], { triggers: ['boot', 'userLogon'], configuredState: 'partiallyEnabled' })
    const [row] = startupRows(catalog([service, run], [agent]))
    expect(row!.items.map((entry) => entry.itemId)).toEqual(['run'])
    expect([row!.timing, row!.state]).toEqual(['userLogon', 'disabled'])
  })

  it('orders the listed items\' triggers as the group lists them before choosing the timing', () => {
    const later = item('later', { triggers: ['keepAlive', 'userLogon'] })
    const boot = item('boot', { triggers: ['boot'] })
    const [row] = startupRows(catalog([later, boot], [group('Both', ['later', 'boot'])]))
    expect(row!.timing).toBe('boot')
  })
})

describe('a startup switch after each answer', () => {
  const artifacts = [item('a'), item('b', { configuredState: 'disabled' })]
  const seeded = catalog(artifacts, [group('A', ['a']), group('Pair', ['a', 'b'])])

  beforeEach(() => {
    freshStartupStore({
      scan_startup_catalog: () => seeded,
      prepare_startup_change: (args) => plan(args!.selection as StartupBatch),
      list_history: () => [],
    })
  })
  afterEach(() => {
    resetStartupStateForTests()
    vi.useRealTimers()
  })

  const shown = (store: ReturnType<typeof useStartupStore>, id: string) =>
    shownItemState(store.catalog!.artifacts.find((entry) => entry.itemId === id)!, store.pendingStates)
  const groupOn = (store: ReturnType<typeof useStartupStore>, ids: string[]) =>
    switchOn(store.catalog!.artifacts.filter((entry) => ids.includes(entry.itemId)), store.pendingStates)

  it.each([
    ['the change failed', { changedCount: 0, failedCount: 1, items: [{ itemId: 'a', status: 'failed', configuredState: 'enabled', verified: false, failureReason: 'permissionDenied' }] }],
    ['the list was not refreshed', { changedCount: 0, failedCount: 1, items: [], refreshed: false }],
  ] as const)('shows what was asked while the change waits, and the item\'s real state once %s', async (_name, answer) => {
    const { refreshed = true, ...fields } = answer as typeof answer & { refreshed?: boolean }
    answers.execute_startup_change = () => ({ planId: 'p', ...fields, catalog: refreshed ? catalog(artifacts, seeded.groups, 'scan-2') : null })
    const store = useStartupStore()
    await store.scan()
    expect([shown(store, 'a'), groupOn(store, ['a'])]).toEqual(['enabled', true])
    store.toggleItem('a', false)
    expect([shown(store, 'a'), groupOn(store, ['a']), groupOn(store, ['a', 'b'])]).toEqual(['disabled', false, false])
    await vi.advanceTimersByTimeAsync(350)
    expect(store.inFlight).toBeNull()
    // Nothing changed: the switches show on again, as the label does.
    expect([shown(store, 'a'), groupOn(store, ['a']), groupOn(store, ['a', 'b'])]).toEqual(['enabled', true, true])
  })

  it('shows the real state again after a declined plan and after a failed preparation', async () => {
    const store = useStartupStore()
    await store.scan()
    store.toggleGroup('Pair', false)
    expect(groupOn(store, ['a', 'b'])).toBe(false)
    await vi.advanceTimersByTimeAsync(350)
    expect(store.pendingPlan).not.toBeNull()
    store.declinePlan()
    expect(groupOn(store, ['a', 'b'])).toBe(true)

    answers.prepare_startup_change = () => {
      throw { code: 'invalidInput', retryable: false, details: {} }
    }
    store.toggleItem('b', true)
    expect(shown(store, 'b')).toBe('enabled')
    await vi.advanceTimersByTimeAsync(350)
    expect(shown(store, 'b')).toBe('disabled')
  })
})

describe('startup items that need administrator rights', () => {
  const elevated = item('machine', { controlCapability: 'elevationRequired', scope: 'machine' })
  const machineOrphan = item('machineOrphan', { controlCapability: 'removeOnly', scope: 'machine', removableOrphan: true, configuredState: 'notApplicable' })
  const userOrphan = item('userOrphan', { controlCapability: 'removeOnly', removableOrphan: true, configuredState: 'notApplicable' })
  const plain = item('plain')

  it.each([
    [true, [true, true, true], [true, true]],
    [false, [false, true, false], [false, true]],
  ] as const)('with elevation available %s: switchable, removable', (available, switchable, removable) => {
    expect([elevated, plain, { ...plain, controlCapability: 'elevationRequired' as const }].map((entry) => canSwitch(entry, available))).toEqual(switchable)
    expect([machineOrphan, userOrphan].map((entry) => canRemove(entry, available))).toEqual(removable)
    expect(elevationBlocked(elevated, available)).toBe(!available)
    expect(elevationBlocked(plain, available)).toBe(false)
  })

  it('are not switched or removed where no prompt can appear, and the rest of a group still is', async () => {
    const snapshot = { ...catalog([elevated, plain, machineOrphan, userOrphan], [group('Suite', ['machine', 'plain']), group('Only', ['machine'])]), elevationAvailable: false }
    freshStartupStore({
      scan_startup_catalog: () => snapshot,
      prepare_startup_change: (args) => plan(args!.selection as StartupBatch),
      execute_startup_change: () => ({ planId: 'p', changedCount: 1, failedCount: 0, items: [], catalog: snapshot }),
      list_history: () => [],
    })
    const store = useStartupStore()
    await store.scan()
    expect(store.toggleItem('machine', false)).toBe(false)
    expect(store.toggleGroup('Only', false)).toBe(false)
    expect(store.toggleGroup('Suite', false)).toBe(true)
    expect(store.removeItems(['machineOrphan'])).toBe(false)
    expect(store.removeItems(['machineOrphan', 'userOrphan'])).toBe(true)
    expect(store.queue.map((batch) => batch.itemIds)).toEqual([['plain'], ['userOrphan']])
    resetStartupStateForTests()
    vi.useRealTimers()
  })

  it('a toast that counts failures gives their reasons, joined as each language writes sentences', async () => {
    const { applyLanguage } = await import('@/i18n')
    const result = (reasons: (string | null)[]) => ({
      planId: 'p',
      changedCount: 0,
      failedCount: reasons.length,
      items: reasons.map((failureReason, index) => ({ itemId: `i${index}`, status: 'failed' as const, configuredState: 'enabled' as const, verified: false, failureReason: failureReason as never })),
      catalog: catalog([], []),
    })
    applyLanguage('en-US')
    expect(changeResultToast(result(['permissionDenied']), 'disabled').description).toBe(
      '0 turned off; 1 could not be changed. Administrator permission was not granted.',
    )
    expect(changeResultToast(result(['userCancelled', 'userCancelled', 'permissionDenied']), 'disabled').description).toBe(
      '0 of 3 startup items were turned off; 3 could not be changed. The administrator prompt was declined. Administrator permission was not granted.',
    )
    expect(changeResultToast(result([null]), 'disabled').description).toBe('0 turned off; 1 could not be changed.')
    applyLanguage('ja-JP')
    expect(changeResultToast(result(['permissionDenied']), 'disabled').description).toBe(
      '0 件をオフにしました。1 件は変更できませんでした。管理者権限が許可されませんでした。',
    )
    applyLanguage('en-US')
  })
})
