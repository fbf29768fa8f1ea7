// A kill in the first instants of an uninstall, then a restart, through the loopback host of the
// real executable: the registered uninstaller starts a copy of itself (a second stage, which
// removes the application's key after a few seconds) and ends at once. Killed 0 to 400 ms after the
// uninstaller was asked for, the next start neither fails the application for good nor (once the
// second stage can be on record) offers a second uninstall while the first still runs; once the
// second stage has removed the application, the record says it was uninstalled.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, editDocument, startApp, until } from './harness.mjs'
import { installStandIn, UNINSTALL } from './uninstall-sandbox.mjs'

const SECOND_STAGE_MS = 4_000

function twoStageMachine() {
  const sandbox = createSandbox()
  installStandIn(sandbox, 'C:\\Apps\\TwoStage\\stage2.exe')
  const uninstaller = path.join(sandbox.root, 'drives', 'C', 'Apps', 'TwoStage', 'uninst.exe')
  fs.writeFileSync(uninstaller, '#!/bin/sh\n"$(dirname "$0")/stage2.exe" /S >/dev/null 2>&1 &\nexit 0\n', { mode: 0o755 })
  editDocument(sandbox, (document) => {
    document.registry = {
      HKCU: {
        subkeys: {
          [`${UNINSTALL}\\TwoStage`]: {
            values: { DisplayName: 'Two Stage Tool', EstimatedSize: 5, UninstallString: '"C:\\Apps\\TwoStage\\uninst.exe" /S' },
          },
        },
      },
    }
    document.packages = {
      commands: {
        'stage2.exe': [
          { arguments: ['/S'], exitCode: 0, delayMs: SECOND_STAGE_MS, effects: { deleteRegistryKeys: [`HKEY_CURRENT_USER\\${UNINSTALL}\\TwoStage`] } },
        ],
      },
    }
  })
  return { sandbox, secondStage: fs.realpathSync(path.join(sandbox.root, 'drives', 'C', 'Apps', 'TwoStage')) + '/stage2.exe' }
}

/** Whether a process runs the second stage's image. */
function secondStageRuns(image) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) === image) return true
    } catch {
      // ended, or not ours to read
    }
  }
  return false
}

async function prepare(app) {
  const catalog = await callCommand(app, 'scan_application_uninstall_catalog', {})
  assert.equal(catalog.status, 200, JSON.stringify(catalog.body))
  const entry = catalog.body.candidates.find((candidate) => candidate.name === 'Two Stage Tool')
  if (!entry) return { gone: true }
  const prepared = await callCommand(app, 'prepare_application_uninstall_batch', {
    selections: [{ applicationId: entry.applicationId, componentIds: entry.components.map((component) => component.componentId) }],
    catalogRevision: catalog.body.catalogRevision,
  })
  return { gone: false, prepared }
}

const uninstallRecord = async (app) => (await callCommand(app, 'list_history', {})).body.find((record) => record.category === 'applicationUninstall')
const statuses = (record) => (record?.details?.payload?.applications ?? []).flatMap((application) => application.actions.map((action) => action.status))

describe('an uninstall killed in its first instants', () => {
  for (const delayMs of [0, 100, 200, 300, 400]) {
    test(`killed ${delayMs} ms after its uninstaller was asked for`, { timeout: 90_000 }, async () => {
      const { sandbox, secondStage } = twoStageMachine()
      let app = await startApp(sandbox)
      try {
        const first = await prepare(app)
        assert.equal(first.prepared.status, 200, JSON.stringify(first.prepared.body))
        callCommand(app, 'execute_application_uninstall_batch', { plan: first.prepared.body.plan, dryRun: false, authorizationPrompt: 'Remove' }).catch(
          () => undefined,
        )
        await app.waitForOutput('application_uninstall_user_command_requested')
        await new Promise((resolve) => setTimeout(resolve, delayMs))
        await app.kill()

        app = await startApp(sandbox)
        // While the second stage runs, the application is never offered again once its stage could
        // be seen (after the first instants); in no case is it failed.
        const again = await prepare(app)
        const running = secondStageRuns(secondStage)
        if (!again.gone && running && delayMs >= 100) {
          assert.notEqual(again.prepared.status, 200, JSON.stringify(again.prepared.body))
          assert.equal(again.prepared.body.details.reason, 'uninstallerRunning')
        }
        assert.ok(!statuses(await uninstallRecord(app)).includes('failed'), 'not failed while its uninstaller may run')

        // The second stage removes the application; read with the list, the record says so.
        await until(() => !secondStageRuns(secondStage), 'the second stage to end', SECOND_STAGE_MS + 20_000)
        let record
        await until(async () => {
          assert.equal((await prepare(app)).gone, true, 'the application is gone')
          record = await uninstallRecord(app)
          assert.ok(!statuses(record).includes('failed'), JSON.stringify(record))
          return statuses(record).includes('completed')
        }, 'the record to say the application was uninstalled', 30_000)
        assert.equal(record.outcome, 'interrupted')
        assert.equal(record.affectedItemCount, 1)
        assert.equal(record.failedItemCount, 0)
      } finally {
        await app.stop()
        sandbox.remove()
      }
    })
  }
})
