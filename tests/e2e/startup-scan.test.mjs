// The startup catalogue through the loopback host of the real executable: a sandbox machine whose
// document holds Run values of the user and of the machine (one in the 32-bit view, one switched
// off by Explorer's approval bytes, one whose program is gone, one signed) is scanned, and a
// scan cancelled while it collects answers "operationCancelled".
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, startApp } from './harness.mjs'

const RUN = 'Software\\Microsoft\\Windows\\CurrentVersion\\Run'
const APPROVED = 'Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved'

function editDocument(sandbox, change) {
  const documentPath = path.join(sandbox.root, 'machine.json')
  const document = JSON.parse(fs.readFileSync(documentPath, 'utf8'))
  change(document)
  fs.writeFileSync(documentPath, JSON.stringify(document, null, 2))
}

function writeProgram(sandbox, windowsPath, content) {
  const host = path.join(sandbox.root, 'drives', 'C', ...windowsPath.slice(3).split('\\'))
  fs.mkdirSync(path.dirname(host), { recursive: true })
  fs.writeFileSync(host, content)
  return host
}

function seededMachine() {
  const sandbox = createSandbox()
  const signed = writeProgram(sandbox, 'C:\\Program Files\\Signed\\signed.exe', 'signed program')
  writeProgram(sandbox, 'C:\\Program Files\\Tray\\tray.exe', 'tray program')
  writeProgram(sandbox, 'C:\\Program Files (x86)\\Old\\old.exe', 'old program')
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
        'summary', 'elapsedMs',
      ])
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

      // The run keys are read; the sources still to come answer their substitute reports.
      assert.deepEqual(
        catalog.coverage.map(({ sourceId, required, status, reason, itemCount }) => ({ sourceId, required, status, reason, itemCount })),
        [
          { sourceId: 'windows.advanced_autoruns', required: false, status: 'unavailable', reason: 'invalidData', itemCount: 0 },
          { sourceId: 'windows.packaged_startup_tasks', required: false, status: 'unavailable', reason: 'invalidData', itemCount: 0 },
          { sourceId: 'windows.registry.run', required: true, status: 'complete', reason: null, itemCount: 4 },
          { sourceId: 'windows.scheduled_tasks', required: true, status: 'unavailable', reason: 'invalidData', itemCount: 0 },
          { sourceId: 'windows.services', required: true, status: 'unavailable', reason: 'invalidData', itemCount: 0 },
          { sourceId: 'windows.startup_folder', required: true, status: 'unavailable', reason: 'invalidData', itemCount: 0 },
        ],
      )
      assert.equal(catalog.complete, false)
      await app.waitForOutput('startup_catalog_ready operation_id=')
    } finally {
      await app.stop()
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
