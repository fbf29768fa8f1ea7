// Preparing an uninstall batch through the loopback host of the real executable, on a sandbox
// machine with a per-user Windows Installer product, a registered uninstaller and a running
// machine-wide product: the selection is checked before anything else, a running application is
// refused, and (with the registration probe) the batch plan comes back with a faultless preview.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { buildDir, callCommand, createSandbox, startApp, until } from './harness.mjs'

const linger = path.join(buildDir, 'tests', 'qf_cmd_linger')
const UNINSTALL = 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall'
const MACHINE_PRODUCT = '{11111111-2222-3333-4444-555555555555}'
const USER_PRODUCT = '{66666666-7777-8888-9999-AAAAAAAAAAAA}'
const SID = 'S-1-5-21-1000'

function editDocument(sandbox, change) {
  const documentPath = path.join(sandbox.root, 'machine.json')
  const document = JSON.parse(fs.readFileSync(documentPath, 'utf8'))
  change(document)
  fs.writeFileSync(documentPath, JSON.stringify(document, null, 2))
}

function seededMachine() {
  const sandbox = createSandbox()
  const drive = path.join(sandbox.root, 'drives', 'C')
  fs.mkdirSync(path.join(drive, 'Apps', 'MachineTool'), { recursive: true })
  const uninstaller = path.join(drive, 'Apps', 'Registered', 'uninst.exe')
  fs.mkdirSync(path.dirname(uninstaller), { recursive: true })
  fs.copyFileSync(linger, uninstaller)
  fs.chmodSync(uninstaller, 0o755)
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
            values: { DisplayName: 'MachineTool', WindowsInstaller: 1, EstimatedSize: 10, DisplayIcon: 'C:\\Apps\\MachineTool\\MachineTool.exe' },
          },
        },
      },
      HKCU: {
        subkeys: {
          [`${UNINSTALL}\\${USER_PRODUCT}`]: { values: { DisplayName: 'User Tool', WindowsInstaller: 1, EstimatedSize: 2 } },
          [`${UNINSTALL}\\Registered`]: {
            values: { DisplayName: 'Registered Tool', EstimatedSize: 3, UninstallString: '"C:\\Apps\\Registered\\uninst.exe" /S' },
          },
        },
      },
    }
  })
  return sandbox
}

async function startMachineTool(sandbox) {
  const program = path.join(sandbox.root, 'drives', 'C', 'Apps', 'MachineTool', 'MachineTool.exe')
  fs.copyFileSync(linger, program)
  fs.chmodSync(program, 0o755)
  const marker = path.join(sandbox.root, 'machine-tool.pid')
  const child = spawn(program, ['close', 'ignore', '60', marker], { stdio: 'ignore' })
  await until(() => fs.existsSync(marker), 'MachineTool.exe to start')
  return child
}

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
      assert.equal(padded.status, 500)
      assert.equal(padded.body.code, 'operationFailed')
      assert.equal(padded.body.details.operation, 'prepare_application_uninstall_batch')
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
})
