// Startup changes through the loopback host of the real executable on a sandbox machine: a Run value
// of the user is disabled by preparing and executing a plan, which writes Explorer's approval bytes
// into the machine document, appends one history record and answers with the refreshed catalogue;
// the plan runs once only, and a plan of the older scan is refused. A Run value of the machine goes
// through the elevated startup helper: the application starts itself from drive C: through the
// emulated prompt, granted or dismissed, and a request rewritten before the launch changes nothing.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, editDocument, installProgram, registryKey, startApp, until } from './harness.mjs'
import { planToDisableAgent } from './startup-sandbox.mjs'

const RUN = 'Software\\Microsoft\\Windows\\CurrentVersion\\Run'
const APPROVED_RUN = 'Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run'

function machineWithRunValues() {
  const sandbox = createSandbox()
  const host = path.join(sandbox.root, 'drives', 'C', 'Apps', 'tray.exe')
  fs.mkdirSync(path.dirname(host), { recursive: true })
  fs.writeFileSync(host, 'tray program')
  editDocument(sandbox, (document) => {
    document.registry = {
      HKCU: { subkeys: { [RUN]: { values: { Tray: '"C:\\Apps\\tray.exe" --tray' } } } },
    }
  })
  return { sandbox, documentPath: path.join(sandbox.root, 'machine.json') }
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

const PROGRAM = 'C:\\Program Files\\Quillfern\\quillfern.exe'

// A Run value of the machine and the application on drive C:, as the elevation prompt needs a
// program on the machine; `faults` are the document's fault rules.
function machineWithMachineRunValue({ prompt = 'accept', faults } = {}) {
  const sandbox = createSandbox({ faults })
  const driveC = path.join(sandbox.root, 'drives', 'C')
  fs.mkdirSync(path.join(driveC, 'Apps'), { recursive: true })
  fs.writeFileSync(path.join(driveC, 'Apps', 'agent.exe'), 'agent program')
  const program = installProgram(driveC, 'quillfern.exe')
  editDocument(sandbox, (document) => {
    document.elevation = { administrator: true, elevated: false, prompt }
    document.registry = { HKLM: { subkeys: { [RUN]: { values: { Agent: 'C:\\Apps\\agent.exe' } } } } }
  })
  const documentPath = path.join(sandbox.root, 'machine.json')
  const readDocument = () => JSON.parse(fs.readFileSync(documentPath, 'utf8'))
  const temp = path.join(driveC, ...sandbox.env.TEMP.slice('C:\\'.length).split('\\'))
  return { sandbox, program, readDocument, temp }
}

// The approval value of the machine's Run entry, once the application has written one.
const machineApproval = (document) => registryKey(document, 'HKEY_LOCAL_MACHINE', APPROVED_RUN)?.values?.Agent

function messageFiles(temp) {
  return fs.existsSync(temp) ? fs.readdirSync(temp).filter((name) => name.startsWith('quillfern-startup-')) : []
}

describe('startup change through the elevated helper', () => {
  test('disabling a Run value of the machine starts the helper, which changes it', { timeout: 60_000 }, async () => {
    const { sandbox, program, readDocument, temp } = machineWithMachineRunValue()
    const app = await startApp(sandbox, {}, { program })
    try {
      const { agent, plan } = await planToDisableAgent(app)
      const executed = await callCommand(app, 'execute_startup_change', { planId: plan.planId, authorizationPrompt: 'Allow' })
      assert.equal(executed.status, 200, JSON.stringify(executed.body))
      assert.deepEqual(executed.body.items, [
        { itemId: agent.itemId, status: 'changed', configuredState: 'disabled', verified: true, failureReason: null },
      ])
      const document = readDocument()
      assert.deepEqual(machineApproval(document), { dataHex: '030000000000000000000000', type: 3 })
      const launches = document.shell.requests.filter((request) => request.verb === 'runas')
      assert.equal(launches.length, 1)
      assert.equal(launches[0].prompt, 'accepted')
      assert.deepEqual(messageFiles(temp), [])

      const history = await callCommand(app, 'list_history', {})
      assert.equal(history.body.length, 1)
      assert.equal(history.body[0].operationId, `startup-change-${plan.planId.slice('startup-plan-'.length)}`)
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })

  test('a dismissed prompt fails every item as cancelled by the user', { timeout: 60_000 }, async () => {
    const { sandbox, program, readDocument, temp } = machineWithMachineRunValue({ prompt: 'decline' })
    const app = await startApp(sandbox, {}, { program })
    try {
      const { agent, plan } = await planToDisableAgent(app)
      const executed = await callCommand(app, 'execute_startup_change', { planId: plan.planId, authorizationPrompt: 'Allow' })
      assert.equal(executed.status, 200, JSON.stringify(executed.body))
      assert.deepEqual(executed.body.items, [
        { itemId: agent.itemId, status: 'failed', configuredState: 'enabled', verified: false, failureReason: 'userCancelled' },
      ])
      assert.equal(machineApproval(readDocument()), undefined)
      assert.equal(readDocument().shell.requests.at(-1).prompt, 'declined')
      assert.deepEqual(messageFiles(temp), [])
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })

  test('a request rewritten before the launch is refused by the helper and changes nothing', { timeout: 60_000 }, async () => {
    // The launch waits three seconds: time to rewrite the request behind the file system's back
    // (through it, the application's open handle allows no writer).
    const faults = [{ operation: 'shell_execute_ex', path: PROGRAM, code: 0, delayMs: 3000 }]
    const { sandbox, program, readDocument, temp } = machineWithMachineRunValue({ faults })
    const app = await startApp(sandbox, {}, { program })
    try {
      const { agent, plan } = await planToDisableAgent(app)
      const executing = callCommand(app, 'execute_startup_change', { planId: plan.planId, authorizationPrompt: 'Allow' })
      const request = await until(() => messageFiles(temp).find((name) => name.endsWith('.request.json')), 'the request file', 20_000)
      const file = path.join(temp, request)
      fs.writeFileSync(file, fs.readFileSync(file, 'utf8').replace('"disabled"', '"enabled"'))
      const executed = await executing
      assert.equal(executed.status, 200, JSON.stringify(executed.body))
      assert.deepEqual(executed.body.items, [
        { itemId: agent.itemId, status: 'failed', configuredState: 'enabled', verified: false, failureReason: 'platformFailure' },
      ])
      assert.equal(machineApproval(readDocument()), undefined)
      assert.equal(readDocument().shell.requests.at(-1).prompt, 'accepted')
      assert.deepEqual(messageFiles(temp), [])
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })
})
