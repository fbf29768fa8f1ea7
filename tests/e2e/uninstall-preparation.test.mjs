// Preparing an uninstall batch through the loopback host of the real executable, on a sandbox
// machine with a per-user Windows Installer product, a registered uninstaller and a running
// machine-wide product: the selection is checked before anything else, a running application is
// refused, and (with the registration probe) the batch plan comes back with a faultless preview.
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { callCommand, editDocument, startApp } from './harness.mjs'
import { UNINSTALL, seededMachine, startMachineTool } from './uninstall-sandbox.mjs'

async function scan(app) {
  const answer = await callCommand(app, 'scan_application_uninstall_catalog', {})
  assert.equal(answer.status, 200, JSON.stringify(answer.body))
  return answer.body
}

const selectionOf = (candidate) => ({ applicationId: candidate.applicationId, componentIds: candidate.components.map((c) => c.componentId) })

describe('preparing an uninstall batch on a sandbox machine', () => {
  test('checks the selection first and refuses a running application', { timeout: 60_000 }, async () => {
    const sandbox = seededMachine()
    const tool = await startMachineTool(sandbox)
    const app = await startApp(sandbox)
    try {
      const catalog = await scan(app)
      const machine = catalog.candidates.find((candidate) => candidate.name === 'MachineTool')
      assert.equal(machine.capability, 'applicationRunning')

      const padded = await callCommand(app, 'prepare_application_uninstall_batch', {
        selections: [{ applicationId: ` ${machine.applicationId}`, componentIds: selectionOf(machine).componentIds }],
        catalogRevision: catalog.catalogRevision,
      })
      // An id no catalogue holds: refused for good, saying so.
      assert.equal(padded.status, 500)
      assert.deepEqual(padded.body, {
        code: 'invalidInput',
        details: { operation: 'prepare_application_uninstall_batch', reason: 'notInScan' },
        retryable: false,
      })
      await app.waitForOutput('application uninstall batch selection is invalid')

      const running = await callCommand(app, 'prepare_application_uninstall_batch', {
        selections: [selectionOf(machine)],
        catalogRevision: catalog.catalogRevision,
      })
      assert.equal(running.status, 500)
      assert.equal(running.body.code, 'operationFailed')
      await app.waitForOutput('application_uninstall_prepare_catalog_cache_hit')
      await app.waitForOutput('application is not ready for uninstall planning')

      const unknown = await callCommand(app, 'prepare_application_uninstall_batch', {
        selections: [{ applicationId: 'application-000000000000000000000000', componentIds: ['component-x'] }],
        catalogRevision: 'not-the-revision',
      })
      assert.equal(unknown.status, 500)
      await app.waitForOutput('application_uninstall_prepare_catalog_cache_miss')
      await app.waitForOutput('application uninstall candidate is unavailable')

      // An unknown key is refused by the decoder before the command runs.
      const malformed = await app.post(
        'ipc/prepare_application_uninstall_batch',
        JSON.stringify({ selections: [{ applicationId: machine.applicationId, componentIds: [], extra: 1 }], catalogRevision: catalog.catalogRevision }),
      )
      assert.notEqual(malformed.status, 200)
      assert.match(malformed.text, /^invalid ar/)
    } finally {
      tool.kill('SIGKILL')
      await app.stop()
      sandbox.remove()
    }
  })

  test('a batch with nothing to uninstall is refused with the reason the screen shows', { timeout: 60_000 }, async () => {
    const sandbox = seededMachine()
    const app = await startApp(sandbox)
    try {
      const catalog = await scan(app)
      const [first, second] = catalog.candidates
      for (const [name, selections] of [
        ['no application', []],
        ['an application without components', [{ applicationId: first.applicationId, componentIds: [] }]],
        ['a second one without components', [selectionOf(first), { applicationId: second.applicationId, componentIds: [] }]],
      ]) {
        const refused = await callCommand(app, 'prepare_application_uninstall_batch', { selections, catalogRevision: catalog.catalogRevision })
        assert.equal(refused.status, 500, name)
        assert.deepEqual(
          refused.body,
          { code: 'invalidInput', details: { operation: 'prepare_application_uninstall_batch', reason: 'nothingToUninstall' }, retryable: false },
          name,
        )
      }
    } finally {
      assert.equal(await app.stop(), 0)
      sandbox.remove()
    }
  })

  test('returns the batch plan with a faultless preview and refuses a changed registration', { timeout: 60_000 }, async () => {
    const sandbox = seededMachine()
    const app = await startApp(sandbox)
    try {
      const catalog = await scan(app)
      const chosen = catalog.candidates.filter((candidate) => ['User Tool', 'Registered Tool', 'MachineTool'].includes(candidate.name))
      assert.equal(chosen.length, 3)
      const prepared = await callCommand(app, 'prepare_application_uninstall_batch', {
        selections: chosen.map(selectionOf).reverse(),
        catalogRevision: catalog.catalogRevision,
      })
      assert.equal(prepared.status, 200, JSON.stringify(prepared.body))
      assert.deepEqual(Object.keys(prepared.body), ['plan', 'preview'])
      const { plan, preview } = prepared.body
      assert.deepEqual(Object.keys(plan), ['schemaVersion', 'batchId', 'batchHash', 'createdAtMs', 'catalogRevision', 'plans', 'expectedBytes'])
      assert.equal(plan.schemaVersion, 1)
      assert.equal(plan.catalogRevision, catalog.catalogRevision)
      assert.match(plan.batchId, /^application-uninstall-batch-[0-9a-f]{16}$/)
      const ids = plan.plans.map((each) => each.applicationId)
      assert.deepEqual(ids, [...ids].sort())
      for (const each of plan.plans) {
        assert.equal(each.schemaVersion, 2)
        assert.equal(each.items.length, 1)
        assert.equal(each.items[0].kind, 'nativeInstaller')
        assert.equal(each.items[0].expectedFileCount, 1)
        assert.match(each.items[0].expectedSnapshotFingerprint, /^[0-9a-f]{64}$/)
        const candidate = chosen.find((c) => c.applicationId === each.applicationId)
        assert.equal(each.items[0].componentId, candidate.components[0].componentId)
      }
      assert.equal(preview.batchId, plan.batchId)
      assert.equal(preview.dryRun, true)
      assert.equal(preview.failedItemCount, 0)
      assert.equal(preview.releasedBytes, 0)
      assert.equal(preview.selectedApplicationCount, 3)
      assert.deepEqual(preview.results.map((result) => result.applicationId), ids)
      await app.waitForOutput('application_uninstall_batch_prepared')

      const registered = chosen.find((candidate) => candidate.name === 'Registered Tool')
      editDocument(sandbox, (document) => {
        const key = document.registry.HKCU.subkeys[`${UNINSTALL}\\Registered`]
        key.values.UninstallString = '"C:\\Apps\\Registered\\uninst.exe" /S /norestart'
      })
      const edited = await callCommand(app, 'prepare_application_uninstall_batch', {
        selections: [selectionOf(registered)],
        catalogRevision: catalog.catalogRevision,
      })
      assert.equal(edited.status, 500)
      assert.equal(edited.body.code, 'operationFailed')
      await app.waitForOutput('Windows Installer state query failed: registration_changed')

      editDocument(sandbox, (document) => {
        delete document.registry.HKCU.subkeys[`${UNINSTALL}\\Registered`]
      })
      const removed = await callCommand(app, 'prepare_application_uninstall_batch', {
        selections: [selectionOf(registered)],
        catalogRevision: catalog.catalogRevision,
      })
      assert.equal(removed.status, 500)
      await app.waitForOutput('Windows uninstall registration changed during inspection')
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })
})
