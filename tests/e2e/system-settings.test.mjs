// The system settings scan through the loopback host of the real executable: a sandbox machine
// whose registry holds some settings at their optimised values, leaves others absent, stores one
// with the wrong type and has one service key answers 151 items with the expected statuses; the
// three settings written under the user's policy trees are available and marked elevated; a
// change plan made from the scan gives the expected items and skip reasons.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, startApp } from './harness.mjs'

const ADVANCED = 'Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced'

function seededMachine() {
  const sandbox = createSandbox()
  const documentPath = path.join(sandbox.root, 'machine.json')
  const document = JSON.parse(fs.readFileSync(documentPath, 'utf8'))
  document.registry = {
    HKCU: {
      subkeys: {
        [ADVANCED]: { values: { HideFileExt: 0, ShowTaskViewButton: 0, Hidden: 'wrong type' } },
        'Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer': { values: { ConfirmFileDelete: 1 } },
      },
    },
    HKLM: {
      subkeys: {
        'SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion': { values: { CurrentBuildNumber: '22631' } },
        'SYSTEM\\CurrentControlSet\\Services\\SysMain': { values: { Type: 32, Start: 2 } },
      },
    },
  }
  fs.writeFileSync(documentPath, JSON.stringify(document, null, 2))
  return sandbox
}

describe('system settings scan', () => {
  test('answers 151 items with their statuses and summary', { timeout: 60_000 }, async () => {
    const sandbox = seededMachine()
    const app = await startApp(sandbox)
    try {
      const answer = await callCommand(app, 'scan_system_settings', {})
      assert.equal(answer.status, 200, JSON.stringify(answer.body))
      const snapshot = answer.body
      assert.deepEqual(Object.keys(snapshot), [
        'schemaVersion', 'scanId', 'catalogRevision', 'platform', 'scannedAtMs', 'items', 'summary', 'elapsedMs',
        'recoveryAvailable', 'elevationAvailable',
      ])
      assert.equal(snapshot.schemaVersion, 4)
      assert.equal(snapshot.platform, 'windows')
      assert.match(snapshot.scanId, /^system-settings-scan-[0-9a-f]{24}$/)
      assert.match(snapshot.catalogRevision, /^[0-9a-f]{64}$/)
      assert.equal(snapshot.items.length, 151)
      assert.equal(snapshot.recoveryAvailable, false)
      const byId = Object.fromEntries(snapshot.items.map((item) => [item.settingId, item]))
      assert.deepEqual(Object.keys(byId['windows.explorer.show-file-extensions']), [
        'settingId', 'category', 'selectionKind', 'riskLevel', 'status', 'selectedByDefault', 'restoreAvailable',
        'requiresRestart', 'requiresElevation', 'diagnostic',
      ])
      const expected = {
        'windows.explorer.show-file-extensions': ['optimized', false, null],    // stored optimised
        'windows.taskbar.hide-task-view': ['optimized', false, null],
        'windows.explorer.hide-recent-files': ['recommended', true, null],      // absent, oneClick
        'windows.explorer.show-status-bar': ['optimized', false, null],         // absent counts as its unset value
        'windows.explorer.show-hidden-files': ['unavailable', false, 'stateUnavailable'],  // wrong type
        'windows.services.disable-sysmain': ['recommended', false, null],       // service present, automatic
        'windows.services.disable-fax': ['unavailable', false, 'unsupported'],  // no service key
        'windows.explorer.confirm-file-delete': ['optimized', false, null],
        'windows.office.disable-optional-telemetry': ['recommended', false, null],
        'windows.security.disable-autorun': ['recommended', false, null],
        'windows.taskbar.hide-copilot': ['recommended', false, null],
      }
      for (const [id, [status, selected, diagnostic]] of Object.entries(expected)) {
        assert.deepEqual(
          [byId[id].status, byId[id].selectedByDefault, byId[id].diagnostic],
          [status, selected, diagnostic],
          id,
        )
      }
      for (const id of ['windows.explorer.confirm-file-delete', 'windows.office.disable-optional-telemetry',
        'windows.security.disable-autorun']) {
        assert.equal(byId[id].requiresElevation, true, id)
      }
      const count = (status) => snapshot.items.filter((item) => item.status === status).length
      assert.deepEqual(snapshot.summary, {
        itemCount: 151,
        recommendedCount: count('recommended'),
        optimizedCount: count('optimized'),
        selectedCount: snapshot.items.filter((item) => item.selectedByDefault).length,
        unavailableCount: count('unavailable'),
      })
      // 10 services without keys, 3 rows from build 26100, 1 below build 22000 and the wrong type.
      assert.equal(snapshot.summary.unavailableCount, 15)

      const again = await callCommand(app, 'scan_system_settings', {})
      assert.equal(again.status, 200)
      assert.equal(again.body.catalogRevision, snapshot.catalogRevision)

      // A plan from the latest scan: entries and skip reasons in selection order.
      const selection = (items) => ({ selection: { scanId: again.body.scanId, items } })
      const prepared = await callCommand(app, 'prepare_system_settings_change', selection([
        { settingId: 'windows.explorer.hide-recent-files', target: 'optimized' },
        { settingId: 'windows.explorer.show-file-extensions', target: 'optimized' },
        { settingId: 'windows.explorer.show-hidden-files', target: 'optimized' },
        { settingId: 'windows.services.disable-fax', target: 'optimized' },
        { settingId: 'windows.explorer.hide-frequent-folders', target: 'default' },
        { settingId: 'windows.explorer.confirm-file-delete', target: 'default' },
        { settingId: 'windows.services.disable-sysmain', target: 'optimized' },
      ]))
      assert.equal(prepared.status, 200, JSON.stringify(prepared.body))
      const plan = prepared.body
      assert.deepEqual(Object.keys(plan), [
        'schemaVersion', 'planId', 'scanId', 'catalogRevision', 'createdAtMs', 'expiresAtMs', 'items', 'skippedItems',
        'requiresConfirmation', 'requiresRestart',
      ])
      assert.equal(plan.schemaVersion, 3)
      assert.match(plan.planId, /^system-settings-plan-[0-9a-f]{24}$/)
      assert.equal(plan.expiresAtMs, plan.createdAtMs + 300000)
      assert.deepEqual(plan.items, [
        { settingId: 'windows.explorer.hide-recent-files', target: 'optimized', requiresRestart: true, requiresElevation: false },
        { settingId: 'windows.explorer.confirm-file-delete', target: 'default', requiresRestart: true, requiresElevation: true },
        { settingId: 'windows.services.disable-sysmain', target: 'optimized', requiresRestart: true, requiresElevation: true },
      ])
      assert.deepEqual(plan.skippedItems, [
        { settingId: 'windows.explorer.show-file-extensions', reason: 'alreadyOptimized' },
        { settingId: 'windows.explorer.show-hidden-files', reason: 'stateUnavailable' },
        { settingId: 'windows.services.disable-fax', reason: 'unsupported' },
        { settingId: 'windows.explorer.hide-frequent-folders', reason: 'alreadyDefault' },
      ])
      assert.equal(plan.requiresConfirmation, true)
      assert.equal(plan.requiresRestart, true)

      // Refused selections: arguments the bridge cannot decode, then selections the core refuses.
      for (const args of [
        selection([{ settingId: 'windows.explorer.hide-recent-files', target: 'restore' }]),
        selection([{ settingId: 'windows.explorer.hide-recent-files', target: 'optimized', extra: 1 }]),
      ]) {
        const refused = await app.post('ipc/prepare_system_settings_change', JSON.stringify(args))
        assert.notEqual(refused.status, 200, refused.text)
        assert.match(refused.text, /^invalid ar/)
      }
      // A setting the scan does not hold is no choice the screen offered: refused for good, saying why.
      const unknown = await callCommand(app, 'prepare_system_settings_change', selection([
        { settingId: 'windows.explorer.hide-recent-files', target: 'optimized' },
        { settingId: 'windows.explorer.show-file-extensions-x', target: 'optimized' },
      ]))
      assert.equal(unknown.status, 500)
      assert.deepEqual(unknown.body, {
        code: 'invalidInput',
        details: { operation: 'prepare_system_settings_change', reason: 'notInScan' },
        retryable: false,
      })
      const many = Array.from({ length: 257 }, (_, i) => ({ settingId: `windows.x.s${i}`, target: 'optimized' }))
      for (const args of [
        selection(many), // more than 256 items
        { selection: { scanId: 'system-settings-scan-000000000000000000000000', items: many.slice(0, 1) } }, // not the latest scan
      ]) {
        const refused = await callCommand(app, 'prepare_system_settings_change', args)
        assert.notEqual(refused.status, 200)
        assert.equal(refused.body.code, 'invalidInput', JSON.stringify(refused.body))
      }
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })
})
