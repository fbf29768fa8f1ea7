import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import fs from 'node:fs'
import { answers, calls, resetBackend } from './support/fakeBackend'
import type { UninstallSort } from '@/shared/uninstall'

vi.mock('@/services/ipc/client', () => import('./support/fakeBackend'))
vi.mock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))
const progressHandlers: ((payload: unknown) => void)[] = []
const listeners: { name: string; handler: (payload: unknown) => void }[] = []
vi.mock('@/services/ipc/events', () => ({
  listen: vi.fn(async (name: string, handler: (payload: unknown) => void) => {
    listeners.push({ name, handler })
    return () => undefined
  }),
  withListener: vi.fn((_name: string, handler: (payload: unknown) => void, run: () => Promise<unknown>) => {
    progressHandlers.push(handler)
    return run()
  }),
}))

const { useAppStore } = await import('@/stores/app')
const { useToastStore } = await import('@/stores/toasts')
const { useApplicationsStore, UNINSTALL_CANCELLATION_TOAST } = await import('@/stores/applications')
const { useHistoryStore } = await import('@/stores/history')
const { APPLICATION_UNINSTALL_SETTLED_EVENT } = await import('@/services/applications')
const {
  catalogAfterExecution,
  finalProgress,
  matchesSearch,
  matchesStatus,
  nextSort,
  selectAll,
  selectAllLimited,
  canSelectMore,
  heldOutOfFullBatch,
  inListOrder,
  MAX_UNINSTALL_BATCH,
  selectedBytes,
  selectionHasUserData,
  setApplicationSelected,
  sortCandidates,
  statusFiltersFor,
  toggleComponent,
  uninstallCounts,
} = await import('@/shared/uninstall')
type Candidate = import('@/services/applications').ApplicationUninstallCandidate
type Catalog = import('@/services/applications').ApplicationUninstallCatalog
type BatchResult = import('@/services/applications').ApplicationUninstallBatchResult
type Component = import('@/services/applications').ApplicationUninstallComponent

function component(componentId: string, risk: Component['risk'], bytes: number, defaultSelected: boolean, kind: Component['kind'] = 'cache'): Component {
  return { componentId, kind, risk, bytes, fileCount: 1, defaultSelected, path: null }
}

function candidate(applicationId: string, fields: Partial<Candidate> = {}): Candidate {
  return {
    applicationId,
    primaryIdentifier: `id.${applicationId}`,
    sourceIdentities: [],
    name: applicationId,
    publisher: null,
    estimatedBytes: 0,
    platform: 'windowsRegistry',
    capability: 'ready',
    recordState: 'installed',
    possibleRelatedPaths: [],
    runningProcesses: [],
    totalBytes: 10,
    defaultSelectedBytes: 10,
    associatedDataComplete: true,
    components: [
      component(`${applicationId}:binary`, 'required', 10, true, 'applicationBinary'),
      component(`${applicationId}:cache`, 'rebuildable', 5, true),
      component(`${applicationId}:data`, 'userData', 7, false, 'applicationSupport'),
    ],
    ...fields,
  }
}

function catalog(candidates: Candidate[], revision: string | null = 'rev-1'): Catalog {
  const readyCount = candidates.filter((entry) => entry.capability === 'ready' || entry.capability === 'requiresElevation').length
  return {
    schemaVersion: 1,
    scannedAtMs: 1,
    supported: true,
    executionSupported: true,
    catalogActionable: true,
    inventoryComplete: true,
    catalogRevision: revision,
    candidates,
    readyCount,
    blockedCount: candidates.length - readyCount,
    hiddenCount: 0,
    relatedDirectoryCount: 0,
    relatedPathScanElapsedMs: 0,
    elapsedMs: 1,
  }
}

const names = (list: Candidate[]) => list.map((entry) => entry.applicationId)

describe('uninstall list', () => {
  const list = [
    candidate('zeta', { name: 'Zeta 10', totalBytes: 300, installedAtMs: 5, capability: 'viewOnly' }),
    candidate('alpha2', { name: 'alpha 2', totalBytes: 0, installedAtMs: null, capability: 'applicationRunning' }),
    candidate('alpha10', { name: 'Alpha 10', totalBytes: 300, installedAtMs: 9, capability: 'requiresElevation' }),
    candidate('bundle', { name: 'Bundle', totalBytes: 50, platform: 'macosBundle', installedAtMs: 100, lastUsedAtMs: 1, capability: 'protectedApplication' }),
    candidate('mid', { name: 'Mid', totalBytes: 0, installedAtMs: 5, capability: 'ready' }),
  ]

  it.each([
    ['name ascending (natural, case ignored)', { key: 'name', direction: 'ascending' }, ['alpha2', 'alpha10', 'bundle', 'mid', 'zeta']],
    ['name descending', { key: 'name', direction: 'descending' }, ['zeta', 'mid', 'bundle', 'alpha10', 'alpha2']],
    ['size descending: size 0 last, ties by name', { key: 'size', direction: 'descending' }, ['alpha10', 'zeta', 'bundle', 'alpha2', 'mid']],
    ['size ascending: size 0 still last', { key: 'size', direction: 'ascending' }, ['bundle', 'alpha10', 'zeta', 'alpha2', 'mid']],
    ['date descending: last use for bundles, missing last', { key: 'date', direction: 'descending' }, ['alpha10', 'mid', 'zeta', 'bundle', 'alpha2']],
    ['date ascending: missing still last', { key: 'date', direction: 'ascending' }, ['bundle', 'mid', 'zeta', 'alpha10', 'alpha2']],
    ['status ascending', { key: 'status', direction: 'ascending' }, ['mid', 'alpha10', 'alpha2', 'zeta', 'bundle']],
  ] as const)('sorts by %s', (_case, sort, expected) => {
    expect(names(sortCandidates(list, sort, 'en-US'))).toEqual(expected)
  })

  it('starts a new key ascending for the name and descending otherwise, and flips the same key', () => {
    expect(nextSort({ key: 'name', direction: 'ascending' }, 'size')).toEqual({ key: 'size', direction: 'descending' })
    expect(nextSort({ key: 'size', direction: 'descending' }, 'date')).toEqual({ key: 'date', direction: 'descending' })
    expect(nextSort({ key: 'size', direction: 'descending' }, 'name')).toEqual({ key: 'name', direction: 'ascending' })
    expect(nextSort({ key: 'size', direction: 'descending' }, 'size')).toEqual({ key: 'size', direction: 'ascending' })
  })

  it.each([
    ['all', ['zeta', 'alpha2', 'alpha10', 'bundle', 'mid']],
    ['ready', ['alpha10', 'mid']],
    ['requiresElevation', ['alpha10']],
    ['running', ['alpha2']],
    ['unavailable', ['zeta', 'bundle']],
  ] as const)('filters by status %s', (filter, expected) => {
    expect(names(list.filter((entry) => matchesStatus(entry, filter)))).toEqual(expected)
  })

  it('summarises running applications as running, not unavailable, in line with the filters', () => {
    const shown = catalog(list)
    expect([shown.readyCount, shown.blockedCount]).toEqual([2, 3])
    const counts = uninstallCounts(shown)
    expect(counts).toEqual({ ready: 2, running: 1, unavailable: 2 })
    const filtered = (filter: 'ready' | 'running' | 'unavailable') => list.filter((entry) => matchesStatus(entry, filter)).length
    expect([counts.ready, counts.running, counts.unavailable]).toEqual([filtered('ready'), filtered('running'), filtered('unavailable')])
    // The screen's three-application machine: one running, none unavailable.
    expect(uninstallCounts(catalog([candidate('a'), candidate('b', { capability: 'requiresElevation' }), candidate('c', { capability: 'applicationRunning' })]))).toEqual({
      ready: 2,
      running: 1,
      unavailable: 0,
    })
  })

  it('offers no separate elevation filter on Windows', () => {
    expect(statusFiltersFor('windows')).toEqual(['all', 'ready', 'running', 'unavailable'])
  })

  it('searches name, publisher and primary identifier ignoring case', () => {
    const app = candidate('x', { name: 'Photo Tool', publisher: 'Acme Corp', primaryIdentifier: 'ACME.PhotoTool' })
    expect(['photo', 'ACME CORP', 'acme.phototool', '  tool ', ''].map((text) => matchesSearch(app, text))).toEqual([true, true, true, true, true])
    expect(matchesSearch(app, 'editor')).toBe(false)
  })
})

describe('uninstall selection', () => {
  const ready = candidate('ready')
  const running = candidate('running', { capability: 'applicationRunning' })
  const blocked = candidate('blocked', { capability: 'viewOnly' })
  const noDefaults = candidate('bare', { components: [component('bare:data', 'userData', 3, false)] })

  it('selects the default components of ready and running applications only', () => {
    expect(setApplicationSelected([], ready, true)).toEqual([{ applicationId: 'ready', componentIds: ['ready:binary', 'ready:cache'] }])
    expect(setApplicationSelected([], running, true)).toHaveLength(1)
    expect(setApplicationSelected([], blocked, true)).toEqual([])
    expect(setApplicationSelected([], noDefaults, true)).toEqual([])
    expect(setApplicationSelected(setApplicationSelected([], ready, true), ready, false)).toEqual([])
  })

  it('keeps required components locked and selects the application when a component is toggled', () => {
    const selected = setApplicationSelected([], ready, true)
    expect(toggleComponent(selected, ready, 'ready:binary')).toBe(selected)
    expect(toggleComponent([], ready, 'ready:data')).toEqual([{ applicationId: 'ready', componentIds: ['ready:binary', 'ready:data'] }])
    expect(toggleComponent(selected, ready, 'ready:cache')).toEqual([{ applicationId: 'ready', componentIds: ['ready:binary'] }])
    expect(toggleComponent([], blocked, 'blocked:data')).toEqual([])
  })

  it('select-all adds shown selectable applications with defaults and keeps chosen components', () => {
    const chosen = toggleComponent([], running, 'running:data')
    const all = selectAll(chosen, [running, ready, blocked, noDefaults])
    expect(all).toEqual([
      { applicationId: 'running', componentIds: ['running:binary', 'running:data'] },
      { applicationId: 'ready', componentIds: ['ready:binary', 'ready:cache'] },
    ])
    const shown = catalog([ready, running, blocked, noDefaults])
    expect(selectedBytes(all, shown)).toBe(10 + 7 + 10 + 5)
    expect(selectionHasUserData(all, shown)).toBe(true)
    expect(selectionHasUserData(setApplicationSelected([], ready, true), shown)).toBe(false)
  })

  it('offers select-all only while it would add an application', () => {
    expect(canSelectMore([], [])).toBe(false)
    expect(canSelectMore([], [blocked, noDefaults])).toBe(false)
    expect(canSelectMore([], [ready, blocked])).toBe(true)
    expect(canSelectMore(selectAll([], [ready, running]), [ready, running, blocked])).toBe(false)
  })

  it('never selects more applications than one batch takes, and says when it held some back', () => {
    const many = Array.from({ length: 226 }, (_, index) => candidate(`app${index}`))
    expect(selectAllLimited([], many)).toBe(true)
    expect(selectAllLimited([], many.slice(0, MAX_UNINSTALL_BATCH))).toBe(false)
    const all = selectAll([], many)
    expect(all).toHaveLength(MAX_UNINSTALL_BATCH)
    expect(all.map((entry) => entry.applicationId)).toEqual(many.slice(0, MAX_UNINSTALL_BATCH).map((entry) => entry.applicationId))
    expect(canSelectMore(all, many)).toBe(false)
    expect(selectAll(all, many)).toBe(all)
    const outside = many[MAX_UNINSTALL_BATCH]
    expect(setApplicationSelected(all, outside, true)).toBe(all)
    expect(toggleComponent(all, outside, `${outside.applicationId}:data`)).toBe(all)
    // A selected application keeps its components changeable, and one leaving makes room again.
    expect(toggleComponent(all, many[0], 'app0:data')).toHaveLength(MAX_UNINSTALL_BATCH)
    const fewer = setApplicationSelected(all, many[0], false)
    expect(setApplicationSelected(fewer, outside, true)).toHaveLength(MAX_UNINSTALL_BATCH)
  })

  // A box ticked past the limit would show ticked while the batch leaves it out: a full batch holds
  // every unselected application out, and its box says why, in the user's language.
  it.each([
    ['en-US', 'At most 128 applications can be uninstalled at once: clear one to choose this one.'],
    ['ja-JP', '一度にアンインストールできるアプリは 128 個までです。このアプリを選ぶには、選択中のアプリを 1 つ外してください。'],
  ])('a full batch holds the other applications out and says why (%s)', async (language, why) => {
    const { applyLanguage, translate } = await import('@/i18n')
    const many = Array.from({ length: 130 }, (_, index) => candidate(`Cap App ${String(index + 1).padStart(3, '0')}`))
    const all = selectAll([], many)
    expect(many.filter((entry) => heldOutOfFullBatch(all, entry.applicationId)).map((entry) => entry.applicationId)).toEqual([
      'Cap App 129',
      'Cap App 130',
    ])
    expect(heldOutOfFullBatch(all.slice(1), 'Cap App 129')).toBe(false)
    applyLanguage(language)
    expect(translate('applicationUninstall.batchFull', { count: '128' })).toBe(why)
    applyLanguage('en-US')
  })

  it('lists a plan in the order of the list, whatever order the plan came in', () => {
    const shown = ['Batch App 2', 'Batch App 10', 'Batch App 19', 'Batch App 63', 'Batch App 119'].map((name) => candidate(name))
    const plan = ['Batch App 19', 'gone', 'Batch App 119', 'Batch App 63', 'Batch App 2', 'Batch App 10'].map((applicationId) => ({ applicationId }))
    const ordered = (sort: Parameters<typeof nextSort>[0]) =>
      inListOrder(plan, (entry) => entry.applicationId, catalog([...shown].reverse()), sort, 'en-US').map((entry) => entry.applicationId)
    expect(ordered({ key: 'name', direction: 'ascending' })).toEqual(['Batch App 2', 'Batch App 10', 'Batch App 19', 'Batch App 63', 'Batch App 119', 'gone'])
    expect(ordered({ key: 'name', direction: 'descending' })).toEqual(['Batch App 119', 'Batch App 63', 'Batch App 19', 'Batch App 10', 'Batch App 2', 'gone'])
  })
})

function result(entries: { applicationId: string; statuses: { kind: Component['kind']; status: 'completed' | 'cancelled' | 'failed' }[] }[]): BatchResult {
  const results = entries.map((entry) => ({
    planId: `plan-${entry.applicationId}`,
    applicationId: entry.applicationId,
    applicationName: entry.applicationId,
    expectedBytes: 10,
    previewedBytes: 10,
    releasedBytes: 10,
    previewedItemCount: entry.statuses.length,
    affectedItemCount: entry.statuses.filter((status) => status.status === 'completed').length,
    failedItemCount: entry.statuses.filter((status) => status.status === 'failed').length,
    releasedBytesIsEstimate: false,
    restartRequired: false,
    dryRun: false,
    actions: entry.statuses.map((status, index) => ({ componentId: `c${index}`, kind: status.kind, status: status.status, expectedBytes: 1, releasedBytes: 1 })),
    historySaved: true,
  }))
  const failed = results.reduce((total, entry) => total + entry.failedItemCount, 0)
  return {
    batchId: 'batch',
    expectedBytes: 20,
    previewedBytes: 20,
    releasedBytes: 20,
    selectedApplicationCount: results.length,
    previewedApplicationCount: results.length,
    affectedApplicationCount: results.filter((entry) => entry.affectedItemCount > 0).length,
    failedApplicationCount: results.filter((entry) => entry.failedItemCount > 0).length,
    previewedItemCount: 0,
    affectedItemCount: 0,
    failedItemCount: failed,
    releasedBytesIsEstimate: false,
    restartRequired: false,
    dryRun: false,
    results,
  }
}

describe('after an execution', () => {
  it('removes applications whose executable or uninstaller completed and counts elevation-needing ones as ready', () => {
    const shown = catalog([
      candidate('gone'),
      candidate('native'),
      candidate('cacheOnly'),
      candidate('failed'),
      candidate('elevated', { capability: 'requiresElevation', platform: 'macosBundle' }),
      candidate('running', { capability: 'applicationRunning' }),
    ])
    const executed = result([
      { applicationId: 'gone', statuses: [{ kind: 'applicationBinary', status: 'completed' }] },
      { applicationId: 'native', statuses: [{ kind: 'nativeInstaller', status: 'completed' }, { kind: 'cache', status: 'failed' }] },
      { applicationId: 'cacheOnly', statuses: [{ kind: 'cache', status: 'completed' }] },
      { applicationId: 'failed', statuses: [{ kind: 'applicationBinary', status: 'failed' }] },
    ])
    const after = catalogAfterExecution(shown, executed)
    expect(names(after.candidates)).toEqual(['cacheOnly', 'failed', 'elevated', 'running'])
    expect([after.readyCount, after.blockedCount]).toEqual([3, 1])
    expect(finalProgress(executed, 5).completedApplications.map((entry) => entry.status)).toEqual(['completed', 'failed', 'completed', 'failed'])
    const cancelled = result([{ applicationId: 'x', statuses: [{ kind: 'cache', status: 'failed' }, { kind: 'cache', status: 'cancelled' }] }])
    expect(finalProgress(cancelled, 5)).toMatchObject({ stage: 'finalizing', completedApplications: [{ applicationId: 'x', status: 'cancelled' }] })
  })
})

function deferred<T>() {
  let resolve!: (value: T) => void
  const promise = new Promise<T>((done) => (resolve = done))
  return { promise, resolve }
}

function preparation(failedItemCount: number, batchId = 'batch') {
  return {
    plan: { schemaVersion: 1, batchId, batchHash: 'h', createdAtMs: 1, catalogRevision: 'rev-1', plans: [], expectedBytes: 0 },
    preview: { ...result([]), batchId, failedItemCount },
  }
}

describe('uninstall store', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    resetBackend()
    progressHandlers.length = 0
    listeners.length = 0
  })

  it('scans on request, drops an earlier preview, and a cancel asked for is no error', async () => {
    const store = useApplicationsStore()
    store.uninstallPreview = preparation(0).preview
    answers.scan_application_uninstall_catalog = () => {
      progressHandlers[0]?.({ itemsScanned: 3 })
      expect(store.uninstallProgress).toEqual({ itemsScanned: 3 })
      return catalog([candidate('a')])
    }
    await store.scanUninstallCatalog()
    expect(store.uninstallCatalog?.candidates).toHaveLength(1)
    expect(store.uninstallPreview).toBeNull()
    expect([store.scanningUninstallCatalog, store.uninstallProgress]).toEqual([false, null])

    const scan = deferred<unknown>()
    answers.scan_application_uninstall_catalog = () => scan.promise
    const running = store.scanUninstallCatalog()
    await store.scanUninstallCatalog()
    expect(calls.filter((call) => call.command === 'scan_application_uninstall_catalog')).toHaveLength(2)
    await store.cancelUninstallCatalogScan()
    scan.resolve(Promise.reject({ code: 'operationCancelled', details: {}, retryable: false }))
    await running
    expect(useAppStore().errorCode).toBeNull()
    expect([store.scanningUninstallCatalog, store.cancellingUninstallCatalog]).toEqual([false, false])
    expect(store.uninstallCatalog?.candidates).toHaveLength(1)
  })

  it('closes gracefully, offers the force for what stays running, and applications kept open leave the selection', async () => {
    const store = useApplicationsStore()
    const first = candidate('first', { capability: 'applicationRunning', runningProcesses: ['first.exe'] })
    const second = candidate('second', { capability: 'applicationRunning', runningProcesses: ['second.exe'] })
    store.setUninstallCatalog(catalog([first, second, candidate('third')]))
    store.uninstallSelection = selectAll([], store.uninstallCatalog!.candidates)
    const closeAnswer = (mode: string, remaining: string[]) => ({
      closeResult: {
        mode,
        matchedProcessCount: 2,
        requestedProcessCount: 2,
        remainingProcessCount: remaining.length,
        failedTargetCount: 0,
        targets: ['first', 'second'].map((id) => ({ targetId: id, status: 'completed', matchedProcessCount: 1, requestedProcessCount: 1, remainingProcesses: remaining.includes(id) ? [`${id}.exe`] : [] })),
        elapsedMs: 1,
      },
      catalog: catalog([candidate('first'), { ...second }, candidate('third')], 'rev-2'),
    })
    answers.close_application_uninstall_applications = (args) =>
      closeAnswer((args!.request as { mode: string }).mode, (args!.request as { mode: string }).mode === 'graceful' ? ['second'] : ['second'])

    expect(await store.closeForUninstall(['first', 'second'], 'graceful')).toEqual(['second'])
    expect(calls.at(-1)?.args).toEqual({ request: { applicationIds: ['first', 'second'], mode: 'graceful' }, catalogRevision: 'rev-1' })
    expect(store.uninstallCatalog?.catalogRevision).toBe('rev-2')
    expect(await store.closeForUninstall(['second'], 'force')).toEqual(['second'])
    expect(calls.at(-1)?.args).toMatchObject({ request: { applicationIds: ['second'], mode: 'force' }, catalogRevision: 'rev-2' })
    store.deselectUninstallApplications(['second'])
    expect(store.uninstallSelection.map((entry) => entry.applicationId)).toEqual(['first', 'third'])
    expect(store.closingUninstallApplications).toBe(false)

    answers.close_application_uninstall_applications = () => Promise.reject({ code: 'operationFailed', details: {}, retryable: false })
    expect(await store.closeForUninstall(['first'], 'graceful')).toBeNull()
    expect(useAppStore().errorCode).toBe('operationFailed')
    expect(store.closingUninstallApplications).toBe(false)
  })

  it('uses only the latest preparation, keeps no plan when an item failed, and needs a catalogue revision', async () => {
    const store = useApplicationsStore()
    store.setUninstallCatalog(catalog([candidate('a')]))
    store.uninstallSelection = selectAll([], store.uninstallCatalog!.candidates)
    const slow = deferred<unknown>()
    answers.prepare_application_uninstall_batch = () => slow.promise
    const stale = store.prepareUninstall()
    answers.prepare_application_uninstall_batch = () => preparation(1, 'latest')
    expect(await store.prepareUninstall()).toBe(true)
    slow.resolve(preparation(0, 'stale'))
    expect(await stale).toBe(false)
    expect(calls.at(-1)?.args).toEqual({ selections: [{ applicationId: 'a', componentIds: ['a:binary', 'a:cache'] }], catalogRevision: 'rev-1' })
    expect(store.uninstallPreview?.batchId).toBe('latest')
    expect(store.uninstallPlan).toBeNull()
    expect(store.preparingUninstall).toBe(false)

    answers.prepare_application_uninstall_batch = () => preparation(0, 'clean')
    await store.prepareUninstall()
    expect(store.uninstallPlan?.batchId).toBe('clean')

    store.setUninstallCatalog(catalog([candidate('a')], null))
    const before = calls.length
    expect(await store.prepareUninstall()).toBe(false)
    expect(calls.length).toBe(before)
    expect(useAppStore().errorCode).toBe('operationFailed')
  })

  it('executes the plan with progress, removes uninstalled applications and reloads the history silently', async () => {
    const store = useApplicationsStore()
    store.setUninstallCatalog(catalog([candidate('a'), candidate('b')]))
    store.uninstallPlan = preparation(0).plan
    store.uninstallPreview = preparation(0).preview
    answers.execute_application_uninstall_batch = () => {
      progressHandlers[0]?.({ stage: 'uninstalling', completedApplications: [], elapsedMs: 40 })
      expect(store.uninstallExecutionProgress?.stage).toBe('uninstalling')
      return result([{ applicationId: 'a', statuses: [{ kind: 'applicationBinary', status: 'completed' }] }])
    }
    await store.executeUninstall('prompt text')
    expect(calls.find((call) => call.command === 'execute_application_uninstall_batch')?.args).toEqual({
      plan: preparation(0).plan,
      dryRun: false,
      authorizationPrompt: 'prompt text',
    })
    expect(names(store.uninstallCatalog!.candidates)).toEqual(['b'])
    expect(store.uninstallExecutionProgress?.stage).toBe('finalizing')
    expect([store.uninstallPlan, store.uninstallPreview, store.executingUninstall]).toEqual([null, null, false])
    expect(calls.some((call) => call.command === 'list_history')).toBe(true)
    expect(useToastStore().toasts.at(-1)?.kind).toBe('success')
  })

  // The batch plan comes back with its plans by application id; the run (and its record) takes
  // them in the order the list shows, by name here, or by size when the list is sorted so.
  it('runs the batch in the order the list shows its applications', async () => {
    const store = useApplicationsStore()
    store.setUninstallCatalog(
      catalog([
        candidate('id-1', { name: 'Zeta', totalBytes: 30 }),
        candidate('id-2', { name: 'Alpha', totalBytes: 5 }),
        candidate('id-3', { name: 'Mu', totalBytes: 20 }),
      ]),
    )
    const plan = (applicationId: string) => ({ planId: `plan-${applicationId}`, applicationId, catalogRevision: 'rev-1', items: [], expectedBytes: 0, planHash: 'h' })
    const sent: string[][] = []
    answers.execute_application_uninstall_batch = (args) => {
      sent.push((args!.plan as { plans: { applicationId: string }[] }).plans.map((one) => one.applicationId))
      return result([])
    }
    for (const sort of [store.uninstallSort, { key: 'size', direction: 'descending' }] as UninstallSort[]) {
      store.uninstallSort = sort
      store.uninstallPlan = { ...preparation(0).plan, plans: [plan('id-1'), plan('id-2'), plan('id-3')] } as never
      await store.executeUninstall('prompt')
    }
    expect(sent).toEqual([
      ['id-2', 'id-3', 'id-1'],
      ['id-1', 'id-3', 'id-2'],
    ])
  })

  // An application registered in both views whose uninstaller removes one stays registered: the run
  // fails, and the list must show it as it now is (the other view's size) for a retry to work. A
  // cancelled run reads the list too: an uninstaller may have gone on.
  it('reads the list again after every run, whatever it did, keeping it on screen meanwhile', async () => {
    const store = useApplicationsStore()
    const both = candidate('both', { totalBytes: 600_000 })
    store.setUninstallCatalog(catalog([both, candidate('other')]))
    store.setUninstallSelection([{ applicationId: 'both', componentIds: ['both:binary'] }])
    store.uninstallPlan = preparation(0).plan
    answers.execute_application_uninstall_batch = () => result([{ applicationId: 'both', statuses: [{ kind: 'nativeInstaller', status: 'failed' }] }])
    const reread = deferred<unknown>()
    answers.scan_application_uninstall_catalog = () => reread.promise
    await store.executeUninstall('prompt')
    expect(calls.filter((call) => call.command === 'scan_application_uninstall_catalog')).toHaveLength(1)
    expect([store.refreshingUninstallCatalog, store.uninstallBusy, store.scanningUninstallCatalog]).toEqual([true, true, false])
    expect(store.uninstallCatalog?.candidates.find((entry) => entry.applicationId === 'both')?.totalBytes).toBe(600_000)
    reread.resolve(catalog([candidate('both', { totalBytes: 500_000 }), candidate('other')], 'rev-2'))
    await vi.waitFor(() => expect(store.refreshingUninstallCatalog).toBe(false))
    expect(store.uninstallCatalog?.catalogRevision).toBe('rev-2')
    expect(store.uninstallCatalog?.candidates.find((entry) => entry.applicationId === 'both')?.totalBytes).toBe(500_000)
    expect(store.uninstallSelection.map((entry) => entry.applicationId)).toEqual(['both'])
    expect(store.uninstallLastResult?.results).toHaveLength(1)

    // Cancelled: read again too; a list that cannot be read stays as it was, unreported.
    store.uninstallPlan = preparation(0).plan
    const run = deferred<unknown>()
    answers.execute_application_uninstall_batch = () => run.promise
    answers.scan_application_uninstall_catalog = () => Promise.reject({ code: 'operationBusy', details: {}, retryable: true })
    const executing = store.executeUninstall('prompt')
    await store.cancelUninstallExecution()
    run.resolve(Promise.reject({ code: 'operationCancelled', details: {}, retryable: false }))
    await executing
    await vi.waitFor(() => expect(store.refreshingUninstallCatalog).toBe(false))
    expect(calls.filter((call) => call.command === 'scan_application_uninstall_catalog')).toHaveLength(2)
    expect(store.uninstallCatalog?.catalogRevision).toBe('rev-2')
    expect(useAppStore().errorCode).toBeNull()
  })

  // After a cancel an uninstaller may go on, and end while the list is read or another run goes on:
  // the list must not stay at what a read begun before it ended saw.
  it('reads the list again when an uninstaller left running ends, after whatever read or run was going on', async () => {
    const store = useApplicationsStore()
    const followers = () => listeners.filter((entry) => entry.name === APPLICATION_UNINSTALL_SETTLED_EVENT)
    const settle = () => followers().forEach((entry) => entry.handler({ settledRecordCount: 1 }))
    const scans = () => calls.filter((call) => call.command === 'scan_application_uninstall_catalog').length
    expect(followers()).toHaveLength(0)
    answers.scan_application_uninstall_catalog = () => catalog([candidate('going'), candidate('other'), candidate('last')])
    await store.scanUninstallCatalog()
    await store.scanUninstallCatalog()
    expect(followers()).toHaveLength(1)

    answers.scan_application_uninstall_catalog = () => catalog([candidate('other'), candidate('last')], 'rev-2')
    settle()
    await vi.waitFor(() => expect(names(store.uninstallCatalog!.candidates)).toEqual(['other', 'last']))
    expect([scans(), store.uninstallCatalogOutdated]).toEqual([3, false])

    // One ends while a run goes on, another while the list is read after it.
    store.uninstallPlan = preparation(0).plan
    const run = deferred<unknown>()
    answers.execute_application_uninstall_batch = () => run.promise
    const executing = store.executeUninstall('prompt')
    settle()
    await Promise.resolve()
    expect(scans()).toBe(3)
    const stale = deferred<unknown>()
    answers.scan_application_uninstall_catalog = () => stale.promise
    run.resolve(result([{ applicationId: 'other', statuses: [{ kind: 'nativeInstaller', status: 'cancelled' }] }]))
    await executing
    expect(scans()).toBe(4)
    settle()
    answers.scan_application_uninstall_catalog = () => catalog([], 'rev-4')
    stale.resolve(catalog([candidate('last')], 'rev-3'))
    await vi.waitFor(() => expect(store.uninstallCatalog?.catalogRevision).toBe('rev-4'))
    expect([scans(), store.uninstallBusy, store.uninstallCatalogOutdated]).toEqual([5, false, false])
  })

  it('reads a history already read again when uninstall records were settled', async () => {
    const history = useHistoryStore()
    const record = (outcome: string) => [{ operationId: 'op', category: 'applicationUninstall', outcome }]
    answers.list_history = () => record('cancelled')
    await history.load()
    answers.list_history = () => record('completed')
    listeners.filter((entry) => entry.name === APPLICATION_UNINSTALL_SETTLED_EVENT).forEach((entry) => entry.handler({ settledRecordCount: 1 }))
    await vi.waitFor(() => expect(history.records.map((entry) => entry.outcome)).toEqual(['completed']))
    expect(calls.filter((call) => call.command === 'list_history')).toHaveLength(2)
  })

  it('writes the result toast again, whole, in the language switched to', async () => {
    const { applyLanguage, loadLanguage } = await import('@/i18n')
    await loadLanguage('zh-TW')
    applyLanguage('en-US')
    const store = useApplicationsStore()
    store.setUninstallCatalog(catalog([candidate('a')]))
    store.uninstallPlan = preparation(0).plan
    store.uninstallPreview = preparation(0).preview
    answers.execute_application_uninstall_batch = () => result([{ applicationId: 'a', statuses: [{ kind: 'applicationBinary', status: 'completed' }] }])
    await store.executeUninstall('prompt text')
    const toast = () => useToastStore().toasts.at(-1)!
    expect(toast().description).toMatch(/^1 application removed/)
    applyLanguage('zh-TW')
    useToastStore().rewrite()
    expect(toast().description).toMatch(/^已移除 1 個應用程式/)
    expect(toast().description).not.toMatch(/[a-z]{3,}/)
    applyLanguage('en-US')
  })

  it('treats a cancel the user asked for as no error and reports a failed cancel call', async () => {
    const store = useApplicationsStore()
    store.setUninstallCatalog(catalog([candidate('a')]))
    store.uninstallPlan = preparation(0).plan
    const run = deferred<unknown>()
    answers.execute_application_uninstall_batch = () => run.promise
    const executing = store.executeUninstall('prompt')
    await store.cancelUninstallExecution()
    expect(calls.at(-1)?.command).toBe('cancel_application_uninstall_execution')
    run.resolve(Promise.reject({ code: 'operationCancelled', details: {}, retryable: false }))
    expect(await executing).toBeNull()
    expect(useAppStore().errorCode).toBeNull()
    expect(store.uninstallPlan).toBeNull()
    expect(useToastStore().toasts.map((toast) => toast.id)).toContain(UNINSTALL_CANCELLATION_TOAST)
    expect([store.executingUninstall, store.cancellingUninstall]).toEqual([false, false])

    store.uninstallPlan = preparation(0).plan
    const second = deferred<unknown>()
    answers.execute_application_uninstall_batch = () => second.promise
    answers.cancel_application_uninstall_execution = () => Promise.reject({ code: 'operationFailed', details: {}, retryable: false })
    const again = store.executeUninstall('prompt')
    await store.cancelUninstallExecution()
    expect(useAppStore().errorCode).toBe('operationFailed')
    expect(store.cancellingUninstall).toBe(false)
    second.resolve(result([]))
    await again
  })
})

describe('uninstall texts', () => {
  const read = (file: string) => fs.readFileSync(new URL(`../../src/${file}`, import.meta.url), 'utf8')
  const group = (locale: string) => JSON.parse(read(`locales/${locale}.json`)).applicationUninstall
  const leaves = (node: unknown, prefix = ''): string[] =>
    typeof node === 'object' && node !== null
      ? Object.entries(node).flatMap(([key, value]) => leaves(value, prefix ? `${prefix}.${key}` : key))
      : [prefix]

  it('has the same keys in every locale, and every key the screen and store use exists', () => {
    const english = leaves(group('en-US')).sort()
    for (const locale of ['zh-CN', 'zh-TW', 'ja-JP']) expect(leaves(group(locale)).sort(), locale).toEqual(english)
    const used = [read('views/ApplicationUninstallView.vue'), read('stores/applications.ts')]
      .flatMap((source) => [...source.matchAll(/'applicationUninstall\.([\w.]+)'/g)].map((match) => match[1]))
    expect(used.length).toBeGreaterThan(10)
    for (const key of used) expect(english, key).toContain(key)
    // Keys built from a value: every capability, kind, risk, filter, sort key, stage and status has a text.
    const values: Record<string, readonly string[]> = {
      capability: ['ready', 'requiresElevation', 'applicationRunning', 'viewOnly', 'protectedApplication'],
      kinds: ['applicationBinary', 'nativeInstaller', 'cache', 'applicationSupport', 'preferences', 'logs', 'savedState', 'sandboxContainer', 'webData'],
      risk: ['required', 'rebuildable', 'userData'],
      filters: statusFiltersFor('macos'),
      sort: ['name', 'status', 'size', 'date'],
      'progress.stages': ['validating', 'uninstalling', 'finalizing'],
      'progress.status': ['completed', 'cancelled', 'failed'],
    }
    for (const [prefix, names] of Object.entries(values)) for (const name of names) expect(english).toContain(`${prefix}.${name}`)
  })

  it.each([
    ['en-US', 'Stop uninstalling', 'Keep uninstalling'],
    ['ja-JP', 'アンインストールを中止', 'アンインストールを続ける'],
  ])('names the choices of stopping a run by what they do, never a bare "Cancel" (%s)', async (language, stop, keep) => {
    const { applyLanguage, translate } = await import('@/i18n')
    applyLanguage(language)
    expect([translate('applicationUninstall.progress.cancel'), translate('applicationUninstall.progress.confirm')]).toEqual([stop, stop])
    expect(translate('applicationUninstall.progress.keepGoing')).toBe(keep)
    expect([stop, keep]).not.toContain(translate('common.cancel'))
    applyLanguage('en-US')
  })

  it('writes the plan summary with the forms its counts need', async () => {
    const { applyLanguage, translatePlural } = await import('@/i18n')
    applyLanguage('en-US')
    const summary = (applications: number, items: number, size: string) =>
      translatePlural('applicationUninstall.plan.summary', applications, { items: translatePlural('applicationUninstall.plan.items', items, { size }) })
    expect(summary(1, 1, '2.00 KB')).toBe('1 application · 1 item · 2.00 KB')
    expect(summary(2, 3, '13.0 KB')).toBe('2 applications · 3 items · 13.0 KB')
  })
})
