// An uninstaller the application left running, through the loopback host of the real executable on
// a sandbox machine: once it has ended, its application's history record is settled from the
// machine (the application gone: uninstalled) and "application-uninstall-settled" tells the screen
// to read the applications again. Both for a batch the user cancelled while the uninstaller ran and
// for one whose process was killed then, found again at the next start while the uninstaller runs.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import { describe, test } from 'node:test'
import { callCommand, listenEvents, startApp, storedRecords, until } from './harness.mjs'
import { prepareEveryApplication, removableApplications } from './uninstall-sandbox.mjs'

const UNINSTALLER_MS = 3_000
// Long enough to outlast the kill and the restart.
const RESTARTED_UNINSTALLER_MS = 6_000

// The stored uninstall record, and the actions of its one application.
function uninstallRecord(sandbox) {
  const record = storedRecords(sandbox).find((stored) => stored.category === 'applicationUninstall')
  return record && { record, application: record.details.payload.applications[0] }
}

function runningListed(sandbox) {
  const [file] = sandbox.findFiles('running-uninstallers.json')
  try {
    return file ? JSON.parse(fs.readFileSync(file, 'utf8')).uninstallers.length > 0 : false
  } catch {
    return false
  }
}

describe('an uninstaller the application left running', () => {
  test('settles a cancelled batch once its uninstaller has removed the application', { timeout: 60_000 }, async () => {
    const sandbox = removableApplications(1, 'Stop App', { delayMs: UNINSTALLER_MS })
    const app = await startApp(sandbox)
    try {
      const { prepared } = await prepareEveryApplication(app)
      const events = await listenEvents(app, 'application-uninstall-settled')
      const running = callCommand(app, 'execute_application_uninstall_batch', { plan: prepared.plan, dryRun: false, authorizationPrompt: 'Remove' })
      await app.waitForOutput('application_uninstall_user_command_requested')
      assert.equal((await callCommand(app, 'cancel_application_uninstall_execution', {})).status, 200)
      const answer = await running
      assert.equal(answer.status, 200, JSON.stringify(answer.body))
      assert.deepEqual(answer.body.results[0].actions.map((action) => [action.status, action.reason]), [['cancelled', 'externalUninstallerContinuing']])
      const cancelled = uninstallRecord(sandbox)
      assert.equal(cancelled.record.outcome, 'cancelled')
      assert.equal(cancelled.record.affectedItemCount, 0)

      await until(() => uninstallRecord(sandbox).record.affectedItemCount === 1, 'the record settled', 20_000)
      await events.close((received) => received.length > 0)
      const { record, application } = uninstallRecord(sandbox)
      assert.equal(record.operationId, cancelled.record.operationId)
      assert.equal(record.outcome, 'completed')
      assert.deepEqual(application.actions.map((action) => action.status), ['completed'])
      assert.equal(application.startedActions, undefined)
      assert.deepEqual(events.received, [{ settledRecordCount: 1 }])
      const catalog = await callCommand(app, 'scan_application_uninstall_catalog', {})
      assert.deepEqual(catalog.body.candidates, [])
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })

  test('settles a killed run once the uninstaller it left running ends after the restart', { timeout: 60_000 }, async () => {
    const sandbox = removableApplications(1, 'Stop App', { delayMs: RESTARTED_UNINSTALLER_MS })
    let app = await startApp(sandbox)
    try {
      const { prepared } = await prepareEveryApplication(app)
      callCommand(app, 'execute_application_uninstall_batch', { plan: prepared.plan, dryRun: false, authorizationPrompt: 'Remove' }).catch(
        () => undefined,
      )
      await until(() => runningListed(sandbox), 'the uninstaller is listed as running')
      await app.kill()

      app = await startApp(sandbox)
      const events = await listenEvents(app, 'application-uninstall-settled')
      // The start finds it running and leaves the application unsettled.
      await app.waitForOutput('application_uninstall_earlier_uninstaller_running')
      await until(() => uninstallRecord(sandbox)?.record.affectedItemCount === 1, 'the record settled', 20_000)
      await events.close((received) => received.length > 0)
      const { record, application } = uninstallRecord(sandbox)
      assert.equal(record.outcome, 'interrupted')
      assert.deepEqual(application.actions.map((action) => action.status), ['completed'])
      assert.deepEqual(events.received, [{ settledRecordCount: 1 }])
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })
})
