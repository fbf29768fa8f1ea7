// Operations that end with their process, through the real executable on sandbox machines: an
// uninstall batch, a system settings change and a startup change are each killed (SIGKILL) while
// their change is under way, after their record reached the history and before they ended. The
// next start shows each as interrupted, with what it was asked to do and what it did: an uninstall
// batch records each application as its uninstaller ends, and the start settles a startup or
// settings change from what the machine shows; on the machine only what the operation was asked
// to do can have happened. An operation held open by another running copy
// of the program stays "running" meanwhile. The history page shows the interrupted record.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import {
  buildDir,
  callCommand,
  createSandbox,
  driveDigests,
  editDocument,
  enUS,
  holdHistoryLock,
  killWhileRunning,
  launchBrowser,
  navigateTo,
  processRuns,
  readDocument,
  registryKey,
  saveArtifact,
  startApp,
  storedRecords,
  until,
} from './harness.mjs'
import {
  installUninstallers,
  MACHINE_PRODUCT,
  prepareEveryApplication,
  removableApplications,
  seededMachine,
  UNINSTALL,
  USER_PRODUCT,
} from './uninstall-sandbox.mjs'

const ADVANCED = 'Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced'
const EXPLORER = 'Software\\Microsoft\\Windows\\CurrentVersion\\Explorer'
const RUN = 'Software\\Microsoft\\Windows\\CurrentVersion\\Run'
// A call that waits this long before it changes anything: long enough to end the program inside it.
const SLOW = 120_000

const driveOf = (sandbox) => path.join(sandbox.root, 'drives', 'C')
const STARTUP_APPROVED = `${EXPLORER}\\StartupApproved\\Run`

/** After a restart: the record `begun` started, once the start has settled what it can of it from the machine. */
async function settledRecord(app, begun, settled) {
  let record
  await until(async () => {
    const listed = await callCommand(app, 'list_history', {})
    record = listed.body.find((each) => each.operationId === begun.operationId)
    return record !== undefined && settled(record)
  }, 'the interrupted record to be settled')
  assert.equal(record.outcome, 'interrupted')
  return record
}

/**
 * Sends `command` with `args` without waiting for its answer, waits until its record of `category`
 * is stored as running, and ends the program with SIGKILL; the machine document and drive C are as
 * they were before. Answers the running record.
 */
async function killBeforeTheChange(sandbox, app, command, args, category) {
  const documentBefore = fs.readFileSync(path.join(sandbox.root, 'machine.json'), 'utf8')
  const filesBefore = driveDigests(driveOf(sandbox))
  const begun = await killWhileRunning(sandbox, app, command, args, category)
  assert.equal(fs.readFileSync(path.join(sandbox.root, 'machine.json'), 'utf8'), documentBefore, 'the machine is as it was')
  assert.deepEqual(driveDigests(driveOf(sandbox)), filesBefore)
  return begun
}

/** The history's one record, after a restart: the record `begun` started, now interrupted. */
async function interruptedRecord(app, begun) {
  const listed = await callCommand(app, 'list_history', {})
  assert.equal(listed.status, 200)
  assert.equal(listed.body.length, 1)
  const [record] = listed.body
  assert.equal(record.operationId, begun.operationId)
  assert.equal(record.outcome, 'interrupted')
  return record
}

describe('an operation ended with its process is on record as interrupted', () => {
  let browser
  before(async () => {
    browser = await launchBrowser()
  })
  after(async () => {
    await browser?.close()
  })

  test('an uninstall batch killed while its uninstaller runs', { timeout: 120_000 }, async () => {
    const sandbox = seededMachine()
    installUninstallers(sandbox, { delayMs: 3000 })
    const uninstaller = path.join(driveOf(sandbox), 'Apps', 'Registered', 'uninst.exe')
    let app = await startApp(sandbox)
    try {
      const catalog = await callCommand(app, 'scan_application_uninstall_catalog', {})
      assert.equal(catalog.status, 200, JSON.stringify(catalog.body))
      const registered = catalog.body.candidates.find((candidate) => candidate.name === 'Registered Tool')
      const prepared = await callCommand(app, 'prepare_application_uninstall_batch', {
        selections: [{ applicationId: registered.applicationId, componentIds: registered.components.map((c) => c.componentId) }],
        catalogRevision: catalog.body.catalogRevision,
      })
      assert.equal(prepared.status, 200, JSON.stringify(prepared.body))
      const filesBefore = driveDigests(driveOf(sandbox))

      const execution = { plan: prepared.body.plan, dryRun: false, authorizationPrompt: 'Allow' }
      // Killed once the uninstaller runs.
      const begun = await killWhileRunning(sandbox, app, 'execute_application_uninstall_batch', execution, 'applicationUninstall', () =>
        processRuns(uninstaller),
      )

      // The uninstaller goes on without the program and does what it was asked.
      await until(() => !processRuns(uninstaller), 'the uninstaller to end', 30_000)
      const documentAfter = readDocument(sandbox)
      assert.equal(registryKey(documentAfter, 'HKEY_CURRENT_USER', `${UNINSTALL}\\Registered`), undefined)
      assert.ok(registryKey(documentAfter, 'HKEY_CURRENT_USER', `${UNINSTALL}\\${USER_PRODUCT}`))
      assert.ok(registryKey(documentAfter, 'HKEY_LOCAL_MACHINE', `${UNINSTALL}\\${MACHINE_PRODUCT}`))
      assert.deepEqual(driveDigests(driveOf(sandbox)), filesBefore)

      app = await startApp(sandbox)
      const rescanned = await callCommand(app, 'scan_application_uninstall_catalog', {})
      assert.deepEqual(rescanned.body.candidates.map((candidate) => candidate.name).sort(), ['MachineTool', 'User Tool'])
      // The start settles the application whose uninstaller ran from the machine: it is gone.
      const record = await settledRecord(app, begun, (each) => each.details.payload.applications[0].actions.length > 0)
      assert.equal(record.selectedItemCount, 1)
      assert.equal(record.expectedBytes, prepared.body.plan.expectedBytes)
      assert.equal(record.affectedItemCount, 1)
      const [application] = record.details.payload.applications
      assert.equal(application.applicationName, 'Registered Tool')
      assert.deepEqual(application.componentIds, registered.components.map((c) => c.componentId))
      assert.deepEqual(
        application.actions.map((action) => [action.componentId, action.status]),
        registered.components.map((c) => [c.componentId, 'completed']),
      )
      assert.equal(application.startedActions, undefined)
      // Stored as found: the file says so too.
      assert.equal(storedRecords(sandbox)[0].outcome, 'interrupted')

      const page = await browser.context.newPage()
      try {
        await page.setViewportSize({ width: 1280, height: 800 })
        await page.goto(app.url)
        await page.locator('#app .qf-app-shell').waitFor()
        await navigateTo(page, 'history')
        const row = page.locator(`.qf-history__row[data-operation-id="${record.operationId}"]`)
        await row.waitFor()
        assert.equal((await row.locator('[data-outcome]').textContent()).trim(), enUS.history.outcomes.interrupted)
        saveArtifact('history-interrupted.png', await page.screenshot())
        await row.locator('button').click()
        const notice = page.locator('.qf-dialog [data-notice="interrupted"]')
        await notice.waitFor()
        // Every application of it is settled from the machine: the list is exact, and says so.
        assert.equal((await notice.textContent()).trim(), enUS.history.openNotices.interruptedSettled)
        assert.equal(await page.locator('.qf-dialog .qf-history__items li[data-status="pending"]').count(), 0)
        const done = page.locator('.qf-dialog .qf-history__items li[data-status="completed"]')
        assert.equal(await done.count(), 1)
        assert.match(await done.textContent(), /Registered Tool/)
        saveArtifact('history-interrupted-details.png', await page.screenshot())
      } finally {
        await page.close()
      }
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })

  test('an uninstall of twenty killed midway is on record with every uninstall it saw finish', { timeout: 120_000 }, async () => {
    const count = 20
    const sandbox = removableApplications(count, 'Batch App', { delayMs: 400 })
    const gone = () => {
      const document = readDocument(sandbox)
      return new Set(
        Array.from({ length: count }, (_, index) => index).filter((index) => !registryKey(document, 'HKEY_CURRENT_USER', `${UNINSTALL}\\App${index}`)),
      )
    }
    let app = await startApp(sandbox)
    try {
      const { catalog, prepared } = await prepareEveryApplication(app)
      assert.equal(catalog.candidates.length, count)
      const execution = { plan: prepared.plan, dryRun: false, authorizationPrompt: 'Allow' }
      // Killed once five applications are gone.
      const begun = await killWhileRunning(sandbox, app, 'execute_application_uninstall_batch', execution, 'applicationUninstall', () => gone().size >= 5)
      // An uninstaller that was running goes on without the program; then nothing changes any more.
      const uninstallers = Array.from({ length: count }, (_, index) => path.join(driveOf(sandbox), 'Apps', `App${index}`, `remove${index}.exe`))
      await until(() => !uninstallers.some(processRuns), 'the last uninstaller to end', 30_000)
      const removed = gone()
      assert.ok(removed.size < count, 'the batch was cut short')

      app = await startApp(sandbox)
      // The start settles the application whose uninstaller ran (or whose result had not reached
      // the history) when the program ended, from the machine.
      const record = await settledRecord(app, begun, (each) => each.details.payload.applications.every((application) => !application.startedActions))
      assert.equal(record.selectedItemCount, count)
      const done = record.details.payload.applications.filter((application) => application.actions.length > 0)
      const asked = record.details.payload.applications.filter((application) => application.actions.length === 0)
      // Every application gone is on record as done, and every one on record as done is gone.
      for (const application of done) {
        assert.deepEqual(application.actions.map((action) => action.status), ['completed'], application.applicationName)
        assert.ok(removed.has(Number(application.applicationName.slice(-2))), `${application.applicationName} is gone`)
      }
      assert.equal(record.affectedItemCount, done.length)
      const goneWithoutResult = asked.filter((application) => removed.has(Number(application.applicationName.slice(-2))))
      assert.deepEqual(goneWithoutResult.map((application) => application.applicationName), [])
      assert.equal(done.length, removed.size)
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })

  test('an uninstall whose history another program held is on record once the history frees', { timeout: 120_000 }, async () => {
    const count = 3
    const sandbox = removableApplications(count, 'Held App')
    const app = await startApp(sandbox)
    let release
    try {
      const { prepared } = await prepareEveryApplication(app)
      await until(() => sandbox.findFiles('history.lock').length > 0, 'the history lock file')
      release = await holdHistoryLock(path.dirname(path.dirname(sandbox.findFiles('history.lock')[0])))
      const executing = callCommand(app, 'execute_application_uninstall_batch', {
        plan: prepared.plan,
        dryRun: false,
        authorizationPrompt: 'Allow',
      })
      // No uninstaller starts before its application is on record as started: the batch waits.
      await app.waitForOutput('application_uninstall_waiting_for_history')
      await new Promise((resolve) => setTimeout(resolve, 1_000))
      assert.ok(!app.stdout.includes('application_uninstall_user_command_requested'), 'no uninstaller started while the history is held')
      await release()
      release = undefined
      const executed = await executing
      assert.equal(executed.status, 200, JSON.stringify(executed.body))
      assert.equal(executed.body.affectedApplicationCount, count)
      // Kept meanwhile, the finished record is stored once the history frees, without a restart.
      let record
      await until(async () => {
        record = (await callCommand(app, 'list_history', {})).body.find((each) => each.category === 'applicationUninstall')
        return record?.outcome === 'completed'
      }, 'the kept record to be stored', 30_000)
      assert.equal(record.affectedItemCount, count)
      assert.equal(record.selectedItemCount, count)
    } finally {
      await release?.()
      await app.stop()
      sandbox.remove()
    }
  })

  test('a startup change of twenty killed midway says which entries it disabled', { timeout: 120_000 }, async () => {
    const sandbox = createSandbox()
    const count = 20
    fs.mkdirSync(path.join(driveOf(sandbox), 'Apps'), { recursive: true })
    for (let index = 0; index < count; index += 1) fs.writeFileSync(path.join(driveOf(sandbox), 'Apps', `entry${index}.exe`), `program ${index}`)
    const values = Object.fromEntries(Array.from({ length: count }, (_, index) => [`Entry${String(index).padStart(2, '0')}`, `"C:\\Apps\\entry${index}.exe" --tray`]))
    editDocument(sandbox, (document) => {
      document.registry = { HKCU: { subkeys: { [RUN]: { values } } } }
      document.faults = ['reg_create_key', 'reg_set_value'].map((operation) => ({
        operation,
        path: `HKEY_CURRENT_USER\\${EXPLORER}`,
        subtree: true,
        code: 0,
        delayMs: 1000,
      }))
    })
    const disabledOnDisk = () => Object.keys(registryKey(readDocument(sandbox), 'HKEY_CURRENT_USER', STARTUP_APPROVED)?.values ?? {}).length
    let app = await startApp(sandbox)
    try {
      const scanned = await callCommand(app, 'scan_startup_catalog', {})
      assert.equal(scanned.status, 200, JSON.stringify(scanned.body))
      const entries = scanned.body.artifacts.filter((item) => item.displayName.startsWith('Entry'))
      assert.equal(entries.length, count)
      const prepared = await callCommand(app, 'prepare_startup_change', {
        selection: { scanId: scanned.body.scanId, itemIds: entries.map((item) => item.itemId), desiredState: 'disabled' },
      })
      assert.equal(prepared.status, 200, JSON.stringify(prepared.body))
      const execution = { planId: prepared.body.planId, authorizationPrompt: 'Allow' }
      // Killed once three entries are disabled.
      const begun = await killWhileRunning(sandbox, app, 'execute_startup_change', execution, 'startupManagement', () => disabledOnDisk() >= 3)
      const disabled = disabledOnDisk()
      assert.ok(disabled < count, 'the change was cut short')

      app = await startApp(sandbox)
      const record = await settledRecord(app, begun, (each) => each.details.payload.items.every((item) => item.status !== 'pending'))
      const now = await callCommand(app, 'scan_startup_catalog', {})
      const stateOf = Object.fromEntries(now.body.artifacts.map((item) => [item.itemId, item.configuredState]))
      for (const item of record.details.payload.items) {
        assert.equal(item.status, stateOf[item.itemId] === 'disabled' ? 'changed' : 'unchanged', item.displayName)
      }
      assert.equal(record.affectedItemCount, disabled)
      assert.equal(record.details.payload.items.filter((item) => item.status === 'changed').length, disabled)
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })

  test('a system settings change killed inside its first registry write', { timeout: 90_000 }, async () => {
    const sandbox = createSandbox()
    const valuePath = `HKEY_CURRENT_USER\\${ADVANCED}\\HideFileExt`
    editDocument(sandbox, (document) => {
      document.registry = {
        HKCU: { subkeys: { [ADVANCED]: { values: { HideFileExt: 1 } } } },
        HKLM: { subkeys: { 'SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion': { values: { CurrentBuildNumber: '22631' } } } },
      }
      document.faults = [{ operation: 'reg_set_value', path: valuePath, code: 0, delayMs: SLOW }]
    })
    let app = await startApp(sandbox)
    try {
      const scan = await callCommand(app, 'scan_system_settings', {})
      assert.equal(scan.status, 200, JSON.stringify(scan.body))
      const settingId = 'windows.explorer.show-file-extensions'
      const plan = await callCommand(app, 'prepare_system_settings_change', {
        selection: { scanId: scan.body.scanId, items: [{ settingId, target: 'optimized' }] },
      })
      assert.equal(plan.status, 200, JSON.stringify(plan.body))
      const begun = await killBeforeTheChange(sandbox, app, 'execute_system_settings_change', { planId: plan.body.planId }, 'systemOptimization')

      app = await startApp(sandbox)
      await interruptedRecord(app, begun)
      // The next start reads the setting: it holds what it held before, so it was not changed.
      const record = await settledRecord(app, begun, (each) => each.details.payload.items[0].status !== 'pending')
      assert.deepEqual(record.details, {
        type: 'systemOptimization',
        payload: {
          planId: plan.body.planId,
          restoration: false,
          items: [{ settingId, status: 'unchanged', failureReason: null, desiredOptimized: true }],
        },
      })
      assert.equal(record.affectedItemCount, 0)
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })

  test('a startup change killed inside its first registry write', { timeout: 90_000 }, async () => {
    const sandbox = createSandbox()
    const host = path.join(driveOf(sandbox), 'Apps', 'tray.exe')
    fs.mkdirSync(path.dirname(host), { recursive: true })
    fs.writeFileSync(host, 'tray program')
    const explorer = `HKEY_CURRENT_USER\\${EXPLORER}`
    editDocument(sandbox, (document) => {
      document.registry = { HKCU: { subkeys: { [RUN]: { values: { Tray: '"C:\\Apps\\tray.exe" --tray' } } } } }
      document.faults = ['reg_create_key', 'reg_set_value'].map((operation) => ({
        operation,
        path: explorer,
        subtree: true,
        code: 0,
        delayMs: SLOW,
      }))
    })
    let app = await startApp(sandbox)
    try {
      const scanned = await callCommand(app, 'scan_startup_catalog', {})
      assert.equal(scanned.status, 200, JSON.stringify(scanned.body))
      const tray = scanned.body.artifacts.find((item) => item.displayName === 'Tray')
      const prepared = await callCommand(app, 'prepare_startup_change', {
        selection: { scanId: scanned.body.scanId, itemIds: [tray.itemId], desiredState: 'disabled' },
      })
      assert.equal(prepared.status, 200, JSON.stringify(prepared.body))
      const begun = await killBeforeTheChange(
        sandbox,
        app,
        'execute_startup_change',
        { planId: prepared.body.planId, authorizationPrompt: 'Allow' },
        'startupManagement',
      )

      app = await startApp(sandbox)
      await interruptedRecord(app, begun)
      // The next start reads the entry: still enabled, so it was not changed.
      const record = await settledRecord(app, begun, (each) => each.details.payload.items[0].status !== 'pending')
      assert.equal(record.operationId, `startup-change-${prepared.body.planId.slice('startup-plan-'.length)}`)
      assert.deepEqual(record.details.payload.items, [
        { itemId: tray.itemId, displayName: 'Tray', previousState: 'enabled', desiredState: 'disabled', status: 'unchanged', failureReason: null },
      ])
      assert.equal(record.affectedItemCount, 0)
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })

  test('an operation another running copy holds open stays running until that copy ends', { timeout: 60_000 }, async () => {
    const sandbox = createSandbox()
    const app = await startApp(sandbox)
    const holders = []
    try {
      assert.equal((await app.post('ipc/list_history', '{}')).text, '[]')
      const storageRoot = path.dirname(path.dirname(sandbox.findFiles('history.lock')[0]))
      const hold = async (id) => {
        const child = spawn(path.join(buildDir, 'tests', 'qf_history_append'), [storageRoot, id, 'open'], { stdio: ['pipe', 'pipe', 'ignore'] })
        holders.push(child)
        let output = ''
        child.stdout.setEncoding('utf8')
        child.stdout.on('data', (chunk) => (output += chunk))
        await until(() => output.includes('begun'), `${id} to begin`)
        return child
      }
      const live = await hold('held-by-another-copy')
      const outcomes = async () => Object.fromEntries((await callCommand(app, 'list_history', {})).body.map((r) => [r.operationId, r.outcome]))
      assert.deepEqual(await outcomes(), { 'held-by-another-copy': 'running' })

      const dying = await hold('ended-with-its-copy')
      dying.kill('SIGKILL')
      await new Promise((resolve) => dying.once('exit', resolve))
      assert.deepEqual(await outcomes(), { 'ended-with-its-copy': 'interrupted', 'held-by-another-copy': 'running' })

      live.stdin.end()
      await new Promise((resolve) => live.once('exit', resolve))
      assert.deepEqual(await outcomes(), { 'held-by-another-copy': 'completed', 'ended-with-its-copy': 'interrupted' })
    } finally {
      for (const child of holders) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL')
      await app.stop()
      sandbox.remove()
    }
  })
})
