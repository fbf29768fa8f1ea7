// The startup catalogue through the loopback host of the real executable: a sandbox machine whose
// document holds Run values of the user and of the machine (one in the 32-bit view, one switched
// off by Explorer's approval bytes, one whose program is gone, one signed) is scanned; a machine
// with services, scheduled tasks, startup shortcuts, an advanced auto-start and a packaged startup
// task answered by the PowerShell stand-in shows every source; and a scan cancelled while it
// collects answers "operationCancelled".
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, editDocument, startApp, writeOnDrive } from './harness.mjs'
import { installPowerShell, shellLink } from './startup-sandbox.mjs'

const RUN = 'Software\\Microsoft\\Windows\\CurrentVersion\\Run'
const APPROVED = 'Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved'

function seededMachine() {
  const sandbox = createSandbox()
  const signed = writeOnDrive(sandbox, 'C:\\Program Files\\Signed\\signed.exe', 'signed program')
  writeOnDrive(sandbox, 'C:\\Program Files\\Tray\\tray.exe', 'tray program')
  writeOnDrive(sandbox, 'C:\\Program Files (x86)\\Old\\old.exe', 'old program')
  const digest = execFileSync('b3sum', ['--no-names', signed], { encoding: 'utf8' }).trim()
  editDocument(sandbox, (document) => {
    document.registry = {
      HKCU: {
        subkeys: {
          [RUN]: {
            values: {
              Tray: { type: 'REG_EXPAND_SZ', data: '"%ProgramFiles%\\Tray\\tray.exe" --tray' },
              Gone: '"C:\\Program Files\\Gone\\gone.exe" /background',
            },
          },
          [`${APPROVED}\\Run`]: { values: { Tray: { type: 'REG_BINARY', data: '030000000000000000000000' } } },
        },
      },
      HKLM: {
        subkeys: {
          [RUN]: { values: { Signed: '"C:\\Program Files\\Signed\\signed.exe" /quiet' } },
          'SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run': {
            values: { Old: '"C:\\Program Files (x86)\\Old\\old.exe"' },
          },
        },
      },
    }
    document.versionInfo = {
      'C:\\Program Files\\Signed\\signed.exe': {
        productName: 'Signed Suite',
        companyName: 'Signed Vendor',
        fileDescription: 'Signed helper',
        productVersion: '4.1.0',
      },
    }
    document.signatures = { 'C:\\Program Files\\Signed\\signed.exe': { blake3: digest } }
  })
  return sandbox
}

function coverageOf(catalog) {
  return catalog.coverage.map(({ sourceId, required, status, reason, itemCount }) => ({ sourceId, required, status, reason, itemCount }))
}

/** Services, tasks, shortcuts, an advanced auto-start and a packaged task beside the run keys. */
function everySourceMachine() {
  const sandbox = seededMachine()
  writeOnDrive(sandbox, 'C:\\Program Files\\Agent\\agent.exe', 'agent service')
  writeOnDrive(sandbox, 'C:\\Program Files\\Sync\\sync.exe', 'sync task')
  writeOnDrive(sandbox, 'C:\\Program Files\\Notes\\notes.exe', 'notes')
  writeOnDrive(sandbox, 'C:\\Program Files\\WindowsApps\\Vendor.Tool\\tool.exe', 'packaged tool')
  writeOnDrive(sandbox, 'C:\\Windows\\System32\\userinit.exe', 'userinit')
  const startup = 'C:\\Users\\' + path.basename(sandbox.env.USERPROFILE.replaceAll('\\', '/')) + '\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup'
  writeOnDrive(sandbox, `${startup}\\Notes.lnk`, shellLink('C:\\Program Files\\Notes\\notes.exe', '--tray'))
  writeOnDrive(sandbox, `${startup}\\desktop.ini`, '[.ShellClassInfo]')
  writeOnDrive(sandbox, 'C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp\\Old.lnk', shellLink('C:\\Old\\old.exe', ''))
  installPowerShell(sandbox)
  const services = 'SYSTEM\\CurrentControlSet\\Services'
  const exec = (program) => ({ type: 'exec', path: program })
  editDocument(sandbox, (document) => {
    Object.assign(document.registry.HKLM.subkeys, {
      [`${services}\\QfAgent`]: {
        values: { Type: 16, Start: 2, DisplayName: 'Agent Service', ImagePath: '"C:\\Program Files\\Agent\\agent.exe" -service', Description: 'Keeps the agent' },
      },
      [`${services}\\QfManual`]: { values: { Type: 16, Start: 3, ImagePath: 'C:\\Program Files\\Agent\\agent.exe' } },
      [`${services}\\QfOff`]: { values: { Type: 32, Start: 4, ImagePath: '%SystemRoot%\\System32\\svchost.exe -k qfgroup' } },
      'SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon': { values: { Userinit: 'C:\\Windows\\system32\\userinit.exe,' } },
    })
    document.services = { running: ['QfAgent'] }
    document.tasks = {
      folders: {
        Vendor: {
          tasks: {
            Sync: { triggers: ['logon'], actions: [exec('C:\\Program Files\\Sync\\sync.exe')], sddl: 'O:BAG:SYD:(A;;FA;;;BA)(A;;FW;;;AU)', author: 'Sync Co' },
            Denied: { triggers: ['boot'], actions: [exec('C:\\Program Files\\Sync\\sync.exe')], sddl: 'O:BAG:SYD:(A;;FA;;;BA)(A;;FR;;;AU)' },
            Sealed: { triggers: ['logon'], actions: [exec('C:\\Program Files\\Sync\\sync.exe')], faults: { securityDescriptor: 5 } },
            Nightly: { triggers: ['daily'], actions: [exec('C:\\Program Files\\Sync\\sync.exe')] },
          },
        },
      },
    }
    const record = {
      packageFamilyName: 'Vendor.Tool_1a2b3c4d5e6f7', packageName: 'Vendor.Tool', version: '2.0.0.0', publisher: 'Vendor',
      description: 'Starts the tool', installLocation: 'C:\\Program Files\\WindowsApps\\Vendor.Tool', applicationId: 'App',
      taskId: 'ToolStartup', displayName: 'Tool at sign-in', executable: 'tool.exe',
    }
    document.packages = {
      commands: {
        'powershell.exe': [{ arguments: ['-NoProfile', '-NonInteractive', '-Command', null], stdout: JSON.stringify([record]) }],
      },
    }
  })
  return sandbox
}

describe('startup catalogue scan', () => {
  test('returns the items, groups, summary and coverage of the run keys', { timeout: 60_000 }, async () => {
    const sandbox = seededMachine()
    const app = await startApp(sandbox)
    try {
      const answer = await callCommand(app, 'scan_startup_catalog', {})
      assert.equal(answer.status, 200, JSON.stringify(answer.body))
      const catalog = answer.body
      assert.deepEqual(Object.keys(catalog), [
        'schemaVersion', 'scanId', 'catalogRevision', 'scannedAtMs', 'complete', 'artifacts', 'groups', 'coverage',
        'summary', 'elapsedMs', 'elevationAvailable',
      ])
      assert.equal(catalog.elevationAvailable, true)
      assert.equal(catalog.schemaVersion, 2)
      assert.match(catalog.catalogRevision, /^[0-9a-f]{64}$/)
      assert.equal(catalog.scanId, `startup-${catalog.scannedAtMs}-${catalog.catalogRevision.slice(0, 16)}`)

      const byName = Object.fromEntries(catalog.artifacts.map((item) => [item.displayName, item]))
      assert.deepEqual(Object.keys(byName).sort(), ['Gone', 'Old', 'Signed', 'Tray'])
      const ids = catalog.artifacts.map((item) => item.itemId)
      assert.deepEqual([...ids].sort(), ids)

      assert.deepEqual(
        { ...byName.Tray, itemId: undefined, modifiedAtMs: undefined },
        {
          itemId: undefined,
          sourceId: 'windows.registry.run',
          sourceKind: 'registryRun',
          scope: 'currentUser',
          triggers: ['userLogon'],
          displayName: 'Tray',
          configurationPath: null,
          target: { kind: 'executable', path: 'C:\\Program Files\\Tray\\tray.exe', executableName: 'tray.exe', arguments: ['--tray'] },
          ownerName: 'Tray',
          publisher: null,
          summary: null,
          summarySource: 'sourceLabel',
          version: null,
          iconPath: 'C:\\Program Files\\Tray\\tray.exe',
          identityConfidence: 'strong',
          configuredState: 'disabled',
          runtimeState: 'unknown',
          controlCapability: 'toggleable',
          trust: 'unsigned',
          modifiedAtMs: undefined,
          diagnostics: [],
          removableOrphan: false,
        },
      )
      assert.equal(typeof byName.Tray.modifiedAtMs, 'number')

      assert.deepEqual(byName.Gone.diagnostics, ['missingTarget'])
      assert.equal(byName.Gone.removableOrphan, true)
      assert.equal(byName.Gone.trust, 'unknown')
      assert.deepEqual(byName.Gone.target.arguments, ['/background'])

      assert.equal(byName.Signed.trust, 'verified')
      assert.equal(byName.Signed.scope, 'machine')
      assert.equal(byName.Signed.controlCapability, 'elevationRequired')
      assert.equal(byName.Signed.ownerName, 'Signed Suite')
      assert.equal(byName.Signed.publisher, 'Signed Vendor')
      assert.equal(byName.Signed.summary, 'Signed helper')
      assert.equal(byName.Signed.summarySource, 'versionInfo')
      assert.equal(byName.Signed.version, '4.1.0')

      assert.equal(byName.Old.scope, 'machine')
      assert.equal(byName.Old.configuredState, 'enabled')
      assert.equal(byName.Old.trust, 'unsigned')

      // Every item starts its own program: one group each, named and stated from its item.
      assert.equal(catalog.groups.length, 4)
      const groupOf = Object.fromEntries(catalog.groups.map((group) => [group.name, group]))
      assert.deepEqual(groupOf['Signed Suite'].itemIds, [byName.Signed.itemId])
      assert.equal(groupOf['Signed Suite'].controlState, 'requiresElevation')
      assert.equal(groupOf['Signed Suite'].configuredState, 'allEnabled')
      assert.equal(groupOf.Tray.configuredState, 'allDisabled')
      assert.equal(groupOf.Tray.controlState, 'allToggleable')
      assert.deepEqual(groupOf.Tray.sourceKinds, ['registryRun'])
      assert.equal(groupOf.Tray.systemItem, false)

      assert.deepEqual(catalog.summary, {
        itemCount: 4,
        groupCount: 4,
        enabledCount: 3,
        disabledCount: 1,
        unknownStateCount: 0,
        elevationRequiredCount: 2,
        systemItemCount: 0,
      })

      // Only the run keys hold items here; without powershell.exe the packaged source is unavailable,
      // which leaves the catalogue complete.
      assert.deepEqual(coverageOf(catalog), [
        { sourceId: 'windows.advanced_autoruns', required: false, status: 'partial', reason: 'notImplemented', itemCount: 0 },
        { sourceId: 'windows.packaged_startup_tasks', required: false, status: 'unavailable', reason: 'apiUnavailable', itemCount: 0 },
        { sourceId: 'windows.registry.run', required: true, status: 'complete', reason: null, itemCount: 4 },
        { sourceId: 'windows.scheduled_tasks', required: true, status: 'complete', reason: null, itemCount: 0 },
        { sourceId: 'windows.services', required: true, status: 'complete', reason: null, itemCount: 0 },
        { sourceId: 'windows.startup_folder.common', required: true, status: 'complete', reason: null, itemCount: 0 },
        { sourceId: 'windows.startup_folder.user', required: true, status: 'complete', reason: null, itemCount: 0 },
      ])
      assert.equal(catalog.complete, true)
      await app.waitForOutput('startup_catalog_ready operation_id=')
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })

  test('every source adds its items; the packaged source alone stays partial', { timeout: 60_000 }, async () => {
    const sandbox = everySourceMachine()
    try {
      const app = await startApp(sandbox)
      try {
        const answer = await callCommand(app, 'scan_startup_catalog', {})
        assert.equal(answer.status, 200, JSON.stringify(answer.body))
        const catalog = answer.body
        assert.deepEqual(coverageOf(catalog), [
          { sourceId: 'windows.advanced_autoruns', required: false, status: 'partial', reason: 'notImplemented', itemCount: 1 },
          { sourceId: 'windows.packaged_startup_tasks', required: false, status: 'partial', reason: 'stateUnavailable', itemCount: 1 },
          { sourceId: 'windows.registry.run', required: true, status: 'complete', reason: null, itemCount: 4 },
          { sourceId: 'windows.scheduled_tasks', required: true, status: 'complete', reason: null, itemCount: 3 },
          { sourceId: 'windows.services', required: true, status: 'complete', reason: null, itemCount: 2 },
          { sourceId: 'windows.startup_folder.common', required: true, status: 'complete', reason: null, itemCount: 1 },
          { sourceId: 'windows.startup_folder.user', required: true, status: 'complete', reason: null, itemCount: 1 },
        ])
        assert.equal(catalog.complete, true)

        const bySource = (sourceId) => catalog.artifacts.filter((item) => item.sourceId === sourceId)
        const [agent, off] = bySource('windows.services').sort((a, b) => a.displayName.localeCompare(b.displayName))
        assert.equal(agent.displayName, 'Agent Service')
        assert.equal(agent.runtimeState, 'running')
        assert.equal(agent.summary, 'Keeps the agent')
        assert.equal(agent.controlCapability, 'viewOnly')
        assert.deepEqual(agent.target, { kind: 'service', path: 'C:\\Program Files\\Agent\\agent.exe', executableName: 'agent.exe', arguments: ['-service'] })
        assert.equal(off.displayName, 'QfOff')
        assert.equal(off.configuredState, 'disabled')
        assert.deepEqual(off.target.arguments, ['-k', 'qfgroup'])
        assert.deepEqual(off.diagnostics, ['missingTarget'])

        const tasks = Object.fromEntries(bySource('windows.scheduled_tasks').map((item) => [item.displayName, item]))
        assert.deepEqual(Object.keys(tasks).sort(), ['Denied', 'Sealed', 'Sync'])
        assert.equal(tasks.Sync.controlCapability, 'toggleable')
        assert.equal(tasks.Sync.publisher, 'Sync Co')
        assert.equal(tasks.Denied.controlCapability, 'elevationRequired')
        assert.equal(tasks.Denied.scope, 'machine')
        assert.equal(tasks.Sealed.controlCapability, 'elevationRequired')
        await app.waitForOutput('windows_scheduled_task_access_classified item_count=3 toggleable_count=1 elevation_required_count=2')

        const [notes] = bySource('windows.startup_folder.user')
        assert.equal(notes.displayName, 'Notes')
        assert.deepEqual(notes.target, { kind: 'executable', path: 'C:\\Program Files\\Notes\\notes.exe', executableName: 'notes.exe', arguments: ['--tray'] })
        assert.equal(notes.controlCapability, 'toggleable')
        assert.match(notes.configurationPath, /\\Startup\\Notes\.lnk$/)
        const [old] = bySource('windows.startup_folder.common')
        assert.equal(old.scope, 'allUsers')
        assert.deepEqual(old.diagnostics, ['missingTarget'])
        assert.equal(old.removableOrphan, true)

        const [userinit] = bySource('windows.advanced_autoruns')
        assert.equal(userinit.target.path, 'C:\\Windows\\system32\\userinit.exe')
        assert.equal(userinit.controlCapability, 'viewOnly')

        const [tool] = bySource('windows.packaged_startup_tasks')
        assert.equal(tool.displayName, 'Tool at sign-in')
        assert.equal(tool.configuredState, 'unknown')
        assert.equal(tool.controlCapability, 'systemManaged')
        assert.equal(tool.target.path, 'C:\\Program Files\\WindowsApps\\Vendor.Tool\\tool.exe')
        assert.deepEqual(tool.diagnostics, ['stateUnavailable'])
      } finally {
        await app.stop()
      }

      // A task whose definition cannot be read leaves the task source partial, and the catalogue incomplete.
      editDocument(sandbox, (document) => {
        document.tasks.folders.Vendor.tasks.Locked = { triggers: ['logon'], faults: { definition: 5 } }
      })
      const again = await startApp(sandbox)
      try {
        const answer = await callCommand(again, 'scan_startup_catalog', {})
        assert.equal(answer.status, 200, JSON.stringify(answer.body))
        const tasks = coverageOf(answer.body).find((entry) => entry.sourceId === 'windows.scheduled_tasks')
        assert.deepEqual(tasks, { sourceId: 'windows.scheduled_tasks', required: true, status: 'partial', reason: 'accessDenied', itemCount: 3 })
        assert.equal(answer.body.complete, false)
      } finally {
        await again.stop()
      }
    } finally {
      sandbox.remove()
    }
  })

  test('a cancelled scan answers operationCancelled and a later scan sees the same machine', { timeout: 120_000 }, async () => {
    const sandbox = seededMachine()
    // Enough values that the collection is still running when the cancel arrives.
    editDocument(sandbox, (document) => {
      const values = document.registry.HKCU.subkeys[RUN].values
      for (let i = 0; i < 3000; i += 1) values[`Extra${i}`] = `C:\\Program Files\\Extra\\extra${i}.exe --n ${i}`
    })
    const app = await startApp(sandbox)
    try {
      const first = await callCommand(app, 'scan_startup_catalog', {})
      assert.equal(first.status, 200, JSON.stringify(first.body))
      let cancelled = null
      for (let attempt = 0; attempt < 3 && !cancelled; attempt += 1) {
        const pending = app.post('ipc/scan_startup_catalog', '{}')
        await new Promise((resolve) => setTimeout(resolve, 30 * (attempt + 1)))
        const cancel = await app.post('ipc/cancel_startup_catalog_scan', '{}')
        assert.equal(cancel.status, 200, cancel.text)
        const answer = await pending
        if (answer.status !== 200) cancelled = answer
      }
      assert.ok(cancelled, 'no scan was still running when its cancel arrived')
      assert.equal(cancelled.headers.get('x-quillfern-error'), 'command', cancelled.text)
      assert.equal(JSON.parse(cancelled.text).code, 'operationCancelled')

      const again = await callCommand(app, 'scan_startup_catalog', {})
      assert.equal(again.status, 200, JSON.stringify(again.body))
      assert.equal(again.body.catalogRevision, first.body.catalogRevision)
      assert.equal(again.body.summary.itemCount, 3004)
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })
})
