// Deletions at full speed that end with their process, through the real executable on sandbox
// machines: 1,500 large files and 1,500 duplicate copies, each deletion killed (SIGKILL) at three
// points chosen by how many items have left the disk. The next start settles each record from the
// deletion journal and the disk: it counts as affected exactly the items that left the disk, as
// released exactly their bytes, each listed item "deleted" when it is gone and "notDeleted" when it
// is there.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, startApp, until } from './harness.mjs'

const COUNT = 1500
// Kill points: the share of the items gone when the program is ended.
const KILL_POINTS = [0.1, 0.5, 0.9]

const driveOf = (sandbox) => path.join(sandbox.root, 'drives', 'C')
const plainNames = (folder) => fs.readdirSync(folder).filter((name) => !name.startsWith('.'))
const sizeOf = (index) => 4096 * (1 + (index % 3))

/**
 * Sends `command` without waiting for its answer and ends the program with SIGKILL as soon as
 * `gone` items of the `count` in `folder` have left it. Answers whether the kill came before the
 * deletion ended.
 */
async function killWhenGone(app, command, args, folder, count, gone) {
  let answered = false
  callCommand(app, command, args)
    .then(() => (answered = true))
    .catch(() => undefined)
  for (;;) {
    const left = plainNames(folder).length
    if (count - left >= gone || answered) break
    await new Promise((resolve) => setImmediate(resolve))
  }
  const cut = !answered
  await app.kill()
  return cut
}

/** After a restart: the only record of `category`, once the start has settled it. */
async function settledRecord(app, category) {
  let record
  await until(async () => {
    const listed = await callCommand(app, 'list_history', {})
    record = listed.body.find((each) => each.category === category)
    return record !== undefined && record.outcome !== 'running' && record.details.payload.items.every((item) => item.status !== 'pending')
  }, `the ${category} record to be settled`)
  return record
}

/** The record says what left `folder`: its counts, its bytes and each listed item. */
function assertRecordEqualsDisk(record, folder, prefix, names, cut) {
  const left = new Set(plainNames(folder))
  assert.deepEqual(fs.readdirSync(folder).filter((name) => name.startsWith('.quillfern-delete-')), [])
  const gone = names.filter((name) => !left.has(name))
  const goneBytes = gone.reduce((sum, name) => sum + sizeOf(Number(name.match(/\d+/)[0])), 0)
  assert.equal(record.outcome, cut ? 'interrupted' : 'completed')
  assert.equal(record.selectedItemCount, names.length)
  assert.equal(record.affectedItemCount, gone.length, `${gone.length} gone`)
  assert.equal(record.releasedBytes, goneBytes)
  assert.equal(record.failedItemCount, 0)
  for (const item of record.details.payload.items) {
    const name = item.path.slice(prefix.length)
    assert.equal(item.status, left.has(name) ? 'notDeleted' : 'deleted', item.path)
  }
}

describe('a deletion killed at full speed is settled from what left the disk', () => {
  for (const share of KILL_POINTS) {
    test(`large files, killed once ${share * 100}% are gone`, { timeout: 180_000 }, async () => {
      const sandbox = createSandbox()
      const folder = path.join(driveOf(sandbox), 'big')
      fs.mkdirSync(folder, { recursive: true })
      const names = Array.from({ length: COUNT }, (_, index) => `file${String(index).padStart(4, '0')}.bin`)
      names.forEach((name, index) => fs.writeFileSync(path.join(folder, name), Buffer.alloc(sizeOf(index), index % 251)))
      let app = await startApp(sandbox)
      try {
        const listing = await callCommand(app, 'find_large_files', { path: 'C:\\big', minimumBytes: 0, refresh: true })
        assert.equal(listing.status, 200, JSON.stringify(listing.body))
        assert.equal(listing.body.entries.length, COUNT)
        const selectedPaths = names.map((name) => `C:\\big\\${name}`)
        const cut = await killWhenGone(
          app,
          'delete_files_permanently',
          { scanId: listing.body.scanId, selectedPaths },
          folder,
          COUNT,
          Math.round(COUNT * share),
        )
        app = await startApp(sandbox)
        assertRecordEqualsDisk(await settledRecord(app, 'largeFileCleanup'), folder, 'C:\\big\\', names, cut)
      } finally {
        await app.stop()
        sandbox.remove()
      }
    })

    test(`duplicate copies, killed once ${share * 100}% are gone`, { timeout: 240_000 }, async () => {
      const sandbox = createSandbox()
      const names = Array.from({ length: COUNT }, (_, index) => `photo${String(index).padStart(4, '0')}.jpg`)
      for (const side of ['kept', 'copies']) {
        const folder = path.join(driveOf(sandbox), 'Dups', side)
        fs.mkdirSync(folder, { recursive: true })
        names.forEach((name, index) => fs.writeFileSync(path.join(folder, name), Buffer.alloc(sizeOf(index), `photo ${index} `)))
      }
      // The two folders differ, so that the copies stay file groups of their own.
      fs.writeFileSync(path.join(driveOf(sandbox), 'Dups', 'kept', 'notes.txt'), 'only here')
      fs.writeFileSync(path.join(driveOf(sandbox), 'Dups', 'copies', 'list.txt'), 'only there')
      const copies = path.join(driveOf(sandbox), 'Dups', 'copies')
      let app = await startApp(sandbox)
      try {
        const scan = await callCommand(app, 'find_duplicate_files', { roots: ['C:\\Dups'], minimumBytes: 1 })
        assert.equal(scan.status, 200, JSON.stringify(scan.body))
        assert.equal(scan.body.groups.length, COUNT)
        const candidates = scan.body.groups.map((group) => {
          const entry = group.entries.find((each) => each.path.startsWith('C:\\Dups\\copies\\'))
          return { path: entry.path, expectedBytes: entry.bytes, expectedModifiedAtMs: entry.modifiedAtMs }
        })
        const cut = await killWhenGone(
          app,
          'delete_duplicate_files_permanently',
          { scanId: scan.body.scanId, candidates },
          copies,
          COUNT + 1,
          Math.round(COUNT * share),
        )
        app = await startApp(sandbox)
        assertRecordEqualsDisk(await settledRecord(app, 'duplicateFileCleanup'), copies, 'C:\\Dups\\copies\\', names, cut)
        assert.equal(plainNames(path.join(driveOf(sandbox), 'Dups', 'kept')).length, COUNT + 1)
      } finally {
        await app.stop()
        sandbox.remove()
      }
    })
  }
})
