// An uninstaller left running by a cancelled batch, through the loopback host of the real
// executable on a sandbox machine: the registered uninstaller (a copy of the multi-call stand-in)
// takes several seconds and then fails with 1603, leaving its key. While it runs, preparing its
// application again is refused with the reason "uninstallerRunning" and the same plan run again
// refuses that application without starting a second uninstaller; once it has ended, its outcome is
// logged and the application can be prepared again. The same holds after the application was killed
// while its uninstaller ran and started again, also for an uninstaller that hands its work to a child
// and ends: the application stays blocked while that child runs.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, editDocument, startApp, until } from './harness.mjs'
import { installStandIn, UNINSTALL } from './uninstall-sandbox.mjs'

const SLOW_MS = 15_000

function slowMachine() {
  const sandbox = createSandbox()
  installStandIn(sandbox, 'C:\\Apps\\Slow\\uninst.exe')
  editDocument(sandbox, (document) => {
    document.registry = {
      HKCU: {
        subkeys: {
          [`${UNINSTALL}\\Slow`]: { values: { DisplayName: 'Slow Tool', EstimatedSize: 5, UninstallString: '"C:\\Apps\\Slow\\uninst.exe" /S' } },
        },
      },
    }
    document.packages = { commands: { 'uninst.exe': [{ arguments: ['/S'], exitCode: 1603, delayMs: SLOW_MS }] } }
  })
  return sandbox
}

// The entries of the list of uninstallers left running (none while it is missing or being written).
function runningUninstallers(sandbox) {
  const [file] = sandbox.findFiles('running-uninstallers.json')
  if (!file) return []
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8')).uninstallers
  } catch {
    return []
  }
}

async function prepareSlow(app, name = 'Slow Tool') {
  const catalog = await callCommand(app, 'scan_application_uninstall_catalog', {})
  assert.equal(catalog.status, 200, JSON.stringify(catalog.body))
  const slow = catalog.body.candidates.find((candidate) => candidate.name === name)
  assert.ok(slow, `${name} in the catalogue`)
  return callCommand(app, 'prepare_application_uninstall_batch', {
    selections: [{ applicationId: slow.applicationId, componentIds: slow.components.map((component) => component.componentId) }],
    catalogRevision: catalog.body.catalogRevision,
  })
}

describe('an uninstaller left running by a cancelled batch', () => {
  test('blocks a second uninstaller of its application until it ends, then its end is logged', { timeout: 90_000 }, async () => {
    const sandbox = slowMachine()
    const app = await startApp(sandbox)
    try {
      const prepared = await prepareSlow(app)
      assert.equal(prepared.status, 200, JSON.stringify(prepared.body))
      const { plan } = prepared.body

      // Cancelled once its uninstaller runs: the batch answers at once and leaves it running.
      const running = callCommand(app, 'execute_application_uninstall_batch', { plan, dryRun: false, authorizationPrompt: 'Remove' })
      await app.waitForOutput('application_uninstall_user_command_requested')
      const cancel = await callCommand(app, 'cancel_application_uninstall_execution', {})
      assert.equal(cancel.status, 200, JSON.stringify(cancel.body))
      const first = await running
      assert.equal(first.status, 200, JSON.stringify(first.body))
      assert.deepEqual(first.body.results[0].actions.map((action) => [action.status, action.reason]), [['cancelled', 'externalUninstallerContinuing']])

      // Preparing it again is refused with the reason.
      const again = await prepareSlow(app)
      assert.notEqual(again.status, 200)
      assert.equal(again.body.code, 'operationBusy')
      assert.equal(again.body.details.reason, 'uninstallerRunning')
      assert.equal(again.body.details.operation, 'prepare_application_uninstall_batch')

      // The same plan run again refuses the application; no second uninstaller starts.
      const second = await callCommand(app, 'execute_application_uninstall_batch', { plan, dryRun: false, authorizationPrompt: 'Remove' })
      assert.equal(second.status, 200, JSON.stringify(second.body))
      assert.deepEqual(second.body.results[0].actions.map((action) => [action.status, action.reason]), [['failed', 'externalUninstallerContinuing']])
      assert.equal(app.stdout.split('application_uninstall_user_command_requested').length - 1, 1, 'one uninstaller started')

      // It ends with 1603 and keeps its key: logged as such, and the application can be prepared again.
      await app.waitForOutput('application_uninstall_detached_run_finished', SLOW_MS + 20_000)
      assert.match(app.stdout, /application_uninstall_detached_run_finished application_id=\S+ outcome=native_failure native_code=1603 registration=present/)
      const after = await prepareSlow(app)
      assert.equal(after.status, 200, JSON.stringify(after.body))
      assert.equal(after.body.preview.failedItemCount, 0)
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })

  test('still blocks its application after the application was killed and started again', { timeout: 90_000 }, async () => {
    const sandbox = slowMachine()
    let app = await startApp(sandbox)
    try {
      const prepared = await prepareSlow(app)
      assert.equal(prepared.status, 200, JSON.stringify(prepared.body))
      const { plan } = prepared.body
      callCommand(app, 'execute_application_uninstall_batch', { plan, dryRun: false, authorizationPrompt: 'Remove' }).catch(() => undefined)
      await app.waitForOutput('application_uninstall_user_command_requested')
      // Killed once the uninstaller is known to run: the request is logged just before it starts.
      await until(() => runningUninstallers(sandbox).length > 0, 'the uninstaller is listed as running')
      await app.kill()

      app = await startApp(sandbox)
      const again = await prepareSlow(app)
      assert.notEqual(again.status, 200, JSON.stringify(again.body))
      assert.equal(again.body.code, 'operationBusy')
      assert.equal(again.body.details.reason, 'uninstallerRunning')
      const second = await callCommand(app, 'execute_application_uninstall_batch', { plan, dryRun: false, authorizationPrompt: 'Remove' })
      assert.ok(!app.stdout.includes('application_uninstall_user_command_requested'), `no second uninstaller started: ${JSON.stringify(second.body)}`)

      // Once the first uninstaller has ended, the application can be prepared again.
      await until(async () => (await prepareSlow(app)).status === 200, 'the application can be prepared again', SLOW_MS + 20_000)
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })
})

describe('an uninstaller that hands its work to a child and ends', () => {
  test('blocks its application after a kill and a restart while the child runs', { timeout: 90_000 }, async () => {
    const sandbox = createSandbox()
    const uninstaller = path.join(sandbox.root, 'drives', 'C', 'Apps', 'Detached', 'uninst.exe')
    fs.mkdirSync(path.dirname(uninstaller), { recursive: true })
    fs.writeFileSync(uninstaller, '#!/bin/sh\nsleep 40 &\nexit 0\n', { mode: 0o755 })
    editDocument(sandbox, (document) => {
      document.registry = {
        HKCU: {
          subkeys: {
            [`${UNINSTALL}\\Detached`]: {
              values: { DisplayName: 'Detached Tool', EstimatedSize: 5, UninstallString: '"C:\\Apps\\Detached\\uninst.exe" /S' },
            },
          },
        },
      }
    })
    // The process ids the running list names that belong to the uninstaller's child.
    const listedChildren = () => {
      try {
        return runningUninstallers(sandbox)
          .map((entry) => Number(entry.process.split(':')[0]))
          .filter((pid) => fs.existsSync(`/proc/${pid}/comm`) && fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'sleep')
      } catch {
        return [] // the process just ended
      }
    }
    let children = []
    let app = await startApp(sandbox)
    try {
      const prepared = await prepareSlow(app, 'Detached Tool')
      assert.equal(prepared.status, 200, JSON.stringify(prepared.body))
      callCommand(app, 'execute_application_uninstall_batch', { plan: prepared.body.plan, dryRun: false, authorizationPrompt: 'Remove' }).catch(
        () => undefined,
      )
      children = await until(() => listedChildren().length > 0 && listedChildren(), 'the child kept in the running list')
      await app.kill()

      app = await startApp(sandbox)
      const again = await prepareSlow(app, 'Detached Tool')
      assert.notEqual(again.status, 200, JSON.stringify(again.body))
      assert.equal(again.body.code, 'operationBusy')
      assert.equal(again.body.details.reason, 'uninstallerRunning')

      // Once the child has ended, the application can be prepared again.
      for (const pid of children) process.kill(pid, 'SIGKILL')
      await until(async () => (await prepareSlow(app, 'Detached Tool')).status === 200, 'the application can be prepared again')
    } finally {
      for (const pid of children) {
        try {
          process.kill(pid, 'SIGKILL')
        } catch {
          // ended already
        }
      }
      await app.stop()
      sandbox.remove()
    }
  })
})
