// Files a scan lists are deleted as listed, through the loopback host of the real executable: a
// name ending in a dot (with and without its namesake beside it) and a file dated 1960, found by
// the large-file finder and by the duplicate finder, are deleted without a refusal, and the
// namesakes stay untouched. A clean-up rule for files older than 30 days never takes a file dated
// in the future, however far (2100, 2263 and the years 3000 and 30000, which the host may keep as
// its own latest time), and takes the old file beside them.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import { after, before, describe, test } from 'node:test'
import { callCommand, createSandbox, customRule, hostPath, startApp, writeOnDrive } from './harness.mjs'

const floor = 52_428_800
const in1960 = new Date(Date.UTC(1960, 0, 1))

describe('scanned files of any date and exact name', () => {
  let sandbox, app
  const host = (windowsPath) => hostPath(sandbox, windowsPath)
  function write(windowsPath, bytes, time) {
    const file = writeOnDrive(sandbox, windowsPath, bytes)
    if (time) fs.utimesSync(file, time, time)
  }
  async function command(name, args) {
    const answer = await callCommand(app, name, args)
    assert.equal(answer.status, 200, `${name}: ${JSON.stringify(answer.body)}`)
    return answer.body
  }

  before(async () => {
    sandbox = createSandbox()
    app = await startApp(sandbox)
  })

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  test('large files: a trailing dot and a 1960 file are deleted, the namesake stays', { timeout: 90_000 }, async () => {
    write('C:\\Big\\movie.', Buffer.alloc(floor + 4096, 1))
    write('C:\\Big\\movie', 'the namesake stays')
    write('C:\\Big\\lonely.', Buffer.alloc(floor + 4096, 3))
    write('C:\\Big\\old.mkv', Buffer.alloc(floor + 4096, 4), in1960)
    const listing = await command('find_large_files', { path: 'C:\\Big', minimumBytes: 0, refresh: true })
    const chosen = ['C:\\Big\\movie.', 'C:\\Big\\lonely.', 'C:\\Big\\old.mkv']
    for (const listed of chosen) assert.ok(listing.entries.some((entry) => entry.path === listed), listed)
    assert.equal(listing.entries.find((entry) => entry.path === 'C:\\Big\\old.mkv').modifiedAtMs, null)

    const deleted = await command('delete_files_permanently', { scanId: listing.scanId, selectedPaths: chosen })
    assert.deepEqual(deleted.failed, [])
    assert.deepEqual(deleted.removedPaths, chosen)
    for (const gone of chosen) assert.equal(fs.existsSync(host(gone)), false, gone)
    assert.equal(fs.readFileSync(host('C:\\Big\\movie'), 'utf8'), 'the namesake stays')
  })

  test('duplicates: a trailing dot and 1960 copies are deleted, the namesake stays', { timeout: 90_000 }, async () => {
    const picture = crypto.randomBytes(7000)
    const old = crypto.randomBytes(5000)
    write('C:\\Dups\\a\\pic.', picture)
    write('C:\\Dups\\a\\pic', crypto.randomBytes(9000))
    write('C:\\Dups\\b\\pic.jpg', picture)
    write('C:\\Dups\\a\\old.bin', old, in1960)
    write('C:\\Dups\\b\\old.bin', old, in1960)
    const scan = await command('find_duplicate_files', { roots: ['C:\\Dups'], minimumBytes: 1 })
    const entries = scan.groups.flatMap((group) => group.entries)
    const chosen = ['C:\\Dups\\a\\pic.', 'C:\\Dups\\b\\old.bin'].map((chosenPath) => {
      const entry = entries.find((candidate) => candidate.path === chosenPath)
      assert.ok(entry, `${chosenPath} in ${JSON.stringify(entries.map((candidate) => candidate.path))}`)
      return entry
    })
    assert.equal(chosen[1].modifiedAtMs, null)
    const deleted = await command('delete_duplicate_files_permanently', {
      scanId: scan.scanId,
      candidates: chosen.map((entry) => ({ path: entry.path, expectedBytes: entry.bytes, expectedModifiedAtMs: entry.modifiedAtMs })),
    })
    assert.deepEqual(deleted.failed, [])
    assert.deepEqual([...deleted.removedPaths].sort(), chosen.map((entry) => entry.path).sort())
    for (const gone of chosen) assert.equal(fs.existsSync(host(gone.path)), false, gone.path)
    for (const stays of ['C:\\Dups\\a\\pic', 'C:\\Dups\\b\\pic.jpg', 'C:\\Dups\\a\\old.bin']) assert.equal(fs.existsSync(host(stays)), true, stays)
  })

  test('an age rule never takes a file dated in the future', { timeout: 90_000 }, async () => {
    const future = { 'y2100.log': 2100, 'y2263.log': 2263, 'y3000.log': 3000, 'y30000.log': 30000 }
    for (const [name, year] of Object.entries(future)) {
      const when = new Date(0)
      when.setUTCFullYear(year, 0, 1)
      write(`C:\\Dated\\${name}`, 'future', when)
    }
    write('C:\\Dated\\old.log', 'past', new Date(Date.UTC(2020, 0, 1)))
    const rule = { ...customRule(['C:\\Dated'], ['*.log']), modifiedTime: { mode: 'olderThan', days: 30 } }
    const scan = await command('scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
    const scanned = scan.rules.find((entry) => entry.ruleId === 'custom.mine')
    assert.deepEqual([scanned.status, scanned.fileCount, scanned.bytes], ['found', 1, 4], JSON.stringify(scanned))

    const executed = await command('execute_cleanup', {
      request: { ruleIds: ['custom.mine'], dryRun: false },
      scanScope: { mode: 'custom', rules: [rule], scanId: scan.customScanId },
      deepCleanupOperationId: 'dated-run',
    })
    const [action] = executed.actions
    assert.deepEqual([action.status, action.affectedItemCount, action.releasedBytes], ['completed', 1, 4], JSON.stringify(action))
    assert.deepEqual(fs.readdirSync(host('C:\\Dated')).sort(), Object.keys(future).sort())
  })
})
