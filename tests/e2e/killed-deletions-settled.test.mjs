// Deletions at full speed that end with their process, through the real executable on sandbox
// machines: a custom clean-up rule over 1,500 files and 1,500 duplicate copies, each deletion
// killed (SIGKILL) at three points chosen by how many items have left the disk. The next start
// settles each record from the deletion journal and the disk: it counts as affected exactly the
// items that left the disk, as released exactly their bytes, and each listed copy "deleted" when it
// is gone and "notDeleted" when it is there.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, customRule, settledDeletionRecord, startApp } from './harness.mjs'

const COUNT = 1500
// Kill points: the share of the items gone when the program is ended.
const KILL_POINTS = [0.1, 0.5, 0.9]

const driveOf = (sandbox) => path.join(sandbox.root, 'drives', 'C')
const plainNames = (folder) => fs.readdirSync(folder).filter((name) => !name.startsWith('.'))
const sizeOf = (index) => 4096 * (1 + (index % 3))

/**
 * Sends `command` without waiting for its answer and ends the program with SIGKILL as soon as
 * `gone` of the `count` items in `folder` have left it. Answers whether the kill came before the
 * deletion had answered.
 */
async function killWhenGone(app, command, args, folder, count, gone) {
  let answered = false
  callCommand(app, command, args)
    .then(() => (answered = true))
    .catch(() => undefined)
  while (count - plainNames(folder).length < gone && !answered) await new Promise((resolve) => setImmediate(resolve))
  const cut = !answered
  await app.kill()
  return cut
}

/** After a restart: the only record of `category`, once the start has settled it. */
const settledRecord = (app, category) => settledDeletionRecord(app, (each) => each.category === category, `the ${category} record to be settled`)

/** What left `folder` of `names`: the names left, those gone and their bytes. */
function goneFrom(folder, names) {
  assert.deepEqual(fs.readdirSync(folder).filter((name) => name.startsWith('.quillfern-delete-')), [])
  const left = new Set(plainNames(folder))
  const gone = names.filter((name) => !left.has(name))
  return { left, gone, bytes: gone.reduce((sum, name) => sum + sizeOf(Number(name.match(/\d+/)[0])), 0) }
}

/** Every group of a duplicate scan, page after page. */
async function everyGroup(app, scan) {
  const groups = [...scan.groups]
  let offset = groups.length < scan.totalGroupCount ? groups.length : null
  while (offset !== null) {
    const page = await callCommand(app, 'get_duplicate_file_groups', { scanId: scan.scanId, offset, limit: 500 })
    assert.equal(page.status, 200, JSON.stringify(page.body))
    groups.push(...page.body.groups)
    offset = page.body.nextOffset
  }
  return groups
}

describe('a deletion killed at full speed is settled from what left the disk', () => {
  for (const share of KILL_POINTS) {
    test(`a custom rule, killed once ${share * 100}% are gone`, { timeout: 180_000 }, async (t) => {
      const sandbox = createSandbox()
      const folder = path.join(driveOf(sandbox), 'Data', 'junk')
      fs.mkdirSync(folder, { recursive: true })
      const names = Array.from({ length: COUNT }, (_, index) => `f${String(index).padStart(4, '0')}.tmp`)
      names.forEach((name, index) => fs.writeFileSync(path.join(folder, name), Buffer.alloc(sizeOf(index), index % 251)))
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
        const cut = await killWhenGone(app, 'execute_cleanup', run, folder, COUNT, Math.round(COUNT * share))
        app = await startApp(sandbox)
        const record = await settledRecord(app, 'deepCleanup')
        const { gone, bytes } = goneFrom(folder, names)
        t.diagnostic(`${gone.length} of ${COUNT} gone, ${cut ? 'killed part-way' : 'ended before the kill'}`)
        assert.equal(record.outcome, cut ? 'interrupted' : 'completed')
        assert.equal(record.affectedItemCount, gone.length, `${gone.length} gone`)
        assert.equal(record.releasedBytes, bytes)
        const [action] = record.details.payload.cleanup.actions
        assert.deepEqual([action.ruleId, action.affectedItemCount, action.releasedBytes], ['custom.mine', gone.length, bytes])
      } finally {
        await app.stop()
        sandbox.remove()
      }
    })

    test(`duplicate copies, killed once ${share * 100}% are gone`, { timeout: 240_000 }, async (t) => {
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
        const groups = await everyGroup(app, scan.body)
        assert.equal(groups.length, COUNT)
        const candidates = groups.map((group) => {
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
        const record = await settledRecord(app, 'duplicateFileCleanup')
        const { left, gone, bytes } = goneFrom(copies, names)
        t.diagnostic(`${gone.length} of ${COUNT} gone, ${cut ? 'killed part-way' : 'ended before the kill'}`)
        assert.equal(record.outcome, cut ? 'interrupted' : 'completed')
        assert.equal(record.selectedItemCount, COUNT)
        assert.equal(record.affectedItemCount, gone.length, `${gone.length} gone`)
        assert.equal(record.releasedBytes, bytes)
        assert.equal(record.failedItemCount, 0)
        for (const item of record.details.payload.items) {
          const name = item.path.slice('C:\\Dups\\copies\\'.length)
          assert.equal(item.status, left.has(name) ? 'notDeleted' : 'deleted', item.path)
        }
        assert.equal(plainNames(path.join(driveOf(sandbox), 'Dups', 'kept')).length, COUNT + 1)
      } finally {
        await app.stop()
        sandbox.remove()
      }
    })
  }
})
