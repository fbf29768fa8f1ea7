// The elevated maintenance helper through the loopback host of the real executable: the program
// lives on the sandbox's C: drive (a hard link or copy of the build), so that "runas" starts it
// there as the helper. The Windows tools are stand-in copies; Windows PowerShell plays each task's
// encoded script and, for system-integrity, sends progress to the helper's private channel.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { afterEach, describe, test } from 'node:test'
import { buildDir, callCommand, createSandbox, executable, listenEvents, startApp, until } from './harness.mjs'

const standIn = path.join(buildDir, 'tests', 'qf_cmd_standin')
const SERVICES = ['WSearch', 'bits', 'cryptsvc', 'wuauserv', 'Spooler', 'Audiosrv', 'W32Time']
const ENCODED = ['-NoProfile', '-NonInteractive', '-ExecutionPolicy', 'Bypass', '-EncodedCommand', null]
const TIME_SYNC_SCRIPT =
  "$service = Get-Service -Name W32Time -ErrorAction Stop; if ($service.Status -ne 'Running') { Start-Service -Name W32Time -ErrorAction Stop }; & 'C:\\Windows\\System32\\w32tm.exe' /resync /force; if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }"

/** Puts the real executable on the sandbox's C: drive; a hard link where the file systems allow it. */
function installProgram(driveC) {
  const target = path.join(driveC, 'Program Files', 'Quillfern', 'quillfern')
  fs.mkdirSync(path.dirname(target), { recursive: true })
  try {
    fs.linkSync(executable, target)
  } catch {
    fs.copyFileSync(executable, target)
    fs.chmodSync(target, 0o755)
  }
  return target
}

function helperSandbox({ prompt = 'accept' } = {}) {
  const sandbox = createSandbox()
  const driveC = path.join(sandbox.root, 'drives', 'C')
  for (const tool of [
    'System32/sc.exe',
    'System32/w32tm.exe',
    'System32/ipconfig.exe',
    'System32/lodctr.exe',
    'System32/dism.exe',
    'System32/sfc.exe',
    'System32/chkdsk.exe',
    'System32/wsreset.exe',
    'System32/wbem/winmgmt.exe',
    'System32/WindowsPowerShell/v1.0/powershell.exe',
  ]) {
    const target = path.join(driveC, 'Windows', tool)
    fs.mkdirSync(path.dirname(target), { recursive: true })
    fs.copyFileSync(standIn, target)
    fs.chmodSync(target, 0o755)
  }
  const program = installProgram(driveC)
  const documentPath = sandbox.env.QUILLFERN_EMULATED_MACHINE
  const document = JSON.parse(fs.readFileSync(documentPath, 'utf8'))
  document.elevation = { administrator: true, elevated: false, prompt }
  const sc = SERVICES.map((service) => ({
    arguments: ['query', service],
    stdout: `SERVICE_NAME: ${service}\r\n        STATE              : 4  RUNNING\r\n`,
    exitCode: 0,
  }))
  document.packages = {
    commands: {
      'sc.exe': sc,
      'w32tm.exe': [{ arguments: ['/query', '/status'], stdout: 'Leap Indicator: 0(no warning)\r\n', exitCode: 0 }],
      'powershell.exe': [
        { arguments: ENCODED, script: TIME_SYNC_SCRIPT, exitCode: 0 },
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
  }
  fs.writeFileSync(documentPath, JSON.stringify(document, null, 2))
  const shellRequests = () => JSON.parse(fs.readFileSync(documentPath, 'utf8')).shell?.requests ?? []
  const calls = () => {
    const file = path.join(path.dirname(documentPath), 'stand-in-calls.jsonl')
    if (!fs.existsSync(file)) return []
    return fs
      .readFileSync(file, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((line) => JSON.parse(line))
  }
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
