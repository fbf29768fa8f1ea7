// Killed deletions settled from their journal and the disk, through the real executable on sandbox
// machines. A large-file deletion killed while an item is staged, its folder renamed before the
// restart: the search puts the staged item back in the renamed folder and the record says so,
// counting as deleted only what left the disk. A start killed while another program holds the
// history keeps the deletion journal, so that the next start still settles the first kill's record
// from it; and a start whose history is held past its waits settles the record once it frees.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, customRule, holdHistoryLock, killWhileRunning, settledDeletionRecord, startApp, until } from './harness.mjs'

// Each delete under `folder` waits this long first: the program is killed inside one of them.
const slowDeletes = (folder, delayMs) =>
  ['delete_file', 'delete_by_handle'].map((operation) => ({ operation, path: folder, subtree: true, code: 0, delayMs }))

const driveOf = (sandbox) => path.join(sandbox.root, 'drives', 'C')
const plainNames = (folder) => fs.readdirSync(folder).filter((name) => !name.startsWith('.'))
const stagingNames = (folder) => fs.readdirSync(folder).filter((name) => name.startsWith('.quillfern-delete-'))

/** A custom rule over `count` small files in C:\Data\junk, killed once a few are gone. */
async function killedCustomRule(count) {
  const sandbox = createSandbox({ faults: slowDeletes('C:\\Data\\junk', 400) })
  const folder = path.join(driveOf(sandbox), 'Data', 'junk')
  fs.mkdirSync(folder, { recursive: true })
  for (let index = 0; index < count; index += 1) fs.writeFileSync(path.join(folder, `f${index}.tmp`), `content of file ${index}`)
  const app = await startApp(sandbox)
  try {
    const rule = customRule(['C:\\Data\\junk'], ['*.tmp'])
    const scan = await callCommand(app, 'scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const run = {
      request: { ruleIds: ['custom.mine'], dryRun: false },
      scanScope: { mode: 'custom', rules: [rule], scanId: scan.body.customScanId },
      deepCleanupOperationId: 'run-killed',
    }
    await killWhileRunning(sandbox, app, 'execute_cleanup', run, 'deepCleanup', (record) => record.affectedItemCount >= 3)
  } catch (error) {
    await app.stop()
    sandbox.remove()
    throw error
  }
  const [lock] = sandbox.findFiles('history.lock')
  return { sandbox, folder, storageRoot: path.dirname(path.dirname(lock)) }
}

/** The record of the killed rule equals what left `folder`. */
function assertEqualsTheDisk(record, folder, count) {
  assert.deepEqual(stagingNames(folder), [])
  const left = new Set(fs.readdirSync(folder))
  const gone = Array.from({ length: count }, (_, index) => `f${index}.tmp`).filter((name) => !left.has(name))
  const bytes = gone.reduce((sum, name) => sum + `content of file ${name.slice(1, -'.tmp'.length)}`.length, 0)
  assert.ok(gone.length >= 3 && gone.length < count, `${gone.length} gone`)
  assert.equal(record.outcome, 'interrupted')
  assert.equal(record.affectedItemCount, gone.length)
  const [action] = record.details.payload.cleanup.actions
  assert.deepEqual([action.ruleId, action.affectedItemCount, action.releasedBytes], ['custom.mine', gone.length, bytes])
}

describe('a killed deletion is settled from its journal and the disk', () => {
  test('large files whose folder was renamed before the restart', { timeout: 180_000 }, async (t) => {
    const sandbox = createSandbox({ faults: slowDeletes('C:\\big\\A', 1500) })
    const folder = path.join(driveOf(sandbox), 'big', 'A')
    fs.mkdirSync(folder, { recursive: true })
    const names = ['one.bin', 'two.bin', 'three.bin', 'four.bin']
    for (const name of names) fs.writeFileSync(path.join(folder, name), Buffer.alloc(52_428_800, name))
    let app = await startApp(sandbox)
    try {
      const listing = await callCommand(app, 'find_large_files', { path: 'C:\\big', minimumBytes: 0, refresh: true })
      assert.equal(listing.status, 200, JSON.stringify(listing.body))
      assert.equal(listing.body.entries.length, names.length)
      callCommand(app, 'delete_files_permanently', {
        scanId: listing.body.scanId,
        selectedPaths: names.map((name) => `C:\\big\\A\\${name}`),
      }).catch(() => undefined)
      // Killed while the second item is staged: one went, one is in its staging folder.
      const staged = () => stagingNames(folder).some((name) => fs.existsSync(path.join(folder, name, 'target')))
      await until(() => plainNames(folder).length <= 2 && staged(), 'an item staged after one went', 60_000)
      await app.kill()
      fs.renameSync(folder, path.join(driveOf(sandbox), 'big', 'B'))

      app = await startApp(sandbox)
      const record = await settledDeletionRecord(app, (each) => each.category === 'largeFileCleanup')
      const renamed = path.join(driveOf(sandbox), 'big', 'B')
      assert.deepEqual(stagingNames(renamed), [])
      const left = new Set(plainNames(renamed))
      const gone = names.filter((name) => !left.has(name))
      t.diagnostic(`${gone.length} gone, ${left.size} in the renamed folder`)
      assert.ok(gone.length >= 1 && left.size >= 1, `${gone.length} gone`)
      assert.equal(record.outcome, 'interrupted')
      assert.equal(record.affectedItemCount, gone.length)
      assert.equal(record.releasedBytes, gone.length * 52_428_800)
      const putBack = []
      for (const item of record.details.payload.items) {
        const name = item.path.slice('C:\\big\\A\\'.length)
        if (gone.includes(name)) assert.equal(item.status, 'deleted', item.path)
        else if (item.restoredAs !== undefined && item.restoredAs !== null) {
          assert.deepEqual([item.status, item.restoredAs], ['notDeleted', `C:\\big\\B\\${name}`])
          putBack.push(name)
        } else assert.equal(item.status, 'pending', `${item.path}: never started, not confirmed`)
      }
      assert.equal(putBack.length, 1, 'the staged item is on record where it is now')
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })

  test('a start killed while the history is held keeps the journal for the next', { timeout: 180_000 }, async () => {
    const count = 40
    const { sandbox, folder, storageRoot } = await killedCustomRule(count)
    let app
    try {
      const release = await holdHistoryLock(storageRoot)
      app = await startApp(sandbox)
      await app.waitForOutput('application_started')
      await app.kill()
      await release()

      app = await startApp(sandbox)
      const record = await settledDeletionRecord(app, (each) => each.operationId === 'run-killed')
      assertEqualsTheDisk(record, folder, count)
    } finally {
      await app?.stop()
      sandbox.remove()
    }
  })

  test('a history held past the waits of the start is settled once it frees', { timeout: 180_000 }, async () => {
    const count = 40
    const { sandbox, folder, storageRoot } = await killedCustomRule(count)
    let app
    try {
      const release = await holdHistoryLock(storageRoot)
      app = await startApp(sandbox)
      await app.waitForOutput('interrupted_settle_waiting reason=history_busy', 60_000)
      await release()
      const record = await settledDeletionRecord(app, (each) => each.operationId === 'run-killed')
      assertEqualsTheDisk(record, folder, count)
    } finally {
      await app?.stop()
      sandbox.remove()
    }
  })
})
