// System settings changes through the loopback host of the real executable on a sandbox machine
// whose user is an administrator: the program lives on the sandbox's C: drive so that "runas"
// starts it there as the elevated settings helper. One plan mixes user settings (changed by the
// application itself) with a machine policy and a service start value (changed by the helper);
// a second plan with the target "default" puts the recorded originals back. With the prompt
// declined nothing changes; a helper killed after it wrote never reads as a success.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { afterEach, describe, test } from 'node:test'
import { callCommand, createSandbox, installProgram, registryDword, startApp, until } from './harness.mjs'

const ADVANCED = 'Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced'
const PERSONALIZE = 'Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize'
const DSH = 'SOFTWARE\\Policies\\Microsoft\\Dsh'
const SYSMAIN = 'SYSTEM\\CurrentControlSet\\Services\\SysMain'

// Setting id → [hive, key, value name, stored before, optimised].
const SETTINGS = {
  'windows.explorer.show-file-extensions': ['HKEY_CURRENT_USER', ADVANCED, 'HideFileExt', 1, 0],
  'windows.personalization.dark-apps': ['HKEY_CURRENT_USER', PERSONALIZE, 'AppsUseLightTheme', 1, 0],
  'windows.taskbar.hide-widgets': ['HKEY_LOCAL_MACHINE', DSH, 'AllowNewsAndInterests', 1, 0],
  'windows.services.disable-sysmain': ['HKEY_LOCAL_MACHINE', SYSMAIN, 'Start', 2, 4],
}

function settingsSandbox({ prompt = 'accept', slowMessageFiles = false, slowMachineWrites = false } = {}) {
  const sandbox = createSandbox()
  const documentPath = path.join(sandbox.root, 'machine.json')
  const document = JSON.parse(fs.readFileSync(documentPath, 'utf8'))
  document.elevation = { administrator: true, elevated: false, prompt }
  if (slowMessageFiles) {
    // Every flush of a message file waits, the helper's response included: time to end the helper
    // after it changed the settings and before it answered.
    document.faults = [{ operation: 'flush_file_buffers', path: sandbox.env.TEMP, subtree: true, code: 0, delayMs: 3000 }]
  }
  if (slowMachineWrites) {
    // Every write of a machine value (the helper's) waits before it changes anything.
    document.faults = [{ operation: 'reg_set_value', path: 'HKEY_LOCAL_MACHINE', subtree: true, code: 0, delayMs: 2000 }]
  }
  document.registry = {
    HKCU: {
      subkeys: {
        [ADVANCED]: { values: { HideFileExt: 1, ShowTaskViewButton: 1 } },
        [PERSONALIZE]: { values: { AppsUseLightTheme: 1 } },
      },
    },
    HKLM: {
      subkeys: {
        'SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion': { values: { CurrentBuildNumber: '22631' } },
        [DSH]: { values: { AllowNewsAndInterests: 1 } },
        [SYSMAIN]: { values: { Type: 32, Start: 2 } },
      },
    },
  }
  fs.writeFileSync(documentPath, JSON.stringify(document, null, 2))
  const program = installProgram(path.join(sandbox.root, 'drives', 'C'))
  const machine = () => JSON.parse(fs.readFileSync(documentPath, 'utf8'))
  return { sandbox, program, machine, documentPath }
}

function storedValues(document) {
  return Object.fromEntries(Object.entries(SETTINGS).map(([id, [hive, key, name]]) => [id, registryDword(document, hive, key, name)]))
}

const broadcasts = (document) =>
  (document.shell?.requests ?? []).filter((request) => request.operation === 'broadcast_setting_change').map((request) => request.area)

async function prepare(app, target, ids = Object.keys(SETTINGS)) {
  const scan = await callCommand(app, 'scan_system_settings', {})
  assert.equal(scan.status, 200, JSON.stringify(scan.body))
  const plan = await callCommand(app, 'prepare_system_settings_change', {
    selection: { scanId: scan.body.scanId, items: ids.map((settingId) => ({ settingId, target })) },
  })
  assert.equal(plan.status, 200, JSON.stringify(plan.body))
  assert.deepEqual(plan.body.skippedItems, [])
  return plan.body
}

describe('system settings changes on a sandbox machine', () => {
  const cleanups = []
  afterEach(async () => {
    while (cleanups.length > 0) await cleanups.pop()()
  })

  async function launch(options) {
    const setup = settingsSandbox(options)
    cleanups.push(async () => setup.sandbox.remove())
    const app = await startApp(setup.sandbox, {}, { program: setup.program })
    cleanups.push(async () => app.stop())
    return { app, ...setup }
  }

  test('optimises user, machine and service settings, then restores the recorded originals', { timeout: 120_000 }, async () => {
    const { app, machine, sandbox } = await launch()
    const before = machine()
    const plan = await prepare(app, 'optimized')

    const executed = await callCommand(app, 'execute_system_settings_change', { planId: plan.planId })
    assert.equal(executed.status, 200, JSON.stringify(executed.body))
    const result = executed.body
    assert.deepEqual(Object.keys(result), ['planId', 'changedCount', 'failedCount', 'requiresRestart', 'recoveryAvailable', 'items', 'catalog'])
    assert.deepEqual(result.items, Object.keys(SETTINGS).map((settingId) => ({ settingId, status: 'changed', verified: true, failureReason: null })))
    assert.equal(result.changedCount, 4)
    assert.equal(result.failedCount, 0)
    assert.equal(result.recoveryAvailable, true)
    const byId = Object.fromEntries(result.catalog.items.map((item) => [item.settingId, item]))
    for (const id of Object.keys(SETTINGS)) {
      assert.equal(byId[id].status, 'optimized', id)
      assert.equal(byId[id].restoreAvailable, true, id)
    }

    // Exactly those four values changed; the helper ran once, after the prompt was accepted.
    const after = machine()
    assert.deepEqual(storedValues(after), Object.fromEntries(Object.entries(SETTINGS).map(([id, s]) => [id, s[4]])))
    const launches = after.shell.requests.filter((request) => request.operation === 'shell_execute_ex')
    assert.equal(launches.length, 1)
    assert.equal(launches[0].verb, 'runas')
    assert.equal(launches[0].prompt, 'accepted')
    assert.match(launches[0].parameters, /^--quillfern-system-settings-helper-v2 "[^"]+\.request\.json" "[^"]+\.response\.json" [0-9a-f]{64}$/)
    assert.deepEqual(broadcasts(after), ['ImmersiveColorSet'])
    assert.equal(registryDword(before, 'HKEY_CURRENT_USER', ADVANCED, 'ShowTaskViewButton'), 1)
    assert.equal(registryDword(after, 'HKEY_CURRENT_USER', ADVANCED, 'ShowTaskViewButton'), 1)

    // The recovery document holds the originals; one history record was written; no message file is left.
    const [recoveryFile] = sandbox.findFiles('system-settings-recovery.json')
    assert.ok(recoveryFile, 'the recovery document exists')
    const recovery = JSON.parse(fs.readFileSync(recoveryFile, 'utf8'))
    assert.equal(recovery.recoveryId, plan.planId)
    assert.deepEqual(recovery.items.map((item) => [item.settingId, item.originalValue]),
      Object.entries(SETTINGS).sort(([a], [b]) => (a < b ? -1 : 1)).map(([id, s]) => [id, { type: 'integer', value: s[3] }]))
    const history = await callCommand(app, 'list_history', {})
    assert.equal(history.status, 200)
    assert.equal(history.body.length, 1)
    assert.equal(history.body[0].category, 'systemOptimization')
    assert.equal(history.body[0].affectedItemCount, 4)
    const temp = path.join(sandbox.root, 'drives', 'C', 'Users')
    const leftovers = []
    const walk = (dir) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        if (entry.isDirectory()) walk(path.join(dir, entry.name))
        else if (entry.name.startsWith('quillfern-system-settings-')) leftovers.push(entry.name)
      }
    }
    walk(temp)
    assert.deepEqual(leftovers, [])

    // The same plan again is refused.
    const again = await callCommand(app, 'execute_system_settings_change', { planId: plan.planId })
    assert.notEqual(again.status, 200)
    assert.equal(again.body.code, 'invalidInput')

    // Restoring puts back what was there before.
    const restore = await prepare(app, 'default')
    const restored = await callCommand(app, 'execute_system_settings_change', { planId: restore.planId })
    assert.equal(restored.status, 200, JSON.stringify(restored.body))
    assert.equal(restored.body.changedCount, 4)
    assert.equal(restored.body.recoveryAvailable, false)
    assert.deepEqual(storedValues(machine()), Object.fromEntries(Object.entries(SETTINGS).map(([id, s]) => [id, s[3]])))
    assert.deepEqual(sandbox.findFiles('system-settings-recovery.json'), [])
    const records = (await callCommand(app, 'list_history', {})).body
    assert.equal(records.length, 2)
  })

  test('a declined prompt cancels every item and changes nothing', { timeout: 60_000 }, async () => {
    const { app, machine, sandbox } = await launch({ prompt: 'decline' })
    const before = storedValues(machine())
    const plan = await prepare(app, 'optimized')
    const executed = await callCommand(app, 'execute_system_settings_change', { planId: plan.planId })
    assert.equal(executed.status, 200, JSON.stringify(executed.body))
    assert.deepEqual(executed.body.items.map((item) => [item.status, item.failureReason]),
      Object.keys(SETTINGS).map(() => ['failed', 'userCancelled']))
    assert.equal(executed.body.recoveryAvailable, false)
    assert.deepEqual(storedValues(machine()), before)
    assert.deepEqual(broadcasts(machine()), [])
    assert.deepEqual(sandbox.findFiles('system-settings-recovery.json'), [])
    const history = (await callCommand(app, 'list_history', {})).body
    assert.equal(history[0].outcome, 'cancelled')
  })

  test('the helper ends with the program, and the next start says which settings were changed', { timeout: 90_000 }, async () => {
    const setup = settingsSandbox({ slowMachineWrites: true })
    cleanups.push(async () => setup.sandbox.remove())
    const { machine, sandbox, program } = setup
    let app = await startApp(sandbox, {}, { program })
    cleanups.push(async () => app.stop())
    const plan = await prepare(app, 'optimized')
    callCommand(app, 'execute_system_settings_change', { planId: plan.planId }).catch(() => undefined)
    const machineIds = ['windows.taskbar.hide-widgets', 'windows.services.disable-sysmain']
    const optimised = (id) => storedValues(machine())[id] === SETTINGS[id][4]
    await until(() => machineIds.some(optimised), 'the helper to write its first value', 30_000)
    const helper = machine().shell.requests.find((request) => request.operation === 'shell_execute_ex')
    await app.kill()

    // The helper goes with the program, inside the wait before its second write: that one never happens.
    const alive = (pid) => {
      try {
        return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'))
      } catch {
        return false
      }
    }
    await until(() => !alive(helper.processId), 'the helper to end with the program', 10_000)
    const after = storedValues(machine())
    assert.equal(machineIds.filter(optimised).length, 1, JSON.stringify(after))

    app = await startApp(sandbox, {}, { program })
    let record
    await until(async () => {
      record = (await callCommand(app, 'list_history', {})).body[0]
      return record?.outcome === 'interrupted' && record.details.payload.items.every((item) => item.status !== 'pending')
    }, 'the interrupted change to be settled')
    for (const item of record.details.payload.items) {
      assert.equal(item.status, after[item.settingId] === SETTINGS[item.settingId][4] ? 'changed' : 'unchanged', item.settingId)
    }
    assert.equal(record.affectedItemCount, Object.keys(SETTINGS).filter((id) => after[id] === SETTINGS[id][4]).length)
    assert.deepEqual(storedValues(machine()), after, 'nothing changed since')
  })

  test('a helper ended after it wrote never reads as a success', { timeout: 60_000 }, async () => {
    const { app, machine, sandbox } = await launch({ slowMessageFiles: true })
    const plan = await prepare(app, 'optimized')
    const pending = callCommand(app, 'execute_system_settings_change', { planId: plan.planId })
    const optimised = (id) => storedValues(machine())[id] === SETTINGS[id][4]
    await until(() => optimised('windows.taskbar.hide-widgets') && optimised('windows.services.disable-sysmain'), 'the helper wrote', 20_000)
    const helper = machine().shell.requests.find((request) => request.operation === 'shell_execute_ex')
    process.kill(helper.processId, 'SIGKILL')

    const executed = await pending
    assert.equal(executed.status, 200, JSON.stringify(executed.body))
    const byId = Object.fromEntries(executed.body.items.map((item) => [item.settingId, item]))
    for (const id of ['windows.taskbar.hide-widgets', 'windows.services.disable-sysmain']) {
      assert.deepEqual(byId[id], { settingId: id, status: 'failed', verified: false, failureReason: 'platformFailure' })
    }
    for (const id of ['windows.explorer.show-file-extensions', 'windows.personalization.dark-apps']) {
      assert.equal(byId[id].status, 'changed', id)
    }
    // The settings that may have changed keep their recorded originals.
    const [recoveryFile] = sandbox.findFiles('system-settings-recovery.json')
    const recovery = JSON.parse(fs.readFileSync(recoveryFile, 'utf8'))
    assert.deepEqual(recovery.items.map((item) => item.settingId).sort(), Object.keys(SETTINGS).sort())
    const history = (await callCommand(app, 'list_history', {})).body
    assert.equal(history[0].outcome, 'completedWithWarnings')
  })
})
