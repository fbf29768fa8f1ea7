// Deletions that end with their process, through the real executable on sandbox machines: a
// deletion of large files, of duplicate copies and a custom clean-up rule, each delete slowed, are
// killed (SIGKILL) part-way. The next start shows each record as interrupted, and what it counts
// as affected is exactly what left the disk: each item is on record as it is done, and the start
// settles the others from the disk, "notDeleted" where they are (an item the kill caught in its
// staging folder is back under its own name).
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, customRule, killWhileRunning, settledDeletionRecord, startApp } from './harness.mjs'

// Each delete under `folder` waits this long first: the program is killed inside one of them.
const slowDeletes = (folder) =>
  ['delete_file', 'delete_by_handle'].map((operation) => ({ operation, path: folder, subtree: true, code: 0, delayMs: 400 }))

const driveOf = (sandbox) => path.join(sandbox.root, 'drives', 'C')
const stagingNames = (folder) => fs.readdirSync(folder).filter((name) => name.startsWith('.quillfern-delete-'))

/** After a restart: the record of `operationId`, interrupted, once the start has settled it. */
async function interruptedRecord(app, operationId) {
  const record = await settledDeletionRecord(app, (each) => each.operationId === operationId)
  assert.equal(record.outcome, 'interrupted')
  return record
}

const deletedCount = (record) => record.details.payload.items.filter((item) => item.status === 'deleted').length

describe('a deletion ended with its process counts what left the disk', () => {
  test('large files', { timeout: 120_000 }, async () => {
    const sandbox = createSandbox({ faults: slowDeletes('C:\\big') })
    const folder = path.join(driveOf(sandbox), 'big')
    fs.mkdirSync(folder, { recursive: true })
    // Files at the large-file floor (50 MiB), each of its own content.
    const names = Array.from({ length: 8 }, (_, index) => `film${String(index).padStart(2, '0')}.mkv`)
    for (const name of names) fs.writeFileSync(path.join(folder, name), Buffer.alloc(52_428_800, name))
    let app = await startApp(sandbox)
    try {
      const listing = await callCommand(app, 'find_large_files', { path: 'C:\\big', minimumBytes: 0, refresh: true })
      assert.equal(listing.status, 200, JSON.stringify(listing.body))
      assert.equal(listing.body.entries.length, names.length)
      const selectedPaths = names.map((name) => `C:\\big\\${name}`)
      const begun = await killWhileRunning(
        sandbox,
        app,
        'delete_files_permanently',
        { scanId: listing.body.scanId, selectedPaths },
        'largeFileCleanup',
        (record) => deletedCount(record) >= 3,
      )

      app = await startApp(sandbox)
      const record = await interruptedRecord(app, begun.operationId)
      const left = fs.readdirSync(folder).filter((name) => !name.startsWith('.'))
      assert.deepEqual(stagingNames(folder), [])
      const gone = names.filter((name) => !left.includes(name))
      assert.ok(gone.length >= 3 && gone.length < names.length, `${gone.length} gone`)
      assert.equal(record.selectedItemCount, names.length)
      assert.equal(record.affectedItemCount, gone.length)
      assert.equal(record.failedItemCount, 0)
      for (const item of record.details.payload.items) {
        const name = item.path.slice('C:\\big\\'.length)
        assert.equal(item.status, gone.includes(name) ? 'deleted' : 'notDeleted', item.path)
      }
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })

  test('duplicate copies', { timeout: 120_000 }, async () => {
    const sandbox = createSandbox({ faults: slowDeletes('C:\\Dups\\copies') })
    const count = 12
    for (let index = 0; index < count; index += 1) {
      const content = `photo number ${index} `.repeat(200)
      for (const side of ['kept', 'copies']) {
        const file = path.join(driveOf(sandbox), 'Dups', side, `photo${index}.jpg`)
        fs.mkdirSync(path.dirname(file), { recursive: true })
        fs.writeFileSync(file, content)
      }
    }
    // The two folders differ, so that the copies stay file groups of their own.
    fs.writeFileSync(path.join(driveOf(sandbox), 'Dups', 'kept', 'notes.txt'), 'only here')
    fs.writeFileSync(path.join(driveOf(sandbox), 'Dups', 'copies', 'list.txt'), 'only there')
    let app = await startApp(sandbox)
    try {
      const scan = await callCommand(app, 'find_duplicate_files', { roots: ['C:\\Dups'], minimumBytes: 1 })
      assert.equal(scan.status, 200, JSON.stringify(scan.body))
      assert.equal(scan.body.groups.length, count)
      const candidates = scan.body.groups.map((group) => {
        const entry = group.entries.find((each) => each.path.startsWith('C:\\Dups\\copies\\'))
        return { path: entry.path, expectedBytes: entry.bytes, expectedModifiedAtMs: entry.modifiedAtMs }
      })
      const begun = await killWhileRunning(
        sandbox,
        app,
        'delete_duplicate_files_permanently',
        { scanId: scan.body.scanId, candidates },
        'duplicateFileCleanup',
        (record) => deletedCount(record) >= 3,
      )

      app = await startApp(sandbox)
      const record = await interruptedRecord(app, begun.operationId)
      const copies = path.join(driveOf(sandbox), 'Dups', 'copies')
      assert.deepEqual(stagingNames(copies), [])
      const left = new Set(fs.readdirSync(copies))
      const gone = candidates.filter((candidate) => !left.has(candidate.path.slice('C:\\Dups\\copies\\'.length)))
      assert.ok(gone.length >= 3 && gone.length < count, `${gone.length} gone`)
      assert.equal(fs.readdirSync(path.join(driveOf(sandbox), 'Dups', 'kept')).length, count + 1)
      assert.equal(record.affectedItemCount, gone.length)
      const deleted = record.details.payload.items.filter((item) => item.status === 'deleted').map((item) => item.path)
      assert.deepEqual(deleted.sort(), gone.map((candidate) => candidate.path).sort())
      assert.equal(record.details.payload.items.filter((item) => item.status === 'notDeleted').length, count - gone.length)
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })

  test('a custom clean-up rule', { timeout: 120_000 }, async () => {
    const sandbox = createSandbox({ faults: slowDeletes('C:\\Data\\junk') })
    const folder = path.join(driveOf(sandbox), 'Data', 'junk')
    fs.mkdirSync(folder, { recursive: true })
    const count = 40
    for (let index = 0; index < count; index += 1) fs.writeFileSync(path.join(folder, `f${index}.tmp`), `content of file ${index}`)
    const bytesOf = (names) => names.reduce((sum, name) => sum + `content of file ${name.slice(1, -'.tmp'.length)}`.length, 0)
    let app = await startApp(sandbox)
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

      app = await startApp(sandbox)
      const record = await interruptedRecord(app, 'run-killed')
      assert.deepEqual(stagingNames(folder), [])
      const left = new Set(fs.readdirSync(folder))
      const gone = Array.from({ length: count }, (_, index) => `f${index}.tmp`).filter((name) => !left.has(name))
      assert.ok(gone.length >= 3 && gone.length < count, `${gone.length} gone`)
      assert.equal(record.affectedItemCount, gone.length)
      const [action] = record.details.payload.cleanup.actions
      assert.deepEqual([action.ruleId, action.status, action.affectedItemCount], ['custom.mine', 'partial', gone.length])
      assert.equal(action.releasedBytes, bytesOf(gone))
      assert.ok(action.bytesExpected >= action.releasedBytes)
      assert.ok(record.expectedBytes >= action.releasedBytes)
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })
})
