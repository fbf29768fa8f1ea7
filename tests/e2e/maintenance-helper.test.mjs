// The elevated maintenance helper through the loopback host of the real executable: the program
// lives on the sandbox's C: drive (a hard link or copy of the build), so that "runas" starts it
// there as the helper. The Windows tools are stand-in copies; Windows PowerShell plays each task's
// encoded script and, for system-integrity, sends progress to the helper's private channel.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { afterEach, describe, test } from 'node:test'
import { callCommand, installProgram, listenEvents, processRuns, startApp, until } from './harness.mjs'
import { ENCODED, SERVICES, maintenanceSandbox, scAnswers } from './maintenance-sandbox.mjs'

const TIME_SYNC_SCRIPT =
  "$service = Get-Service -Name W32Time -ErrorAction Stop; if ($service.Status -ne 'Running') { Start-Service -Name W32Time -ErrorAction Stop }; & 'C:\\Windows\\System32\\w32tm.exe' /resync /force; if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }"

function helperSandbox({ prompt = 'accept', timeSyncDelayMs = 0 } = {}) {
  const { sandbox, driveC, shellRequests, calls } = maintenanceSandbox({
    elevation: { administrator: true, elevated: false, prompt },
    commands: {
      'sc.exe': scAnswers(SERVICES, { unknownFails: false }),
      'w32tm.exe': [{ arguments: ['/query', '/status'], stdout: 'Leap Indicator: 0(no warning)\r\n', exitCode: 0 }],
      'powershell.exe': [
        { arguments: ENCODED, script: TIME_SYNC_SCRIPT, exitCode: 0, delayMs: timeSyncDelayMs },
        {
          // The system-integrity script with its progress channel (its port and token vary).
          arguments: ENCODED,
          progress: {
            lines: [
              'repairingComponentImage|',
              'repairingComponentImage|40',
              'checkingSystemFiles|',
              'checkingSystemFiles|100',
            ],
            lineDelayMs: 300,
          },
          exitCode: 3010,
        },
      ],
    },
  })
  const program = installProgram(driveC)
  return { sandbox, program, shellRequests, calls }
}

describe('the elevated maintenance helper on a sandbox machine', () => {
  const cleanups = []
  afterEach(async () => {
    while (cleanups.length > 0) await cleanups.pop()()
  })

  async function launch(options) {
    const setup = helperSandbox(options)
    cleanups.push(async () => setup.sandbox.remove())
    const app = await startApp(setup.sandbox, {}, { program: setup.program })
    cleanups.push(async () => app.stop())
    return { app, ...setup }
  }

  async function runTask(app, events, task) {
    const scan = await callCommand(app, 'scan_system_maintenance', {})
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const started = await callCommand(app, 'execute_system_maintenance', {
      request: { scanId: scan.body.scanId, taskId: `windows.maintenance.${task}`, authorizationPrompt: 'Run it elevated' },
    })
    assert.equal(started.status, 200, JSON.stringify(started.body))
    const mine = () => events.received.filter((update) => update.executionId === started.body.executionId)
    await until(() => mine().some((update) => update.status === 'finished'), `the ${task} job`, 60_000)
    return mine()
  }

  test('system-integrity shows its phases, then the helper is reused, and a killed helper is replaced', { timeout: 120_000 }, async () => {
    const { app, shellRequests, calls } = await launch()
    const events = await listenEvents(app, 'system-maintenance-job-updated')

    const integrity = await runTask(app, events, 'system-integrity')
    const phases = integrity.filter((update) => update.progress).map((update) => update.progress)
    assert.deepEqual(phases[0], { phase: 'waitingForAuthorization', currentStep: null, totalSteps: null, percent: null })
    const seen = phases.map((p) => `${p.phase}:${p.currentStep ?? ''}/${p.totalSteps ?? ''}:${p.percent ?? ''}`)
    for (const expected of [
      'repairingComponentImage:1/2:40',
      'checkingSystemFiles:2/2:',
      'checkingSystemFiles:2/2:100',
      'verifying:/:',
    ]) {
      assert.ok(seen.includes(expected), `${expected} in ${seen.join(', ')}`)
    }
    assert.ok(seen.indexOf('repairingComponentImage:1/2:40') < seen.indexOf('checkingSystemFiles:2/2:100'))
    const finished = integrity.at(-1)
    assert.deepEqual(finished.result, {
      taskId: 'windows.maintenance.system-integrity',
      status: 'completed',
      mutationState: 'changed',
      verified: true,
      requiresRestart: true,
      failureReason: null,
    })
    const prompts = () => shellRequests().filter((request) => request.verb === 'runas')
    assert.equal(prompts().length, 1)
    assert.equal(prompts()[0].prompt, 'accepted')
    const [switchText, port, token] = prompts()[0].parameters.split(' ')
    assert.equal(switchText, '--quillfern-system-maintenance-helper-v1')
    assert.match(port, /^\d+$/)
    assert.match(token, /^[0-9a-f]{64}$/)
    assert.ok(!app.stdout.includes(token), 'the token never reaches the log')
    // The script's own text travelled encoded; the helper named the programs by literal paths.
    const script = calls().find((call) => call.program === 'powershell.exe').script
    assert.ok(script.includes("& 'C:\\Windows\\System32\\dism.exe' /Online /Cleanup-Image /RestoreHealth"))
    assert.ok(!script.includes('$env:'))

    // A second task: no prompt, a ping (id 2) and the execute (id 3).
    const timeSync = await runTask(app, events, 'time-sync')
    assert.equal(timeSync.at(-1).result.status, 'completed', JSON.stringify(timeSync.at(-1)))
    assert.ok(!timeSync.some((update) => update.progress?.phase === 'waitingForAuthorization'))
    assert.equal(prompts().length, 1)
    await app.waitForOutput('windows_system_maintenance_helper_session_reused')
    await app.waitForOutput('request_id=3 status=completed restart_required=false')
    assert.ok(calls().some((call) => call.program === 'w32tm.exe' && call.arguments.join(' ') === '/query /status'))

    // The helper ends between tasks: the next task notices, prompts again and starts at id 1.
    process.kill(prompts()[0].processId, 'SIGKILL')
    const again = await runTask(app, events, 'time-sync')
    assert.equal(again.at(-1).result.status, 'completed', JSON.stringify(again.at(-1)))
    assert.ok(again.some((update) => update.progress?.phase === 'waitingForAuthorization'))
    await app.waitForOutput('windows_system_maintenance_helper_session_expired')
    assert.equal(prompts().length, 2)
    assert.notEqual(prompts()[1].parameters.split(' ')[2], token)
    const finishedRecords = app.stdout.split('\n').filter((line) => line.includes('windows_system_maintenance_helper_task_finished'))
    assert.equal(finishedRecords.length, 3)
    assert.match(finishedRecords[2], / request_id=1 status=completed/)
    await events.close()
  })

  // Whatever ends the helper (the application killed, or the helper itself), what it started ends
  // with it, as the job object of a Windows helper ends its children.
  for (const killed of ['the application', 'the helper']) {
    test(`${killed} killed during time-sync leaves no PowerShell running`, { timeout: 90_000 }, async () => {
      const { app, sandbox, shellRequests, calls } = await launch({ timeSyncDelayMs: 60_000 })
      const powershell = path.join(sandbox.root, 'drives', 'C', 'Windows', 'System32', 'WindowsPowerShell', 'v1.0', 'powershell.exe')
      const scan = await callCommand(app, 'scan_system_maintenance', {})
      assert.equal(scan.status, 200, JSON.stringify(scan.body))
      callCommand(app, 'execute_system_maintenance', {
        request: { scanId: scan.body.scanId, taskId: 'windows.maintenance.time-sync', authorizationPrompt: 'Run it elevated' },
      }).catch(() => undefined)
      await until(() => calls().some((call) => call.program === 'powershell.exe') && processRuns(powershell), 'PowerShell to run', 60_000)
      const helper = shellRequests().find((request) => request.verb === 'runas').processId
      if (killed === 'the application') await app.kill()
      else process.kill(helper, 'SIGKILL')
      await until(() => !processRuns(powershell), 'PowerShell to end', 5_000)
      await until(() => !fs.existsSync(`/proc/${helper}`) || fs.readFileSync(`/proc/${helper}/stat`, 'utf8').split(' ')[2] === 'Z', 'the helper to end', 5_000)
    })
  }

  test('a declined prompt fails the job as cancelled by the user', { timeout: 60_000 }, async () => {
    const { app, shellRequests, calls } = await launch({ prompt: 'decline' })
    const events = await listenEvents(app, 'system-maintenance-job-updated')
    const updates = await runTask(app, events, 'time-sync')
    await events.close()
    const finished = updates.at(-1)
    assert.equal(finished.result.status, 'failed')
    assert.equal(finished.result.failureReason, 'userCancelled')
    assert.equal(finished.result.mutationState, 'notChanged')
    assert.deepEqual(
      shellRequests().map((request) => request.prompt),
      ['declined'],
    )
    assert.ok(!calls().some((call) => call.program === 'powershell.exe' || call.program === 'w32tm.exe'))
    await app.waitForOutput('windows_system_maintenance_helper_elevation_failed')
    assert.match(app.stdout, /stage=launch error_code=1223/)
  })
})
