// Executing uninstall batches through the loopback host of the real executable on a sandbox
// machine whose uninstallers are copies of the multi-call stand-in: a registered uninstaller that
// removes its key, one that keeps it, a machine-wide Windows Installer product removed by msiexec.exe
// through "runas", and a per-user product removed in process. The batch's results, its progress
// events, its one history record and a new scan are checked; a declined elevation prompt cancels
// only its own application.
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, editDocument, listenEvents, startApp } from './harness.mjs'
import { installStandIn, MACHINE_PRODUCT, SID, UNINSTALL, USER_PRODUCT } from './uninstall-sandbox.mjs'

function seededMachine({ prompt = 'accept' } = {}) {
  const sandbox = createSandbox()
  installStandIn(sandbox, 'C:\\Apps\\Registered\\uninst.exe')
  installStandIn(sandbox, 'C:\\Apps\\Kept\\keep.exe')
  installStandIn(sandbox, 'C:\\Windows\\System32\\msiexec.exe')
  editDocument(sandbox, (document) => {
    document.elevation = { prompt }
    document.installer = {
      currentUserSid: SID,
      products: [
        { productCode: MACHINE_PRODUCT, context: 'machine', state: 5 },
        { productCode: USER_PRODUCT, context: 'userUnmanaged', userSid: SID, state: 5 },
      ],
    }
    document.registry = {
      HKLM: {
        subkeys: {
          [`${UNINSTALL}\\${MACHINE_PRODUCT}`]: { values: { DisplayName: 'Machine Tool', WindowsInstaller: 1, EstimatedSize: 10 } },
        },
      },
      HKCU: {
        subkeys: {
          [`${UNINSTALL}\\${USER_PRODUCT}`]: { values: { DisplayName: 'User Tool', WindowsInstaller: 1, EstimatedSize: 2 } },
          [`${UNINSTALL}\\Registered`]: {
            values: { DisplayName: 'Registered Tool', EstimatedSize: 3, UninstallString: '"C:\\Apps\\Registered\\uninst.exe" /S' },
          },
          [`${UNINSTALL}\\Kept`]: { values: { DisplayName: 'Kept Tool', EstimatedSize: 4, UninstallString: '"C:\\Apps\\Kept\\keep.exe" /S' } },
        },
      },
    }
    document.packages = {
      commands: {
        'uninst.exe': [{ arguments: ['/S'], exitCode: 0, effects: { deleteRegistryKeys: [`HKEY_CURRENT_USER\\${UNINSTALL}\\Registered`] } }],
        'keep.exe': [{ arguments: ['/S'], exitCode: 0 }],
        'msiexec.exe': [
          {
            arguments: ['/x', MACHINE_PRODUCT, '/qn', '/norestart'],
            exitCode: 0,
            effects: { removeInstallerProducts: [MACHINE_PRODUCT], deleteRegistryKeys: [`HKEY_LOCAL_MACHINE\\${UNINSTALL}\\${MACHINE_PRODUCT}`] },
          },
        ],
      },
    }
  })
  return sandbox
}

async function scan(app) {
  const answer = await callCommand(app, 'scan_application_uninstall_catalog', {})
  assert.equal(answer.status, 200, JSON.stringify(answer.body))
  return answer.body
}

const selectionOf = (candidate) => ({ applicationId: candidate.applicationId, componentIds: candidate.components.map((c) => c.componentId) })

async function prepare(app, names) {
  const catalog = await scan(app)
  const chosen = names.map((name) => catalog.candidates.find((candidate) => candidate.name === name))
  assert.ok(chosen.every(Boolean), `all of ${names} in the catalogue`)
  const prepared = await callCommand(app, 'prepare_application_uninstall_batch', { selections: chosen.map(selectionOf), catalogRevision: catalog.catalogRevision })
  assert.equal(prepared.status, 200, JSON.stringify(prepared.body))
  assert.equal(prepared.body.preview.failedItemCount, 0)
  return { plan: prepared.body.plan, byId: new Map(chosen.map((candidate) => [candidate.applicationId, candidate.name])) }
}

const byName = (batch, byId) => Object.fromEntries(batch.results.map((result) => [byId.get(result.applicationId), result]))

describe('executing an uninstall batch on a sandbox machine', () => {
  test('runs each native uninstaller, reports progress, records one history entry', { timeout: 90_000 }, async () => {
    const sandbox = seededMachine()
    const app = await startApp(sandbox)
    try {
      const names = ['Registered Tool', 'Kept Tool', 'Machine Tool', 'User Tool']
      const { plan, byId } = await prepare(app, names)

      const dry = await callCommand(app, 'execute_application_uninstall_batch', { plan, dryRun: true, authorizationPrompt: 'Remove' })
      assert.equal(dry.status, 200, JSON.stringify(dry.body))
      assert.equal(dry.body.dryRun, true)
      assert.equal(dry.body.previewedItemCount, 4)
      assert.ok(dry.body.results.every((result) => result.historySaved === false && result.actions[0].status === 'previewed'))

      const events = await listenEvents(app, 'application-uninstall-execution-progress')
      const run = await callCommand(app, 'execute_application_uninstall_batch', { plan, dryRun: false, authorizationPrompt: 'Remove' })
      await events.close((received) => received.length >= 10)
      assert.equal(run.status, 200, JSON.stringify(run.body))
      const results = byName(run.body, byId)
      assert.equal(results['Registered Tool'].actions[0].status, 'completed')
      assert.equal(results['Registered Tool'].releasedBytes, 3 * 1024)
      assert.equal(results['Registered Tool'].releasedBytesIsEstimate, true)
      assert.equal(results['Kept Tool'].actions[0].status, 'failed')
      assert.equal(results['Kept Tool'].actions[0].reason, 'componentChanged')
      assert.equal(results['Machine Tool'].actions[0].status, 'completed')
      assert.equal(results['User Tool'].actions[0].status, 'completed')
      assert.equal(run.body.dryRun, false)
      assert.equal(run.body.affectedApplicationCount, 3)
      assert.equal(run.body.failedApplicationCount, 1)
      assert.ok(run.body.results.every((result) => result.historySaved === true && result.dryRun === false))

      // The dry run's events and the real run's: 4 + 2 and 4 * 2 + 2.
      const stages = events.received.map((event) => event.stage)
      assert.deepEqual(stages.slice(-10), ['validating', ...Array(8).fill('uninstalling'), 'finalizing'])
      const last = events.received.at(-1)
      assert.equal(last.completedApplicationCount, 4)
      assert.equal(last.totalApplicationCount, 4)
      assert.equal(last.currentApplicationId, null)
      assert.deepEqual(
        last.completedApplications.map((each) => [byId.get(each.applicationId), each.status]),
        plan.plans.map((each) => [byId.get(each.applicationId), byId.get(each.applicationId) === 'Kept Tool' ? 'failed' : 'completed']),
      )

      const history = await callCommand(app, 'list_history', {})
      assert.equal(history.status, 200)
      const records = history.body.filter((record) => record.category === 'applicationUninstall')
      assert.equal(records.length, 1)
      const [record] = records
      assert.match(record.operationId, /^application-uninstall-\d+-\d+$/)
      assert.equal(record.outcome, 'completedWithWarnings')
      assert.equal(record.selectedItemCount, 4)
      assert.equal(record.affectedItemCount, 3)
      assert.equal(record.failedItemCount, 1)
      assert.equal(record.releasedBytes, null)
      assert.equal(record.releasedBytesIsEstimate, true)

      const after = await scan(app)
      const left = after.candidates.map((candidate) => candidate.name)
      assert.ok(!left.includes('Registered Tool'))
      assert.ok(!left.includes('Machine Tool'))
      assert.ok(!left.includes('User Tool'), 'the per-user Windows Installer removal took its Uninstall key along')
      assert.ok(left.includes('Kept Tool'))
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })

  test('a declined elevation prompt cancels that application only', { timeout: 60_000 }, async () => {
    const sandbox = seededMachine({ prompt: 'decline' })
    const app = await startApp(sandbox)
    try {
      const { plan, byId } = await prepare(app, ['Machine Tool', 'Registered Tool'])
      const run = await callCommand(app, 'execute_application_uninstall_batch', { plan, dryRun: false, authorizationPrompt: 'Remove' })
      assert.equal(run.status, 200, JSON.stringify(run.body))
      const results = byName(run.body, byId)
      assert.deepEqual(results['Machine Tool'].actions.map((action) => [action.status, action.reason]), [['cancelled', null]])
      assert.equal(results['Machine Tool'].releasedBytes, 0)
      assert.equal(results['Registered Tool'].actions[0].status, 'completed')
      await app.waitForOutput('application_uninstall_native_execution_result_cancelled reason=elevation_prompt')
      const history = await callCommand(app, 'list_history', {})
      const records = history.body.filter((record) => record.category === 'applicationUninstall')
      assert.equal(records.length, 1)
      assert.equal(records[0].outcome, 'cancelled')
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })
})
