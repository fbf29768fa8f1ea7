// Refusals that say why, through the loopback host of the real executable: a clean-up narrowed to
// sources it cannot take, a custom rule that breaks a limit, an analysis delete of an item that
// changed since the analysis and the cancellation of a running step of the elevated maintenance
// helper. Each is a CommandError with the reason the screen explains, not offered to be tried again
// as it is, and nothing on the machine changes.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import { afterEach, describe, test } from 'node:test'
import { callCommand, createSandbox, installProgram, listenEvents, startApp, until, writeOnDrive } from './harness.mjs'
import { ENCODED, SERVICES, maintenanceSandbox, scAnswers } from './maintenance-sandbox.mjs'

const TIME_SYNC_SCRIPT =
  "$service = Get-Service -Name W32Time -ErrorAction Stop; if ($service.Status -ne 'Running') { Start-Service -Name W32Time -ErrorAction Stop }; & 'C:\\Windows\\System32\\w32tm.exe' /resync /force; if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }"

const refusal = (operation, reason, code = 'invalidInput') => ({ code, details: { operation, reason }, retryable: false })

describe('refusals with their reason', () => {
  const cleanups = []
  afterEach(async () => {
    while (cleanups.length > 0) await cleanups.pop()()
  })

  test('a clean-up narrowed wrongly, a custom rule out of its limits and a changed item', { timeout: 90_000 }, async () => {
    const sandbox = createSandbox()
    cleanups.push(async () => sandbox.remove())
    const kept = writeOnDrive(sandbox, 'C:\\Work\\old.log', 'kept')
    const app = await startApp(sandbox)
    cleanups.push(async () => app.stop())

    const cleanup = (sourceSelections) => ({
      request: { ruleIds: ['dev.npm-cache'], dryRun: false, sourceSelections },
      deepCleanupOperationId: 'refused',
    })
    const rule = (change) => ({
      scanScope: {
        mode: 'custom',
        rules: [
          {
            schemaVersion: 1,
            id: 'old-logs',
            name: 'Old logs',
            roots: ['C:\\Work'],
            namePatterns: ['*.log'],
            minimumBytes: null,
            maximumBytes: null,
            modifiedTime: { mode: 'any' },
            recursive: true,
            ...change,
          },
        ],
        scanId: null,
      },
    })
    const cases = [
      ['a source of a rule not chosen', 'execute_cleanup', cleanup([{ ruleId: 'dev.pip-cache', mode: 'include', paths: ['C:\\x'] }]), 'unselectedRule'],
      ['a source path without a drive', 'execute_cleanup', cleanup([{ ruleId: 'dev.npm-cache', mode: 'include', paths: ['x\\y'] }]), 'relativePath'],
      ['one source twice', 'execute_cleanup', cleanup([{ ruleId: 'dev.npm-cache', mode: 'exclude', paths: ['C:\\x', 'c:/X'] }]), 'repeatedSelection'],
      ['a rule without a name', 'scan_cleanup_candidates', rule({ name: '  ' }), 'customRuleNameInvalid'],
      ['a rule of nine folders', 'scan_cleanup_candidates', rule({ roots: Array(9).fill('C:\\Work') }), 'customRuleFolderCountInvalid'],
      ['a rule of schema 2', 'scan_cleanup_candidates', rule({ schemaVersion: 2 }), 'customRuleSchemaUnsupported'],
      ['a rule of age 0', 'scan_cleanup_candidates', rule({ modifiedTime: { mode: 'olderThan', days: 0 } }), 'customRuleAgeInvalid'],
    ]
    for (const [name, command, args, reason] of cases) {
      const answer = await callCommand(app, command, args)
      assert.equal(answer.status, 500, `${name}: ${JSON.stringify(answer.body)}`)
      assert.deepEqual(answer.body, refusal(command, reason), name)
    }
    assert.equal(fs.readFileSync(kept, 'utf8'), 'kept')

    // A file replaced after the analysis: analysing again is what can help.
    const analysis = await callCommand(app, 'analyze_path', { path: 'C:\\Work', refresh: true })
    assert.equal(analysis.status, 200, JSON.stringify(analysis.body))
    const entry = analysis.body.entries.find((each) => each.name === 'old.log')
    fs.writeFileSync(`${kept}.new`, 'replaced')
    fs.renameSync(`${kept}.new`, kept)
    const deleted = await callCommand(app, 'delete_analysis_entry_permanently', { scanId: analysis.body.scanId, selectedPath: entry.path })
    assert.equal(deleted.status, 500, JSON.stringify(deleted.body))
    assert.deepEqual(deleted.body, refusal('delete_analysis_entry_permanently', 'itemChanged', 'operationFailed'))
    assert.equal(fs.readFileSync(kept, 'utf8'), 'replaced')
  })

  test('a running step of the elevated helper cannot be cancelled now', { timeout: 90_000 }, async () => {
    const { sandbox, driveC, calls } = maintenanceSandbox({
      elevation: { administrator: true, elevated: false, prompt: 'accept' },
      commands: {
        'sc.exe': scAnswers(SERVICES, { unknownFails: false }),
        'w32tm.exe': [{ arguments: ['/query', '/status'], stdout: 'Leap Indicator: 0(no warning)\r\n', exitCode: 0 }],
        'powershell.exe': [{ arguments: ENCODED, script: TIME_SYNC_SCRIPT, exitCode: 0, delayMs: 60_000 }],
      },
    })
    cleanups.push(async () => sandbox.remove())
    const app = await startApp(sandbox, {}, { program: installProgram(driveC) })
    cleanups.push(async () => app.kill())

    const scan = await callCommand(app, 'scan_system_maintenance', {})
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const events = await listenEvents(app, 'system-maintenance-job-updated')
    const started = await callCommand(app, 'execute_system_maintenance', {
      request: { scanId: scan.body.scanId, taskId: 'windows.maintenance.time-sync', authorizationPrompt: 'Run it elevated' },
    })
    assert.equal(started.status, 200, JSON.stringify(started.body))
    assert.equal(started.body.cancelable, false)
    await until(() => calls().some((call) => call.program === 'powershell.exe'), 'the step to run in the helper', 60_000)

    const refused = await callCommand(app, 'cancel_system_maintenance_execution', { executionId: started.body.executionId })
    assert.equal(refused.status, 500, JSON.stringify(refused.body))
    assert.deepEqual(refused.body, refusal('cancel_system_maintenance_execution', 'cannotCancelNow'))
    await events.close()
    const updates = events.received.filter((update) => update.executionId === started.body.executionId)
    assert.ok(updates.every((update) => update.status === 'queued' || update.status === 'running'), JSON.stringify(updates))
  })
})
