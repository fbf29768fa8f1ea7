// What the startup screen is told about an item is what the machine shows, through the loopback host
// of the real executable on a sandbox machine. A Run value whose unquoted program lies in a folder
// with a space in its name is a working entry, found as Windows starts it: it is listed without a
// missing target and cannot be removed as an orphan, while one whose program is truly gone still
// can. And an elevated helper whose answer claims a change the machine does not show (its write was
// refused, the answer rewritten to a verified success) gives a failed item, never a success.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, editDocument, installProgram, readDocument, registryKey, startApp, until, writeOnDrive } from './harness.mjs'
import { planToDisableAgent } from './startup-sandbox.mjs'

const RUN = 'Software\\Microsoft\\Windows\\CurrentVersion\\Run'
const APPROVED_RUN = 'Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run'

describe('startup entries whose program path holds spaces', () => {
  test('a working entry is listed as working and is not removed; a truly missing one is', { timeout: 60_000 }, async () => {
    const sandbox = createSandbox()
    writeOnDrive(sandbox, 'C:\\Apps\\node.js tools\\agent.exe', 'agent program')
    editDocument(sandbox, (document) => {
      document.registry = {
        HKCU: {
          subkeys: {
            [RUN]: {
              values: {
                Agent: 'C:\\Apps\\node.js tools\\agent.exe --quiet',
                Gone: 'C:\\Apps\\node.js tools\\gone.exe --quiet',
              },
            },
          },
        },
      }
    })
    const app = await startApp(sandbox)
    try {
      const scanned = await callCommand(app, 'scan_startup_catalog', {})
      assert.equal(scanned.status, 200, JSON.stringify(scanned.body))
      const byName = Object.fromEntries(scanned.body.artifacts.map((item) => [item.displayName, item]))
      assert.equal(byName.Agent.target.path, 'C:\\Apps\\node.js tools\\agent.exe')
      assert.deepEqual(byName.Agent.target.arguments, ['--quiet'])
      assert.equal(byName.Agent.target.kind, 'executable')
      assert.deepEqual(byName.Agent.diagnostics, [])
      assert.equal(byName.Agent.removableOrphan, false)
      assert.equal(byName.Gone.target.path, 'C:\\Apps\\node.js')
      assert.deepEqual(byName.Gone.diagnostics, ['missingTarget'])
      assert.equal(byName.Gone.removableOrphan, true)

      const prepared = await callCommand(app, 'prepare_startup_change', {
        selection: { scanId: scanned.body.scanId, itemIds: [byName.Agent.itemId, byName.Gone.itemId], desiredState: 'removed' },
      })
      assert.equal(prepared.status, 200, JSON.stringify(prepared.body))
      assert.deepEqual(prepared.body.items.map((item) => item.displayName), ['Gone'])
      assert.deepEqual(prepared.body.skippedItems, [{ itemId: byName.Agent.itemId, displayName: 'Agent', reason: 'unsupportedCapability' }])

      const executed = await callCommand(app, 'execute_startup_change', { planId: prepared.body.planId, authorizationPrompt: 'Allow' })
      assert.equal(executed.status, 200, JSON.stringify(executed.body))
      assert.deepEqual(executed.body.items, [
        { itemId: byName.Gone.itemId, status: 'changed', configuredState: 'notApplicable', verified: true, failureReason: null },
      ])
      const values = registryKey(readDocument(sandbox), 'HKEY_CURRENT_USER', RUN).values
      assert.deepEqual(Object.keys(values), ['Agent'])
      const refreshed = executed.body.catalog.artifacts
      assert.deepEqual(refreshed.filter((item) => ['Agent', 'Gone'].includes(item.displayName)).map((item) => item.itemId), [byName.Agent.itemId])
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })
})

describe('an elevated helper whose answer the machine does not show', () => {
  test('a claimed change the re-read catalogue contradicts fails as may-have-changed', { timeout: 90_000 }, async () => {
    const sandbox = createSandbox()
    const driveC = path.join(sandbox.root, 'drives', 'C')
    const temp = path.join(driveC, ...sandbox.env.TEMP.slice('C:\\'.length).split('\\'))
    writeOnDrive(sandbox, 'C:\\Apps\\agent.exe', 'agent program')
    const program = installProgram(driveC, 'quillfern.exe')
    editDocument(sandbox, (document) => {
      // The helper's write of the approval value is refused, so nothing changes; every flush of a
      // message file waits, which leaves time to rewrite the helper's answer before the
      // application reads it.
      document.faults = [
        { operation: 'reg_set_value', path: `HKEY_LOCAL_MACHINE\\${APPROVED_RUN}\\Agent`, code: 5 },
        { operation: 'flush_file_buffers', path: sandbox.env.TEMP, subtree: true, code: 0, delayMs: 3000 },
      ]
      document.elevation = { administrator: true, elevated: false, prompt: 'accept' }
      document.registry = { HKLM: { subkeys: { [RUN]: { values: { Agent: 'C:\\Apps\\agent.exe' } } } } }
    })
    const app = await startApp(sandbox, {}, { program })
    try {
      const { agent, plan } = await planToDisableAgent(app)

      const executing = callCommand(app, 'execute_startup_change', { planId: plan.planId, authorizationPrompt: 'Allow' })
      // The helper's own answer, written and waiting for its flush: the refused write.
      const answered = await until(() => {
        const name = fs.existsSync(temp) && fs.readdirSync(temp).find((entry) => entry.endsWith('.response.json'))
        if (!name) return undefined
        const file = path.join(temp, name)
        try {
          return { file, response: JSON.parse(fs.readFileSync(file, 'utf8')) }
        } catch {
          return undefined
        }
      }, 'the helper response', 30_000)
      assert.deepEqual(answered.response.items, [{ outcome: null, errorCode: 'accessDenied' }])
      const lie = { ...answered.response, items: [{ outcome: { previousState: 'enabled', configuredState: 'disabled', verified: true }, errorCode: null }] }
      fs.writeFileSync(answered.file, JSON.stringify(lie))

      const executed = await executing
      assert.equal(executed.status, 200, JSON.stringify(executed.body))
      assert.equal(executed.body.changedCount, 0)
      assert.equal(executed.body.failedCount, 1)
      assert.deepEqual(executed.body.items, [
        { itemId: agent.itemId, status: 'failed', configuredState: 'enabled', verified: false, failureReason: 'platformFailure' },
      ])
      assert.equal(executed.body.catalog.artifacts.find((item) => item.itemId === agent.itemId).configuredState, 'enabled')
      assert.equal(registryKey(readDocument(sandbox), 'HKEY_LOCAL_MACHINE', APPROVED_RUN)?.values?.Agent, undefined)
      await app.waitForOutput('windows_startup_elevated_change_unconfirmed source_id=windows.registry.run desired_state=Disabled '
        + 'reported_state=Disabled read_state=Enabled')
      await app.waitForOutput('failure_stage=native_change reason=OperationFailed mutation_state=may_have_changed')

      const history = await callCommand(app, 'list_history', {})
      assert.equal(history.status, 200)
      assert.equal(history.body.length, 1)
      assert.equal(history.body[0].affectedItemCount, 0)
      assert.equal(history.body[0].failedItemCount, 1)
      assert.equal(history.body[0].outcome, 'completedWithWarnings')
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })
})
