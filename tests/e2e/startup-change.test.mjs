// Startup changes through the loopback host of the real executable on a sandbox machine: a Run value
// of the user is disabled by preparing and executing a plan, which writes Explorer's approval bytes
// into the machine document, appends one history record and answers with the refreshed catalogue;
// the plan runs once only, and a plan of the older scan is refused.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, startApp } from './harness.mjs'

const RUN = 'Software\\Microsoft\\Windows\\CurrentVersion\\Run'

function machineWithRunValues() {
  const sandbox = createSandbox()
  const host = path.join(sandbox.root, 'drives', 'C', 'Apps', 'tray.exe')
  fs.mkdirSync(path.dirname(host), { recursive: true })
  fs.writeFileSync(host, 'tray program')
  const documentPath = path.join(sandbox.root, 'machine.json')
  const document = JSON.parse(fs.readFileSync(documentPath, 'utf8'))
  document.registry = {
    HKCU: { subkeys: { [RUN]: { values: { Tray: '"C:\\Apps\\tray.exe" --tray' } } } },
  }
  fs.writeFileSync(documentPath, JSON.stringify(document, null, 2))
  return { sandbox, documentPath }
}

describe('startup change', () => {
  test('disabling a Run value of the user changes the document directly and records it', { timeout: 60_000 }, async () => {
    const { sandbox, documentPath } = machineWithRunValues()
    const app = await startApp(sandbox)
    try {
      const scanned = await callCommand(app, 'scan_startup_catalog', {})
      assert.equal(scanned.status, 200, JSON.stringify(scanned.body))
      const tray = scanned.body.artifacts.find((item) => item.displayName === 'Tray')
      assert.equal(tray.configuredState, 'enabled')

      const prepared = await callCommand(app, 'prepare_startup_change', {
        selection: { scanId: scanned.body.scanId, itemIds: [tray.itemId, tray.itemId, 'f'.repeat(64)], desiredState: 'disabled' },
      })
      assert.equal(prepared.status, 200, JSON.stringify(prepared.body))
      const plan = prepared.body
      assert.deepEqual(Object.keys(plan), [
        'schemaVersion', 'planId', 'scanId', 'catalogRevision', 'createdAtMs', 'expiresAtMs', 'desiredState', 'items',
        'skippedItems', 'requiresConfirmation',
      ])
      assert.match(plan.planId, /^startup-plan-[0-9a-f]{24}$/)
      assert.equal(plan.expiresAtMs - plan.createdAtMs, 300000)
      assert.deepEqual(plan.items, [{
        itemId: tray.itemId, displayName: 'Tray', sourceKind: 'registryRun', scope: 'currentUser', previousState: 'enabled',
        desiredState: 'disabled', warnings: [], requiresElevation: false,
      }])
      assert.deepEqual(plan.skippedItems, [{ itemId: 'f'.repeat(64), displayName: 'Unknown startup item', reason: 'itemMissing' }])
      assert.equal(plan.requiresConfirmation, true)

      const executed = await callCommand(app, 'execute_startup_change', { planId: plan.planId, authorizationPrompt: 'Allow' })
      assert.equal(executed.status, 200, JSON.stringify(executed.body))
      assert.equal(executed.body.changedCount, 1)
      assert.equal(executed.body.failedCount, 0)
      assert.deepEqual(executed.body.items, [
        { itemId: tray.itemId, status: 'changed', configuredState: 'disabled', verified: true, failureReason: null },
      ])
      const refreshed = executed.body.catalog
      assert.notEqual(refreshed.scanId, scanned.body.scanId)
      assert.equal(refreshed.elapsedMs, 0)
      assert.equal(refreshed.artifacts.find((item) => item.itemId === tray.itemId).configuredState, 'disabled')

      // Explorer's approval value: 3 and eleven zero bytes, beside the untouched Run value.
      const user = JSON.parse(fs.readFileSync(documentPath, 'utf8')).registry.HKEY_CURRENT_USER
      const currentVersion = ['Software', 'Microsoft', 'Windows', 'CurrentVersion'].reduce((key, name) => key.subkeys[name], user)
      const approval = currentVersion.subkeys.Explorer.subkeys.StartupApproved.subkeys.Run.values.Tray
      assert.deepEqual(approval, { dataHex: '030000000000000000000000', type: 3 })
      assert.ok(currentVersion.subkeys.Run.values.Tray)

      const history = await callCommand(app, 'list_history', {})
      assert.equal(history.status, 200)
      assert.equal(history.body.length, 1)
      assert.equal(history.body[0].operationId, `startup-change-${plan.planId.slice('startup-plan-'.length)}`)
      assert.equal(history.body[0].category, 'startupManagement')
      assert.equal(history.body[0].affectedItemCount, 1)

      const again = await callCommand(app, 'execute_startup_change', { planId: plan.planId, authorizationPrompt: 'Allow' })
      assert.equal(again.status, 500)
      assert.equal(again.body.code, 'invalidInput')
      const stale = await callCommand(app, 'prepare_startup_change', {
        selection: { scanId: scanned.body.scanId, itemIds: [tray.itemId], desiredState: 'enabled' },
      })
      assert.equal(stale.body.code, 'invalidInput')
    } finally {
      await app.stop()
    }
  })
})
