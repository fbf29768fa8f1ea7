// A change whose record cannot be written to the operation history, because another copy of the
// program holds the history's lock through the whole wait: the change is made, and the answer says
// that its record is missing (`historyMissing`), which the screen turns into a warning; the record,
// kept meanwhile, is stored once the history frees. With the history free the answer carries no
// such word.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { callCommand, createSandbox, holdHistoryLock, startApp } from './harness.mjs'

const floor = 52_428_800
describe('a change whose history record cannot be written', () => {
  let sandbox, app, drive, storageRoot

  before(async () => {
    sandbox = createSandbox()
    drive = path.join(sandbox.root, 'drives', 'C')
    app = await startApp(sandbox)
    assert.equal((await callCommand(app, 'list_history', {})).status, 200)
    const [lock] = sandbox.findFiles('history.lock')
    storageRoot = path.dirname(path.dirname(lock))
  })

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  /** A large-file deletion of one new file, the history held busy meanwhile or not. */
  async function deleteLargeFile(name) {
    const folder = path.join(drive, 'media', name)
    fs.mkdirSync(folder, { recursive: true })
    fs.writeFileSync(path.join(folder, 'movie.mkv'), Buffer.alloc(floor + 4096, 1))
    const listing = await callCommand(app, 'find_large_files', { path: `C:\\media\\${name}`, minimumBytes: 0, refresh: true })
    assert.equal(listing.status, 200, JSON.stringify(listing.body))
    const deleted = await callCommand(app, 'delete_files_permanently', {
      scanId: listing.body.scanId,
      selectedPaths: [`C:\\media\\${name}\\movie.mkv`],
    })
    assert.equal(deleted.status, 200, JSON.stringify(deleted.body))
    assert.deepEqual(deleted.body.removedPaths, [`C:\\media\\${name}\\movie.mkv`])
    assert.ok(!fs.existsSync(path.join(folder, 'movie.mkv')))
    return deleted.body
  }

  /** A custom-rule clean-up of one new file. */
  async function cleanFolder(name) {
    const folder = path.join(drive, 'scratch', name)
    fs.mkdirSync(folder, { recursive: true })
    fs.writeFileSync(path.join(folder, 'old.tmp'), 'old')
    const rule = {
      schemaVersion: 1,
      id: `scratch-${name}`,
      name: 'Scratch',
      roots: [`C:\\scratch\\${name}`],
      namePatterns: ['*.tmp'],
      minimumBytes: null,
      maximumBytes: null,
      modifiedTime: { mode: 'any' },
      recursive: true,
    }
    const scan = await callCommand(app, 'scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const run = await callCommand(app, 'execute_cleanup', {
      request: { ruleIds: [`custom.${rule.id}`], dryRun: false },
      scanScope: { mode: 'custom', rules: [rule], scanId: scan.body.customScanId },
      deepCleanupOperationId: `run-${name}`,
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    assert.ok(!fs.existsSync(path.join(folder, 'old.tmp')))
    return run.body
  }

  for (const [operation, change] of [
    ['a large-file deletion', deleteLargeFile],
    ['a clean-up', cleanFolder],
  ]) {
    test(`${operation}: made either way, its missing record said`, { timeout: 120_000 }, async () => {
      const records = async () => {
        const history = await callCommand(app, 'list_history', {})
        assert.equal(history.status, 200)
        return history.body.length
      }
      const before = await records()
      const recorded = await change(`${before}-free`)
      assert.equal(recorded.historyMissing, undefined)
      assert.equal(await records(), before + 1)

      const release = await holdHistoryLock(storageRoot)
      let answer
      try {
        answer = await change(`${before}-busy`)
      } finally {
        await release()
      }
      assert.equal(answer.historyMissing, true)
      // Kept meanwhile, the record is stored once the history frees.
      assert.equal(await records(), before + 2)
    })
  }
})
