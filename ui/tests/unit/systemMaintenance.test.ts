import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import fs from 'node:fs'
import { answers, calls, resetBackend } from './support/fakeBackend'

vi.mock('@/services/ipc/client', () => import('./support/fakeBackend'))
vi.mock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))
const eventHandlers: ((payload: unknown) => void)[] = []
vi.mock('@/services/ipc/events', () => ({
  listen: vi.fn(async (_name: string, handler: (payload: unknown) => void) => {
    eventHandlers.push(handler)
    return () => undefined
  }),
  withListener: vi.fn((_name: string, _handler: unknown, run: () => Promise<unknown>) => run()),
}))

const { keepNewest } = await import('@/services/systemMaintenance')
const { listen } = await import('@/services/ipc/events')
const { log } = await import('@/services/logging')
const { applyLanguage } = await import('@/i18n')
const { SUPPORTED_LOCALES } = await import('@/i18n/locales')
const { useAppStore } = await import('@/stores/app')
const { useSystemMaintenanceStore, resetSystemMaintenanceStateForTests, authorizationPrompt, taskName, MAINTENANCE_TICK_MS } =
  await import('@/stores/systemMaintenance')
const { FINISHED_JOB_LIMIT, availabilityCounts, canRunTask, jobProgressLine, promptDeclined, shownAvailability } = await import(
  '@/shared/maintenance'
)
type SystemMaintenanceJob = import('@/services/systemMaintenance').SystemMaintenanceJob
type SystemMaintenanceScan = import('@/services/systemMaintenance').SystemMaintenanceScan
type SystemMaintenanceTaskItem = import('@/services/systemMaintenance').SystemMaintenanceTaskItem

const TASK_NAMES = [
  'system-integrity',
  'search-index',
  'explorer-cache',
  'update-components',
  'print-queue',
  'performance-counters',
  'system-disk',
  'audio-service',
  'store-cache',
  'dns-cache',
  'time-sync',
]
const TASKS = TASK_NAMES.map((name) => `windows.maintenance.${name}`)
const DNS = 'windows.maintenance.dns-cache'
const INTEGRITY = 'windows.maintenance.system-integrity'

function item(taskId: string, status: SystemMaintenanceTaskItem['status'] = 'available'): SystemMaintenanceTaskItem {
  return {
    taskId,
    category: taskId === DNS ? 'network' : 'systemRepair',
    riskLevel: taskId === INTEGRITY ? 'caution' : 'standard',
    status,
    requiresElevation: taskId !== DNS,
    requiresRestart: false,
    estimatedDurationSeconds: 10,
    diagnostic: status === 'unavailable' ? 'toolUnavailable' : null,
  }
}

let scanCount = 0
function scan(items = TASKS.map((id) => item(id))): SystemMaintenanceScan {
  scanCount += 1
  return {
    schemaVersion: 1,
    scanId: `system-maintenance-1-${scanCount}`,
    platform: 'windows',
    scannedAtMs: 0,
    elapsedMs: 1,
    items,
    summary: {
      itemCount: items.length,
      recommendedCount: items.filter((entry) => entry.status === 'recommended').length,
      availableCount: items.filter((entry) => entry.status === 'available').length,
      healthyCount: 0,
      unavailableCount: items.filter((entry) => entry.status === 'unavailable').length,
    },
    elevationAvailable: true,
  }
}

function job(
  executionId: string,
  revision: number,
  status: SystemMaintenanceJob['status'],
  extra: Partial<SystemMaintenanceJob> = {},
): SystemMaintenanceJob {
  return {
    executionId,
    scanId: 'system-maintenance-1-1',
    taskId: DNS,
    revision,
    status,
    cancelable: status === 'queued' || status === 'running',
    queuedAtMs: 1_000,
    startedAtMs: status === 'queued' ? null : 2_000,
    finishedAtMs: status === 'finished' ? 3_000 : null,
    progress: null,
    result:
      status === 'finished'
        ? { taskId: extra.taskId ?? DNS, status: 'completed', mutationState: 'changed', verified: true, requiresRestart: false, failureReason: null }
        : null,
    ...extra,
  }
}

const failed = (mutationState: 'notChanged' | 'changed' | 'mayHaveChanged', taskId = DNS) => ({
  taskId,
  status: 'failed' as const,
  mutationState,
  verified: false,
  requiresRestart: false,
  failureReason: 'unsupported' as const,
})

const commandsCalled = (command: string) => calls.filter((call) => call.command === command)
const deliver = (payload: SystemMaintenanceJob) => eventHandlers.forEach((handler) => handler(payload))
const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

beforeEach(() => {
  setActivePinia(createPinia())
  resetSystemMaintenanceStateForTests()
  eventHandlers.length = 0
  scanCount = 0
  vi.mocked(listen).mockClear()
  vi.mocked(log.info).mockClear()
  vi.mocked(log.warn).mockClear()
  vi.mocked(log.error).mockClear()
  resetBackend({
    get_system_maintenance_runtime: () => ({ catalog: null, executions: [] }),
    scan_system_maintenance: () => scan(),
  })
  applyLanguage('en-US')
})

afterEach(() => {
  vi.useRealTimers()
})

describe('maintenance job updates', () => {
  it('keeps the newest revision of each execution, whatever the order of arrival', () => {
    let jobs: SystemMaintenanceJob[] = []
    for (const update of [job('a', 2, 'running'), job('b', 1, 'queued'), job('a', 4, 'finished'), job('a', 3, 'running')]) {
      jobs = keepNewest(jobs, update)
    }
    expect(jobs.map((entry) => [entry.executionId, entry.revision, entry.status])).toEqual([
      ['a', 4, 'finished'],
      ['b', 1, 'queued'],
    ])
    expect(keepNewest(jobs, job('b', 1, 'running'))).toBe(jobs)
  })

  it.each([
    ['an older revision', [job('a', 6, 'running'), job('a', 5, 'running', { progress: { phase: 'verifying', currentStep: 2, totalSteps: 2, percent: 90 } })], 6, false],
    ['the same revision again', [job('a', 6, 'running'), job('a', 6, 'cancelling')], 6, false],
    ['"running" after "finished"', [job('a', 6, 'finished'), job('a', 7, 'running')], 6, true],
    ['"queued" after "cancelling"', [job('a', 3, 'cancelling'), job('a', 4, 'queued')], 3, true],
    ['a newer revision', [job('a', 5, 'running'), job('a', 6, 'cancelling')], 6, false],
  ])('%s: the store keeps the right record', (_name, updates, revision, regressionLogged) => {
    const store = useSystemMaintenanceStore()
    for (const update of updates) store.applyJob(update, { live: false })
    expect(store.executions.a.revision).toBe(revision)
    const ignored = vi.mocked(log.warn).mock.calls.filter(([, event]) => event === 'execution_update_ignored')
    expect(ignored.length).toBe(regressionLogged ? 1 : 0)
    if (regressionLogged) expect(ignored[0][2]).toMatchObject({ reason: 'statusRegression' })
  })

  it(`keeps ${FINISHED_JOB_LIMIT} finished jobs: the 65th drops the one that finished first, running jobs always stay`, () => {
    const store = useSystemMaintenanceStore()
    store.applyJob(job('running', 2, 'running', { queuedAtMs: 0 }), { live: false })
    // Finish times in shuffled order; "f-17" finished first (one with no finish time counts by queue time).
    const order = Array.from({ length: FINISHED_JOB_LIMIT + 1 }, (_, index) => (index * 37) % (FINISHED_JOB_LIMIT + 1))
    for (const [index, rank] of order.entries()) {
      const finishedAtMs = rank === 0 ? null : 10_000 + rank
      store.applyJob(job(`f-${index}`, 3, 'finished', { finishedAtMs, queuedAtMs: rank === 0 ? 5_000 : 1_000 }), { live: false })
    }
    const kept = Object.keys(store.executions)
    expect(kept).toHaveLength(FINISHED_JOB_LIMIT + 1)
    expect(kept).toContain('running')
    expect(kept).not.toContain('f-0')
  })
})

describe('initialisation', () => {
  it('subscribes once, restores the runtime without a scan and logs it; a second opening asks nothing', async () => {
    const running = job('system-maintenance-1-1', 3, 'running', { progress: { phase: 'refreshingNetwork', currentStep: 1, totalSteps: 2, percent: null } })
    const finished = job('system-maintenance-1-0', 4, 'finished', { taskId: 'windows.maintenance.time-sync', queuedAtMs: 10 })
    answers.get_system_maintenance_runtime = () => ({ catalog: scan(), executions: [running, finished] })
    const store = useSystemMaintenanceStore()
    await Promise.all([store.initialize(), store.initialize()])
    await store.initialize()
    expect(listen).toHaveBeenCalledTimes(1)
    expect(commandsCalled('get_system_maintenance_runtime')).toHaveLength(1)
    expect(commandsCalled('scan_system_maintenance')).toHaveLength(0)
    expect(store.executions[running.executionId]).toEqual(running)
    expect(store.busy).toBe(true)
    expect(log.info).toHaveBeenCalledWith('system-maintenance', 'runtime_restored', { jobCount: 2, activeJobCount: 1, catalog: true })
    expect(store.lastResult?.executionId).toBe(finished.executionId)
    // An older finished job that arrives later does not replace the remembered result.
    store.applyJob(job('system-maintenance-0-9', 4, 'finished', { finishedAtMs: 1 }), { live: false })
    expect(store.lastResult?.executionId).toBe(finished.executionId)
  })

  it.each([
    ['no catalogue and no job', [], 1],
    ['no catalogue but a running job', [job('a', 2, 'running')], 0],
    ['no catalogue and only finished jobs', [job('a', 4, 'finished')], 1],
  ])('scans on opening with %s: %i scans', async (_name, executions, scans) => {
    answers.get_system_maintenance_runtime = () => ({ catalog: null, executions })
    const store = useSystemMaintenanceStore()
    await store.initialize()
    expect(commandsCalled('scan_system_maintenance')).toHaveLength(scans)
    expect(store.catalog !== null).toBe(scans === 1)
  })

  it('a failed restore is logged and reported, marks the scan failed, and the next opening tries again', async () => {
    const failure = { code: 'operationFailed', retryable: true, details: { operation: 'get_system_maintenance_runtime' } }
    answers.get_system_maintenance_runtime = () => {
      throw failure
    }
    vi.mocked(listen).mockRejectedValueOnce(new Error('the event stream could not be opened'))
    const store = useSystemMaintenanceStore()
    await store.initialize()
    // The subscription failed first: nothing else was asked, and the next opening subscribes again.
    expect(commandsCalled('get_system_maintenance_runtime')).toHaveLength(0)
    expect(store.scanFailed).toBe(true)
    await store.initialize()
    expect(store.listenerReady).toBe(true)
    expect(useAppStore().errorCode).toBe('operationFailed')
    expect(store.initialized).toBe(false)
    expect(log.error).toHaveBeenCalledWith('system-maintenance', 'runtime_restore_failed', expect.anything())
    answers.get_system_maintenance_runtime = () => ({ catalog: null, executions: [] })
    await store.initialize()
    expect(listen).toHaveBeenCalledTimes(2)
    expect(store.initialized).toBe(true)
    expect(store.scanFailed).toBe(false)
    expect(store.catalog?.items).toHaveLength(11)
  })

  it('a failed scan is shown, a cancelled one the user asked for is not; the busy flags clear either way', async () => {
    const store = useSystemMaintenanceStore()
    answers.scan_system_maintenance = () => {
      throw { code: 'permissionDenied', retryable: false, details: { operation: 'scan_system_maintenance' } }
    }
    await store.initialize()
    expect([store.scanFailed, store.scanning, useAppStore().errorCode]).toEqual([true, false, 'permissionDenied'])
    useAppStore().clearError()
    answers.scan_system_maintenance = () => {
      void store.cancelScan()
      throw { code: 'operationCancelled', retryable: false, details: { operation: 'scan_system_maintenance' } }
    }
    await store.scan()
    expect([store.scanFailed, store.scanning, store.cancellingScan, useAppStore().errorCode]).toEqual([false, false, false, null])
  })
})

describe('running tasks', () => {
  async function ready(items?: SystemMaintenanceTaskItem[]) {
    answers.get_system_maintenance_runtime = () => ({ catalog: scan(items), executions: [] })
    const store = useSystemMaintenanceStore()
    await store.initialize()
    return store
  }

  it.each([
    ['an available task without a job', 'available', null, true],
    ['a recommended task without a job', 'recommended', null, true],
    ['a healthy task', 'healthy', null, false],
    ['an unavailable task', 'unavailable', null, false],
    ['a task whose job runs', 'available', job('x', 2, 'running'), false],
    ['a task whose job is queued under an older scan', 'available', job('x', 1, 'queued', { scanId: 'old' }), false],
    ['a task that completed', 'available', job('x', 4, 'finished'), false],
    ['a task that failed without changing anything', 'available', job('x', 4, 'finished', { result: failed('notChanged') }), true],
    ['a task that failed after changing the system', 'available', job('x', 4, 'finished', { result: failed('changed') }), false],
    ['a task that failed and may have changed the system', 'available', job('x', 4, 'finished', { result: failed('mayHaveChanged') }), false],
    ['a task that completed under an older scan', 'available', job('x', 4, 'finished', { scanId: 'old' }), true],
  ] as const)('%s may run: %s', (_name, status, known, runnable) => {
    const catalog = { ...scan([item(DNS, status)]), scanId: 'system-maintenance-1-1' }
    expect(canRunTask(catalog.items[0], catalog, known ? [known] : [])).toBe(runnable)
  })

  it('the latest job of the current scan decides: a failure without change after an earlier success lets it run', () => {
    const catalog = { ...scan([item(DNS)]), scanId: 'system-maintenance-1-1' }
    const first = job('system-maintenance-1-1', 4, 'finished', { result: failed('changed') })
    const second = job('system-maintenance-1-2', 4, 'finished', { result: failed('notChanged') })
    expect(canRunTask(catalog.items[0], catalog, [second, first])).toBe(true)
    expect(canRunTask(catalog.items[0], catalog, [{ ...first, queuedAtMs: 2_000 }, second])).toBe(false)
  })

  it('runs with the translated prompt, applies the reply and cancels a cancelable job', async () => {
    const store = await ready()
    const catalog = store.catalog!
    answers.execute_system_maintenance = (args) => {
      const request = args?.request as { taskId: string; scanId: string }
      return job('system-maintenance-1-1', 2, 'running', { taskId: request.taskId, scanId: request.scanId })
    }
    answers.cancel_system_maintenance_execution = (args) =>
      job(String(args?.executionId), 3, 'cancelling', { cancelable: false, scanId: catalog.scanId })
    await store.run(DNS)
    expect(commandsCalled('execute_system_maintenance')[0].args).toEqual({
      request: { scanId: catalog.scanId, taskId: DNS, authorizationPrompt: authorizationPrompt(DNS) },
    })
    expect(authorizationPrompt(DNS)).toContain('Flush the DNS cache')
    const running = store.executions['system-maintenance-1-1']
    expect(running.status).toBe('running')
    expect(store.canRun(catalog.items.find((entry) => entry.taskId === DNS)!)).toBe(false)
    await store.cancel(running.executionId)
    expect(store.executions[running.executionId].status).toBe('cancelling')
    expect(store.canCancel(store.executions[running.executionId])).toBe(false)
    // Asked again for a job that can no longer be cancelled: nothing is sent.
    await store.cancel(running.executionId)
    expect(commandsCalled('cancel_system_maintenance_execution')).toHaveLength(1)
  })

  it.each([
    ['execute_system_maintenance', 'execution_request_failed'],
    ['cancel_system_maintenance_execution', 'execution_cancel_failed'],
  ])('a failed %s is logged with its code and shown, and its busy flag clears', async (command, event) => {
    const store = await ready()
    store.applyJob(job('system-maintenance-1-1', 2, 'running', { taskId: 'windows.maintenance.time-sync', scanId: store.catalog!.scanId }), { live: true })
    answers[command] = () => {
      throw { code: 'invalidInput', retryable: false, details: { operation: command } }
    }
    if (command === 'execute_system_maintenance') await store.run(DNS)
    else await store.cancel('system-maintenance-1-1')
    expect(log.error).toHaveBeenCalledWith('system-maintenance', event, expect.objectContaining({ code: 'invalidInput', retryable: false }))
    expect(useAppStore().errorCode).toBe('invalidInput')
    expect([store.requesting, store.cancelling]).toEqual([[], []])
  })

  it('a job finished by event rescans only when no other job is active and no scan runs', async () => {
    const store = await ready()
    const scanId = store.catalog!.scanId
    const other = job('system-maintenance-1-2', 2, 'running', { taskId: 'windows.maintenance.time-sync', scanId })
    store.applyJob(job('system-maintenance-1-1', 2, 'running', { scanId }), { live: true })
    store.applyJob(other, { live: true })
    deliver(job('system-maintenance-1-1', 5, 'finished', { scanId }))
    await settle()
    expect(commandsCalled('scan_system_maintenance')).toHaveLength(0)
    expect(store.lastResult?.executionId).toBe('system-maintenance-1-1')

    // The last one finishes while a scan the user started runs: still no second scan.
    let release: (value: SystemMaintenanceScan) => void = () => undefined
    answers.scan_system_maintenance = () => new Promise<SystemMaintenanceScan>((resolve) => (release = resolve))
    const userScan = store.scan()
    deliver({ ...other, revision: 4, status: 'finished', finishedAtMs: 4_000, result: failed('notChanged', other.taskId) })
    release(scan())
    await userScan
    await settle()
    expect(commandsCalled('scan_system_maintenance')).toHaveLength(1)

    // Alone and idle, a finished event rescans once; the restored runtime never does.
    answers.scan_system_maintenance = () => scan()
    store.applyJob(job('system-maintenance-1-3', 2, 'running', { scanId: store.catalog!.scanId }), { live: true })
    deliver(job('system-maintenance-1-3', 4, 'finished', { scanId: store.catalog!.scanId }))
    deliver(job('system-maintenance-1-3', 4, 'finished', { scanId: store.catalog!.scanId }))
    await settle()
    expect(commandsCalled('scan_system_maintenance')).toHaveLength(2)
    store.applyJob(job('system-maintenance-1-4', 4, 'finished'), { live: false })
    await settle()
    expect(commandsCalled('scan_system_maintenance')).toHaveLength(2)
  })

  it('a job that finishes before the reply of its run arrives rescans once the reply is in', async () => {
    const store = await ready()
    const scanId = store.catalog!.scanId
    answers.execute_system_maintenance = () => {
      deliver(job('system-maintenance-1-1', 2, 'running', { scanId }))
      deliver(job('system-maintenance-1-1', 4, 'finished', { scanId }))
      expect(commandsCalled('scan_system_maintenance')).toHaveLength(0)
      return job('system-maintenance-1-1', 2, 'running', { scanId })
    }
    await store.run(DNS)
    await settle()
    expect(store.executions['system-maintenance-1-1'].status).toBe('finished')
    expect(commandsCalled('scan_system_maintenance')).toHaveLength(1)
    expect(store.catalog!.scanId).not.toBe(scanId)
  })
})

describe('tasks that need administrator rights where no prompt can appear', () => {
  const items = [
    item(DNS, 'recommended'),
    item(INTEGRITY, 'recommended'),
    item('windows.maintenance.time-sync', 'available'),
    item('windows.maintenance.print-queue', 'unavailable'),
  ]

  it.each([
    [true, ['recommended', 'recommended', 'available', 'unavailable'], { healthy: 0, recommended: 2, available: 1, unavailable: 1 }],
    [false, ['recommended', 'unavailable', 'unavailable', 'unavailable'], { healthy: 0, recommended: 1, available: 0, unavailable: 3 }],
  ] as const)('with elevation available %s they show and count as not available, never recommended', (available, shown, counts) => {
    expect(items.map((entry) => shownAvailability(entry, available))).toEqual(shown)
    expect(availabilityCounts(items, available)).toEqual(counts)
    const catalog = { ...scan(items), elevationAvailable: available }
    expect(items.map((entry) => canRunTask(entry, catalog, []))).toEqual([true, available, available, false])
  })

  it('cannot run from the store, and the recommended filter leaves them out', async () => {
    answers.get_system_maintenance_runtime = () => ({ catalog: { ...scan(items), elevationAvailable: false }, executions: [] })
    const store = useSystemMaintenanceStore()
    await store.initialize()
    expect(store.items.map((entry) => store.canRun(entry))).toEqual([true, false, false, false])
    store.setFilter('recommended')
    expect(store.filteredItems.map((entry) => entry.taskId)).toEqual([DNS])
    expect(store.filterCounts.recommended).toBe(1)
    expect(store.availability.unavailable).toBe(3)
    await store.run(INTEGRITY)
    expect(commandsCalled('execute_system_maintenance')).toHaveLength(0)
  })

  it.each([
    ['a declined prompt: cancelled after it started, for a task that needs administrator rights', 'running', true, true],
    ['a queued job the user cancelled', 'queued', true, false],
    ['a task without administrator rights the user cancelled', 'running', false, false],
  ] as const)('%s', (_name, startedAs, requiresElevation, declined) => {
    const cancelled = { ...failed('notChanged'), failureReason: 'userCancelled' as const }
    const finished = job('x', 4, 'finished', { result: cancelled, startedAtMs: startedAs === 'queued' ? null : 2_000 })
    expect(promptDeclined(finished, { requiresElevation })).toBe(declined)
    expect(promptDeclined({ ...finished, result: failed('notChanged') }, { requiresElevation })).toBe(false)
  })
})

describe('progress line and ticker', () => {
  const t = (key: string, named?: Record<string, unknown>) => `${key.split('.').at(-1)}${named ? JSON.stringify(named) : ''}`

  it.each([
    ['no progress yet, queued 5 s ago', job('a', 1, 'queued', { queuedAtMs: 0 }), 5_400, 'preparing · seconds{"seconds":5}'],
    [
      'step, phase and percent at 59.4 s',
      job('a', 3, 'running', { startedAtMs: 600, progress: { phase: 'checkingSystemFiles', currentStep: 2, totalSteps: 2, percent: 40 } }),
      60_000,
      'step{"current":2,"total":2} · checkingSystemFiles · 40% · seconds{"seconds":59}',
    ],
    [
      'a step without a total, 125 s',
      job('a', 3, 'running', { startedAtMs: 0, progress: { phase: 'verifying', currentStep: 1, totalSteps: null, percent: 0 } }),
      125_000,
      'verifying · 0% · minutes{"minutes":2,"seconds":5}',
    ],
    ['a clock behind the start', job('a', 2, 'running', { startedAtMs: 10_000 }), 9_000, 'preparing · seconds{"seconds":0}'],
  ])('%s', (_name, entry, now, line) => {
    expect(jobProgressLine(entry, now, t)).toBe(line)
  })

  it('the ticker advances the clock every second while a screen shows it, and stops after', () => {
    vi.useFakeTimers({ now: 1_000_000 })
    const store = useSystemMaintenanceStore()
    store.startTicker()
    store.startTicker()
    vi.advanceTimersByTime(MAINTENANCE_TICK_MS * 3)
    expect(store.nowMs).toBe(1_003_000)
    store.stopTicker()
    vi.advanceTimersByTime(MAINTENANCE_TICK_MS)
    expect(store.nowMs).toBe(1_004_000)
    store.stopTicker()
    vi.advanceTimersByTime(MAINTENANCE_TICK_MS * 5)
    expect(store.nowMs).toBe(1_004_000)
  })
})

describe('maintenance texts', () => {
  const tables = Object.fromEntries(
    SUPPORTED_LOCALES.map((locale) => [
      locale,
      JSON.parse(fs.readFileSync(new URL(`../../src/locales/${locale}.json`, import.meta.url), 'utf8')).systemMaintenance,
    ]),
  )
  const leaves = (node: unknown, prefix = ''): string[] =>
    typeof node === 'object' && node !== null
      ? Object.entries(node).flatMap(([key, value]) => leaves(value, prefix ? `${prefix}.${key}` : key))
      : [prefix]

  it('every locale names and describes the eleven tasks and has the same keys as English', () => {
    const english = leaves(tables['en-US']).sort()
    for (const locale of SUPPORTED_LOCALES) {
      expect(leaves(tables[locale]).sort(), locale).toEqual(english)
      for (const taskId of TASKS) {
        const texts = tables[locale].items[taskId.replaceAll('.', '_')]
        expect(texts?.name?.trim() && texts?.description?.trim(), `${locale} ${taskId}`).toBeTruthy()
      }
    }
  })

  it('the authorisation prompt is one line of at most 240 characters for every task in every locale', () => {
    for (const locale of SUPPORTED_LOCALES) {
      applyLanguage(locale)
      for (const taskId of TASKS) {
        const prompt = authorizationPrompt(taskId)
        expect(prompt).toContain(taskName(taskId))
        expect(prompt.trim().length, `${locale} ${taskId}`).toBeLessThanOrEqual(240)
        expect(prompt).not.toMatch(/[\r\n]/)
      }
    }
    applyLanguage('en-US')
    expect(taskName('windows.maintenance.not-known-here')).toBe('Not Known Here')
  })
})
