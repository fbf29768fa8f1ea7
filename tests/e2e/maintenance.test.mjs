// System maintenance through the loopback host of the real executable: the catalogue scan on a
// sandbox machine whose Windows tools are copies of the multi-call stand-in, a dns-cache job
// followed through its events, and the runtime snapshot a reloaded screen asks for.
import assert from 'node:assert/strict'
import path from 'node:path'
import { afterEach, describe, test } from 'node:test'
import { callCommand, listenEvents, processRuns, startApp, until } from './harness.mjs'
import { FLUSH_DNS, SERVICES, maintenanceSandbox, scAnswers } from './maintenance-sandbox.mjs'

const TASKS = [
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
].map((name) => `windows.maintenance.${name}`)

/** A sandbox with the Windows tools as stand-in copies (never links) and their answers. */
const RESET_SCRIPT =
  'Stop-Process -Name explorer -Force -ErrorAction SilentlyContinue; Remove-Item -LiteralPath "$env:LOCALAPPDATA\\IconCache.db" -Force -ErrorAction SilentlyContinue; Remove-Item -Path "$env:LOCALAPPDATA\\Microsoft\\Windows\\Explorer\\iconcache*.db" -Force -ErrorAction SilentlyContinue; Remove-Item -Path "$env:LOCALAPPDATA\\Microsoft\\Windows\\Explorer\\thumbcache*.db" -Force -ErrorAction SilentlyContinue; Start-Process explorer.exe'
const QUERY_SCRIPT =
  "if ($null -ne (Get-Process -Name explorer -ErrorAction SilentlyContinue | Select-Object -First 1)) { Write-Output 'running' } else { Write-Output 'stopped' }"
const POWERSHELL_ARGUMENTS = ['-NoProfile', '-NonInteractive', '-Command']

function sandboxWith({ withoutTools = [], services = SERVICES, commands = {} } = {}) {
  return maintenanceSandbox({
    withoutTools,
    commands: { 'sc.exe': scAnswers(services), 'ipconfig.exe': FLUSH_DNS, ...commands },
  })
}

describe('system maintenance on a sandbox machine', () => {
  const cleanups = []
  afterEach(async () => {
    while (cleanups.length > 0) await cleanups.pop()()
  })

  async function launch(options) {
    const { sandbox, calls, driveC } = sandboxWith(options)
    cleanups.push(async () => sandbox.remove())
    const app = await startApp(sandbox)
    cleanups.push(async () => app.stop())
    return { app, calls, driveC }
  }

  test('the scan lists the eleven tasks in order and says why a task cannot run', { timeout: 60_000 }, async () => {
    const cases = [
      { options: {}, unavailable: {} },
      {
        options: { withoutTools: ['System32/ipconfig.exe'], services: SERVICES.filter((s) => s !== 'WSearch') },
        unavailable: {
          'windows.maintenance.dns-cache': 'toolUnavailable',
          'windows.maintenance.search-index': 'componentUnavailable',
        },
      },
      {
        options: { withoutTools: ['System32/sc.exe'] },
        unavailable: {
          'windows.maintenance.search-index': 'checkFailed',
          'windows.maintenance.print-queue': 'checkFailed',
          'windows.maintenance.audio-service': 'checkFailed',
          'windows.maintenance.time-sync': 'checkFailed',
          'windows.maintenance.update-components': 'componentUnavailable',
        },
      },
    ]
    for (const { options, unavailable } of cases) {
      const { app } = await launch(options)
      const { status, body } = await callCommand(app, 'scan_system_maintenance', {})
      assert.equal(status, 200, JSON.stringify(body))
      assert.equal(body.schemaVersion, 1)
      assert.equal(body.platform, 'windows')
      assert.match(body.scanId, /^system-maintenance-\d+-\d+$/)
      assert.deepEqual(
        body.items.map((item) => item.taskId),
        TASKS,
      )
      for (const item of body.items) {
        const diagnostic = unavailable[item.taskId] ?? null
        assert.equal(item.status, diagnostic ? 'unavailable' : 'available', item.taskId)
        assert.equal(item.diagnostic, diagnostic, item.taskId)
        const inProcess = item.taskId.endsWith('dns-cache') || item.taskId.endsWith('explorer-cache')
        assert.equal(item.requiresElevation, !inProcess, item.taskId)
        assert.equal(item.requiresRestart, false)
      }
      const unavailableCount = Object.keys(unavailable).length
      assert.deepEqual(body.summary, {
        itemCount: 11,
        recommendedCount: 0,
        availableCount: 11 - unavailableCount,
        healthyCount: 0,
        unavailableCount,
      })
      await app.stop()
    }
  })

  test('a dns-cache job runs to the end through its events and stays in the runtime', { timeout: 60_000 }, async () => {
    const { app, calls } = await launch()
    const events = await listenEvents(app, 'system-maintenance-job-updated')
    const runtimeBefore = await callCommand(app, 'get_system_maintenance_runtime', {})
    assert.deepEqual(runtimeBefore, { status: 200, body: { catalog: null, executions: [] } })

    const scan = await callCommand(app, 'scan_system_maintenance', {})
    assert.equal(scan.status, 200)
    const scanId = scan.body.scanId

    for (const prompt of ['x'.repeat(241), '   ', 'two\nlines']) {
      const refused = await callCommand(app, 'execute_system_maintenance', {
        request: { scanId, taskId: 'windows.maintenance.dns-cache', authorizationPrompt: prompt },
      })
      assert.equal(refused.status, 500)
      assert.deepEqual(refused.body, {
        code: 'invalidInput',
        details: { operation: 'execute_system_maintenance', reason: 'invalidAuthorizationPrompt' },
        retryable: false,
      })
    }
    const unknown = await callCommand(app, 'execute_system_maintenance', {
      request: { scanId, taskId: 'windows.maintenance.nothing', authorizationPrompt: 'ok' },
    })
    assert.equal(unknown.body.code, 'invalidInput')
    const extraKey = await app.post(
      'ipc/execute_system_maintenance',
      JSON.stringify({ request: { scanId, taskId: 'windows.maintenance.dns-cache', authorizationPrompt: 'ok', more: 1 } }),
    )
    assert.notEqual(extraKey.status, 200)

    const started = await callCommand(app, 'execute_system_maintenance', {
      request: { scanId, taskId: 'windows.maintenance.dns-cache', authorizationPrompt: 'Flush the DNS cache' },
    })
    assert.equal(started.status, 200, JSON.stringify(started.body))
    const job = started.body
    assert.equal(job.status, 'running')
    assert.equal(job.revision, 2)
    assert.equal(job.cancelable, true)
    assert.match(job.executionId, /^system-maintenance-\d+-1$/)

    const mine = () => events.received.filter((update) => update.executionId === job.executionId)
    await until(() => mine().some((update) => update.status === 'finished'), 'the finished event')
    await events.close()
    const updates = mine()
    assert.equal(updates[0].status, 'running')
    assert.equal(updates.at(-1).status, 'finished')
    for (let i = 1; i < updates.length; i++) assert.ok(updates[i].revision > updates[i - 1].revision)
    const finished = updates.at(-1)
    assert.deepEqual(finished.result, {
      taskId: 'windows.maintenance.dns-cache',
      status: 'completed',
      mutationState: 'changed',
      verified: true,
      requiresRestart: false,
      failureReason: null,
    })
    assert.equal(finished.progress, null)
    assert.ok(updates.some((update) => update.progress?.phase === 'refreshingNetwork'))
    assert.deepEqual(
      calls()
        .filter((call) => call.program === 'ipconfig.exe')
        .map((call) => call.arguments),
      [['/flushdns']],
    )

    // The task changed the system: running it again needs a new scan.
    const rerun = await callCommand(app, 'execute_system_maintenance', {
      request: { scanId, taskId: 'windows.maintenance.dns-cache', authorizationPrompt: 'again' },
    })
    assert.equal(rerun.body.code, 'invalidInput')

    // What a reloaded screen gets: the catalogue and the job as last emitted.
    const reloaded = await listenEvents(app, 'system-maintenance-job-updated')
    const runtime = await callCommand(app, 'get_system_maintenance_runtime', {})
    await reloaded.close()
    assert.equal(runtime.status, 200)
    assert.deepEqual(runtime.body.catalog, scan.body)
    assert.deepEqual(runtime.body.executions, [finished])

    const cancelUnknown = await callCommand(app, 'cancel_system_maintenance_execution', { executionId: 'nothing' })
    assert.deepEqual(cancelUnknown.body, {
      code: 'invalidInput',
      details: { operation: 'cancel_system_maintenance_execution', reason: 'executionUnknown' },
      retryable: false,
    })
  })

  test('a helper task fails before any prompt when the program lies outside the drives', { timeout: 60_000 }, async () => {
    const { app } = await launch()
    const scan = await callCommand(app, 'scan_system_maintenance', {})
    const events = await listenEvents(app, 'system-maintenance-job-updated')
    const started = await callCommand(app, 'execute_system_maintenance', {
      request: { scanId: scan.body.scanId, taskId: 'windows.maintenance.time-sync', authorizationPrompt: 'Sync the clock' },
    })
    assert.equal(started.status, 200)
    assert.equal(started.body.cancelable, false)
    await events.close((received) => received.some((update) => update.status === 'finished'))
    const finished = events.received.find((update) => update.status === 'finished')
    assert.equal(finished.result.status, 'failed')
    assert.equal(finished.result.failureReason, 'platformFailure')
    assert.equal(finished.result.mutationState, 'notChanged')
    // Failed without change: it may be tried again under the same scan.
    const again = await callCommand(app, 'execute_system_maintenance', {
      request: { scanId: scan.body.scanId, taskId: 'windows.maintenance.time-sync', authorizationPrompt: 'Sync the clock' },
    })
    assert.equal(again.status, 200)
  })

  test('a running dns-cache job is cancelled, an explorer reset that has begun is not', { timeout: 60_000 }, async () => {
    const { app, calls } = await launch({
      commands: {
        'ipconfig.exe': [{ arguments: ['/flushdns'], delayMs: 20_000 }],
        'powershell.exe': [
          { arguments: [...POWERSHELL_ARGUMENTS, RESET_SCRIPT], delayMs: 1_500 },
          { arguments: [...POWERSHELL_ARGUMENTS, QUERY_SCRIPT], stdout: 'running\r\n' },
        ],
      },
    })
    const scan = await callCommand(app, 'scan_system_maintenance', {})
    const events = await listenEvents(app, 'system-maintenance-job-updated')
    const run = async (task) => {
      const started = await callCommand(app, 'execute_system_maintenance', {
        request: { scanId: scan.body.scanId, taskId: `windows.maintenance.${task}`, authorizationPrompt: 'Go ahead' },
      })
      assert.equal(started.status, 200, JSON.stringify(started.body))
      return started.body
    }
    const updatesOf = (job) => events.received.filter((update) => update.executionId === job.executionId)

    const dns = await run('dns-cache')
    await until(() => calls().some((call) => call.program === 'ipconfig.exe'), 'ipconfig started')
    const cancelling = await callCommand(app, 'cancel_system_maintenance_execution', { executionId: dns.executionId })
    assert.equal(cancelling.status, 200)
    assert.equal(cancelling.body.status, 'cancelling')
    assert.equal(cancelling.body.cancelable, false)
    await until(() => updatesOf(dns).some((update) => update.status === 'finished'), 'the cancelled job')
    const cancelled = updatesOf(dns).at(-1)
    assert.equal(cancelled.result.failureReason, 'userCancelled')

    const explorer = await run('explorer-cache')
    await until(() => updatesOf(explorer).some((update) => update.cancelable === false), 'the reset under way')
    const refused = await callCommand(app, 'cancel_system_maintenance_execution', { executionId: explorer.executionId })
    if (!updatesOf(explorer).some((update) => update.status === 'finished')) {
      assert.equal(refused.status, 500)
      assert.equal(refused.body.code, 'invalidInput')
    }
    await until(() => updatesOf(explorer).some((update) => update.status === 'finished'), 'the reset job')
    await events.close()
    const finished = updatesOf(explorer).at(-1)
    assert.equal(finished.result.status, 'completed')
    assert.equal(finished.result.verified, true)
    const scripts = calls()
      .filter((call) => call.program === 'powershell.exe')
      .map((call) => call.answer)
    assert.deepEqual(scripts, [0, 1])
  })

  // Closing the application stops every operation, the step that runs included: its tool ends with
  // it instead of outliving the application.
  test('closing the application ends a running step and its tool', { timeout: 90_000 }, async () => {
    const { app, calls, driveC } = await launch({ commands: { 'ipconfig.exe': [{ arguments: ['/flushdns'], delayMs: 600_000 }] } })
    const ipconfig = path.join(driveC, 'Windows', 'System32', 'ipconfig.exe')
    const scan = await callCommand(app, 'scan_system_maintenance', {})
    assert.equal(scan.status, 200)
    const started = await callCommand(app, 'execute_system_maintenance', {
      request: { scanId: scan.body.scanId, taskId: 'windows.maintenance.dns-cache', authorizationPrompt: 'Go ahead' },
    })
    assert.equal(started.status, 200, JSON.stringify(started.body))
    await until(() => calls().some((call) => call.program === 'ipconfig.exe') && processRuns(ipconfig), 'ipconfig running')
    // Ended by itself (not by the harness's forced end after 15 s), and the tool with it.
    assert.equal(await app.stop(), 0)
    await until(() => !processRuns(ipconfig), 'the tool to end with the application')
  })
})
