// A file another program holds locked, through the loopback host of the real executable on a
// sandbox machine: a custom clean-up rule over three files, one of them held by `flock` in another
// process, answers at once, deletes the other two and counts the locked one as skipped in use
// (partial, "itemsSkipped", in the answer and the history); cancelling a run that meets the locked
// file answers too; no run leaves an entry under a deletion staging name; and an item a killed
// process left in its staging folder is back under its own name when the application starts again.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { callCommand, createSandbox, customRule, holdLock, startApp, until } from './harness.mjs'

const stagingNames = (folder) => fs.readdirSync(folder).filter((name) => name.startsWith('.quillfern-delete-'))

function writeFiles(folder, names) {
  fs.mkdirSync(folder, { recursive: true })
  for (const name of names) fs.writeFileSync(path.join(folder, name), `content of ${name}`)
}

describe('clean-up of a folder with a locked file', () => {
  let sandbox, app, locks
  const drive = () => path.join(sandbox.root, 'drives', 'C')
  const call = (name, args) => callCommand(app, name, args)

  before(async () => {
    // The second file of the cancelled run takes three seconds to move, so that the run is
    // surely still going when it is cancelled; the staged file of the crashed run takes long to delete.
    sandbox = createSandbox({
      faults: [
        { operation: 'move_file', path: 'C:\\Data\\slow\\f1.tmp', code: 0, delayMs: 3000, times: 1 },
        { operation: 'delete_file', path: 'C:\\Data\\crash', subtree: true, code: 0, delayMs: 60000, times: 1 },
      ],
    })
    app = await startApp(sandbox)
    locks = []
  })

  after(async () => {
    for (const lock of locks) lock.release()
    await app?.stop()
    sandbox?.remove()
  })

  async function scanAndRun(root, operationId, { cancelWhen } = {}) {
    const rule = customRule([root], ['*.tmp'])
    const scan = await call('scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const running = call('execute_cleanup', {
      request: { ruleIds: ['custom.mine'], dryRun: false },
      scanScope: { mode: 'custom', rules: [rule], scanId: scan.body.customScanId },
      deepCleanupOperationId: operationId,
    })
    if (cancelWhen) {
      await until(cancelWhen, 'the run to reach the slow file')
      const cancelled = await call('cancel_cleanup_execution', {})
      assert.equal(cancelled.status, 200, JSON.stringify(cancelled.body))
    }
    return running
  }

  test('the locked file is skipped in use, the others are deleted, and the run answers', { timeout: 90_000 }, async () => {
    const folder = path.join(drive(), 'Data', 'junk')
    writeFiles(folder, ['f0.tmp', 'f1.tmp', 'f2.tmp'])
    locks.push(await holdLock(path.join(folder, 'f0.tmp')))

    const run = await scanAndRun('C:\\Data\\junk', 'run-locked')
    assert.equal(run.status, 200, JSON.stringify(run.body))
    const [action] = run.body.actions
    assert.deepEqual(
      [action.ruleId, action.status, action.reasonCode, action.affectedItemCount, action.failedItemCount],
      ['custom.mine', 'partial', 'itemsSkipped', 2, 1],
    )
    assert.equal(action.releasedBytes, 'content of f1.tmp'.length + 'content of f2.tmp'.length)
    assert.equal(run.body.record.outcome, 'completedWithWarnings')
    assert.deepEqual(fs.readdirSync(folder), ['f0.tmp'])
    assert.equal(fs.readFileSync(path.join(folder, 'f0.tmp'), 'utf8'), 'content of f0.tmp')

    const history = await call('list_history', {})
    const stored = history.body.find((record) => record.operationId === 'run-locked')
    assert.deepEqual(stored, run.body.record)
    assert.match(JSON.stringify(stored.details), /"ruleId":"custom\.mine","actionKind":"delete","status":"partial","reasonCode":"itemsSkipped"[^}]*"failedItemCount":1/)
  })

  test('a run that meets the locked file can be cancelled and answers', { timeout: 90_000 }, async () => {
    const folder = path.join(drive(), 'Data', 'slow')
    writeFiles(folder, ['f0.tmp', 'f1.tmp', 'f2.tmp'])
    locks.push(await holdLock(path.join(folder, 'f0.tmp')))

    // f0 is met first (in use), then f1's move is held back: the run is cancelled meanwhile. The
    // staging folder of f0 lasts only while its refusal is handled; f1's stays while its move waits.
    const f1Waits = async () => {
      const seen = stagingNames(folder)
      if (seen.length === 0) return false
      await new Promise((resolve) => setTimeout(resolve, 500))
      return stagingNames(folder).join() === seen.join() && fs.existsSync(path.join(folder, 'f1.tmp'))
    }
    const run = await scanAndRun('C:\\Data\\slow', 'run-cancelled', { cancelWhen: f1Waits })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    const [action] = run.body.actions
    assert.deepEqual([action.status, action.reasonCode], ['partial', 'cancelled'])
    assert.equal(action.affectedItemCount, 1)  // the file being moved when the cancel came
    assert.deepEqual(fs.readdirSync(folder), ['f0.tmp', 'f2.tmp'])
    const history = await call('list_history', {})
    assert.equal(history.body.find((record) => record.operationId === 'run-cancelled').outcome, run.body.record.outcome)
  })

  test('an item a killed run left staged is back under its name at the next start', { timeout: 120_000 }, async () => {
    const folder = path.join(drive(), 'Data', 'crash')
    writeFiles(folder, ['only.tmp'])
    // The staged file's deletion is held back: the application is killed in between.
    const running = scanAndRun('C:\\Data\\crash', 'run-crash').catch(() => null)
    await until(() => stagingNames(folder).length === 1 && !fs.existsSync(path.join(folder, 'only.tmp')), 'the file to be staged')
    await app.kill()
    await running
    assert.equal(stagingNames(folder).length, 1)

    app = await startApp(sandbox)
    await until(() => fs.existsSync(path.join(folder, 'only.tmp')), 'the staged file to be back')
    assert.deepEqual(fs.readdirSync(folder), ['only.tmp'])
    assert.equal(fs.readFileSync(path.join(folder, 'only.tmp'), 'utf8'), 'content of only.tmp')
  })
})
