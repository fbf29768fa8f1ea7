// The uninstall catalogue through the loopback host of the real executable: on a sandbox machine
// with Uninstall entries, Windows Installer products per user and per machine and a running
// stand-in, the scan lists the expected entries with progress events and records the observations;
// a cancelled scan keeps the cached catalogue, a forced close of the running machine-wide product
// makes it ready (with elevation) and a stale revision is refused. On the default machine the scan
// answers a catalogue too.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { after, describe, test } from 'node:test'
import { buildDir, callCommand, createSandbox, defaultMachineEnv, editDocument, listenEvents, startApp } from './harness.mjs'
import { MACHINE_PRODUCT, SID, startMachineTool, UNINSTALL, USER_PRODUCT } from './uninstall-sandbox.mjs'
const CANDIDATE_KEYS = [
  'applicationId', 'primaryIdentifier', 'sourceIdentities', 'name', 'version', 'publisher', 'estimatedBytes', 'lastUsedAtMs',
  'installedAtMs', 'platform', 'installerKind', 'executionMode', 'capability', 'recordState', 'applicationPath',
  'possibleRelatedPaths', 'iconPath', 'runningProcesses', 'totalBytes', 'defaultSelectedBytes', 'associatedDataComplete',
  'components',
]
const CATALOG_KEYS = [
  'schemaVersion', 'scannedAtMs', 'supported', 'executionSupported', 'catalogActionable', 'inventoryComplete',
  'catalogRevision', 'candidates', 'readyCount', 'blockedCount', 'hiddenCount', 'relatedDirectoryCount',
  'relatedPathScanElapsedMs', 'elapsedMs', 'elevationAvailable',
]

/** A machine with a per-machine and a per-user product, a registered tool, our own entry and extra folders. */
function seededMachine({ extraFolders = 0 } = {}) {
  const sandbox = createSandbox()
  const drive = path.join(sandbox.root, 'drives', 'C')
  fs.mkdirSync(path.join(drive, 'Apps', 'MachineTool'), { recursive: true })
  fs.mkdirSync(path.join(drive, 'Users', 'alice', 'AppData', 'Roaming', 'MachineTool'), { recursive: true })
  const local = path.join(drive, 'Users', 'alice', 'AppData', 'Local')
  for (let i = 0; i < extraFolders; i += 1) fs.mkdirSync(path.join(local, `Folder ${i}`))
  editDocument(sandbox, (document) => {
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
          [`${UNINSTALL}\\${MACHINE_PRODUCT}`]: {
            values: {
              DisplayName: 'MachineTool', Publisher: 'Acme Corporation', DisplayVersion: '2.0', WindowsInstaller: 1,
              EstimatedSize: 10, InstallLocation: 'C:\\Apps\\MachineTool',
              DisplayIcon: 'C:\\Apps\\MachineTool\\MachineTool.exe',
            },
          },
        },
      },
      HKCU: {
        subkeys: {
          [`${UNINSTALL}\\${USER_PRODUCT}`]: { values: { DisplayName: 'User Tool', WindowsInstaller: 1, EstimatedSize: 2 } },
          [`${UNINSTALL}\\QuillFern`]: { values: { DisplayName: 'QuillFern' } },
          [`${UNINSTALL}\\Viewer`]: { values: { DisplayName: 'viewer' } },
        },
      },
    }
    document.processes = { windowedExecutables: ['MachineTool.exe'] }
  })
  return sandbox
}

function findFile(root, name) {
  for (const entry of fs.readdirSync(root, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name === name) return path.join(entry.parentPath ?? entry.path, entry.name)
  }
  return null
}

describe('the uninstall catalogue on a sandbox machine', () => {
  test('lists the entries with progress, survives a cancel, closes by force and refuses a stale revision', { timeout: 120_000 }, async () => {
    const sandbox = seededMachine({ extraFolders: 3000 })
    const child = await startMachineTool(sandbox)
    const tool = { child, exited: new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal }))) }
    const app = await startApp(sandbox)
    try {
      const events = await listenEvents(app, 'application-uninstall-progress')
      const scan = await callCommand(app, 'scan_application_uninstall_catalog', {})
      assert.equal(scan.status, 200, JSON.stringify(scan.body))
      await events.close((received) => received.some((payload) => payload.currentStage === 'inspectingApplications'))
      const catalog = scan.body
      assert.deepEqual(Object.keys(catalog), CATALOG_KEYS)
      assert.equal(catalog.schemaVersion, 9)
      assert.equal(catalog.catalogActionable, true)
      assert.equal(catalog.inventoryComplete, true)
      assert.match(catalog.catalogRevision, /^[0-9a-f]{64}$/)
      assert.equal(catalog.hiddenCount, 1)
      assert.ok(catalog.relatedDirectoryCount >= 3001, String(catalog.relatedDirectoryCount))
      assert.deepEqual(catalog.candidates.map((candidate) => candidate.name), ['MachineTool', 'User Tool', 'viewer'])
      for (const candidate of catalog.candidates) {
        assert.deepEqual(Object.keys(candidate), CANDIDATE_KEYS)
        assert.match(candidate.applicationId, /^application-[0-9a-f]{24}$/)
      }
      const [machine, user, viewer] = catalog.candidates
      assert.equal(machine.installerKind, 'windowsMsi')
      assert.equal(machine.capability, 'applicationRunning')
      assert.deepEqual(machine.runningProcesses, ['MachineTool.exe'])
      assert.equal(machine.applicationPath, 'C:\\Apps\\MachineTool')
      assert.equal(machine.components.length, 1)
      assert.match(machine.components[0].componentId, /^component-[0-9a-f]{24}$/)
      assert.equal(machine.components[0].bytes, 10 * 1024)
      assert.equal(user.installerKind, 'windowsMsi')
      assert.equal(user.capability, 'ready')
      assert.equal(user.executionMode, 'silent')
      assert.equal(viewer.capability, 'viewOnly')
      assert.equal(viewer.installerKind, null)
      assert.deepEqual(viewer.components, [])
      assert.equal(catalog.readyCount, 1)
      assert.equal(catalog.blockedCount, 2)

      const stages = events.received.map((payload) => payload.currentStage)
      assert.equal(stages[0], 'discoveringApplications')
      assert.equal(stages.at(-1), 'inspectingApplications')
      assert.equal(events.received.at(-1).totalSteps, 3)
      assert.equal(events.received.at(-1).completedSteps, 3)

      // The observations document remembers the installed entries and the folder matched by name.
      const documentFile = findFile(sandbox.root, 'uninstall-observations.json')
      assert.ok(documentFile, 'the observations document is written')
      const observations = JSON.parse(fs.readFileSync(documentFile, 'utf8'))
      assert.equal(observations.schemaVersion, 3)
      assert.equal(observations.entries.length, 3)
      const observed = observations.entries.find((entry) => entry.name === 'MachineTool')
      assert.deepEqual(observed.possibleRelatedPaths, ['C:\\Users\\alice\\AppData\\Roaming\\MachineTool'])

      let cancelled = null
      for (const delay of [0, 5, 15, 40, 80] ) {
        const pending = app.post('ipc/scan_application_uninstall_catalog', '{}')
        await new Promise((resolve) => setTimeout(resolve, delay))
        const cancel = await app.post('ipc/cancel_application_uninstall_catalog_scan', '{}')
        assert.equal(cancel.status, 200, cancel.text)
        const answer = await pending
        if (answer.status !== 200) {
          cancelled = answer
          break
        }
        // A scan that finished replaced the cache under the same revision.
        assert.equal(JSON.parse(answer.text).catalogRevision, catalog.catalogRevision)
      }
      assert.ok(cancelled, 'no scan was still running when its cancel arrived')
      assert.equal(JSON.parse(cancelled.text).code, 'operationCancelled')

      const stale = await callCommand(app, 'close_application_uninstall_applications', {
        request: { applicationIds: [machine.applicationId], mode: 'force' },
        catalogRevision: 'f'.repeat(64),
      })
      assert.equal(stale.status, 500)
      assert.equal(stale.body.code, 'operationFailed')
      assert.equal(stale.body.details.operation, 'close_application_uninstall_applications')
      assert.equal(stale.body.retryable, true)
      await app.waitForOutput('operation=close_application_uninstall_applications code=OperationFailed error=application uninstall catalog changed')
      assert.equal(tool.child.exitCode, null, 'nothing was closed')

      // The cache kept the catalogue through the cancel: the close finds it by its revision.
      const closed = await callCommand(app, 'close_application_uninstall_applications', {
        request: { applicationIds: [machine.applicationId], mode: 'force' },
        catalogRevision: catalog.catalogRevision,
      })
      assert.equal(closed.status, 200, JSON.stringify(closed.body))
      assert.deepEqual(Object.keys(closed.body), ['closeResult', 'catalog'])
      assert.equal(closed.body.closeResult.mode, 'force')
      assert.deepEqual(closed.body.closeResult.targets.map((target) => [target.targetId, target.status, target.remainingProcesses]), [
        [machine.applicationId, 'completed', []],
      ])
      assert.deepEqual(await tool.exited, { code: null, signal: 'SIGKILL' })
      const updated = closed.body.catalog
      assert.equal(updated.catalogRevision, catalog.catalogRevision)
      assert.equal(updated.scannedAtMs <= Date.now(), true)
      assert.equal(updated.candidates[0].capability, 'requiresElevation')
      assert.deepEqual(updated.candidates[0].runningProcesses, [])
      assert.equal(updated.readyCount, catalog.readyCount + 1)

      // The stored copy is the updated one: the entry no longer runs there.
      const again = await callCommand(app, 'close_application_uninstall_applications', {
        request: { applicationIds: [machine.applicationId], mode: 'force' },
        catalogRevision: catalog.catalogRevision,
      })
      assert.equal(again.status, 500)
      assert.equal(again.body.code, 'invalidInput')
    } finally {
      tool.child.kill('SIGKILL')
      await app.stop()
      sandbox.remove()
    }
  })
})

describe('the uninstall catalogue on the default machine', () => {
  let root, app

  after(async () => {
    await app?.stop()
    if (root) fs.rmSync(root, { recursive: true, force: true })
  })

  test('answers a catalogue of the machine as it is', { timeout: 120_000 }, async (t) => {
    const rootDevice = fs.statSync('/').dev
    const base = [os.tmpdir(), buildDir].find((folder) => fs.existsSync(folder) && fs.statSync(folder).dev === rootDevice)
    if (!base) return t.skip('no temporary folder on the root file system')
    root = fs.realpathSync(fs.mkdtempSync(path.join(base, 'quillfern-default-uninstall-')))
    const home = path.join(root, 'home')
    fs.mkdirSync(home)
    const env = defaultMachineEnv(home, { QUILLFERN_SHELL_HOST: 'loopback' })
    app = await startApp({ root, env })
    const scan = await callCommand(app, 'scan_application_uninstall_catalog', {})
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    assert.deepEqual(Object.keys(scan.body), CATALOG_KEYS)
    assert.equal(scan.body.schemaVersion, 9)
    assert.equal(scan.body.supported, true)
    assert.equal(scan.body.readyCount + scan.body.blockedCount, scan.body.candidates.length)
    // Everything the scan wrote stays inside the temporary HOME.
    assert.deepEqual(fs.readdirSync(root), ['home'])
    assert.ok(findFile(home, 'uninstall-observations.json'), 'the observations document is in the data folder')
    const stale = await callCommand(app, 'close_application_uninstall_applications', {
      request: { applicationIds: ['application-000000000000000000000000'], mode: 'graceful' },
      catalogRevision: 'not-the-revision',
    })
    assert.equal(stale.status, 500)
    assert.equal(stale.body.code, 'operationFailed')
  })
})
