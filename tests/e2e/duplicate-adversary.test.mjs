// Duplicate deletion against an adversary, through the loopback host of the real executable: a
// kept folder edited in place with its times put back, copies overwritten or replaced with their
// time restored, and a third copy outside two identical folders. Every file of the drive is hashed
// before and after: nothing but the copies that may go changes.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { callCommand, createSandbox, startApp, driveDigests } from './harness.mjs'

// Whole seconds, so that putting a time back is exact to the millisecond the scan recorded.
const SCANNED_TIME = new Date(1_700_000_000_000)
// Why a selected copy stays: the copy kept is gone, or still there but changed since the scan.
const NO_COPY = 'no unselected copy of this duplicate group remains on disk'
const KEPT_CHANGED = 'the copy that stays changed after scanning; scan again'

describe('duplicate deletion against an adversary', () => {
  let sandbox, app, drive

  const hostPath = (windowsPath) => path.join(drive, ...windowsPath.slice(3).split('\\'))

  function write(windowsPath, bytes) {
    const host = hostPath(windowsPath)
    fs.mkdirSync(path.dirname(host), { recursive: true })
    fs.writeFileSync(host, bytes)
    fs.utimesSync(host, SCANNED_TIME, SCANNED_TIME)
  }

  /** Changes the file with `change` (given its host path), then puts its time back. */
  async function behindOurBack(windowsPath, change) {
    await new Promise((resolve) => setTimeout(resolve, 20)) // a change time the clock can tell apart
    const host = hostPath(windowsPath)
    change(host)
    fs.utimesSync(host, SCANNED_TIME, SCANNED_TIME)
  }
  const overwrite = (bytes) => (host) => fs.writeFileSync(host, bytes)
  const replace = (bytes) => (host) => {
    fs.writeFileSync(`${host}.incoming`, bytes)
    fs.renameSync(`${host}.incoming`, host)
  }

  const files = () => driveDigests(drive)
  const relative = (windowsPath) => windowsPath.slice(3).split('\\').join(path.sep)

  async function scan(root) {
    const answer = await callCommand(app, 'find_duplicate_files', { roots: [root], minimumBytes: 1 })
    assert.equal(answer.status, 200, JSON.stringify(answer.body))
    return answer.body
  }
  const groupOf = (groups, paths) => {
    const found = groups.find((group) => group.entries.map((entry) => entry.path).join('|') === paths.join('|'))
    assert.ok(found, `${paths.join(', ')} in ${JSON.stringify(groups.map((group) => group.entries.map((entry) => entry.path)))}`)
    return found
  }
  const candidate = (entry) => ({ path: entry.path, expectedBytes: entry.bytes, expectedModifiedAtMs: entry.modifiedAtMs })
  const entryOf = (group, windowsPath) => group.entries.find((entry) => entry.path === windowsPath)

  async function remove(scanId, entries) {
    const answer = await callCommand(app, 'delete_duplicate_files_permanently', { scanId, candidates: entries.map(candidate) })
    assert.equal(answer.status, 200, JSON.stringify(answer.body))
    return answer.body
  }

  before(async () => {
    sandbox = createSandbox()
    drive = path.join(sandbox.root, 'drives', 'C')
    app = await startApp(sandbox)
  })

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  test('a kept folder edited in place keeps the folder that would have gone', { timeout: 120_000 }, async () => {
    const [report, notes, pair] = [crypto.randomBytes(4000), crypto.randomBytes(3000), crypto.randomBytes(2000)]
    for (const folder of ['C:\\Kept\\backup', 'C:\\Kept\\docs']) {
      write(`${folder}\\2024\\report.txt`, report)
      write(`${folder}\\notes.txt`, notes)
    }
    write('C:\\Kept\\x1.bin', pair)
    write('C:\\Kept\\x2.bin', pair)
    const { scanId, groups } = await scan('C:\\Kept')
    const folders = groupOf(groups, ['C:\\Kept\\backup', 'C:\\Kept\\docs'])
    assert.equal(folders.kind, 'directory')
    const loose = groupOf(groups, ['C:\\Kept\\x1.bin', 'C:\\Kept\\x2.bin'])

    // The same number of bytes, other content; the file's and the folders' times stay as scanned.
    await behindOurBack('C:\\Kept\\docs\\2024\\report.txt', overwrite(crypto.randomBytes(4000)))
    const before = files()

    const done = await remove(scanId, [entryOf(folders, 'C:\\Kept\\backup'), entryOf(loose, 'C:\\Kept\\x2.bin')])
    assert.deepEqual(done.removedPaths, ['C:\\Kept\\x2.bin'])
    assert.deepEqual(done.failed, [{ path: 'C:\\Kept\\backup', message: KEPT_CHANGED, reason: 'keptCopyChanged' }])
    const expected = new Map(before)
    assert.ok(expected.delete(relative('C:\\Kept\\x2.bin')))
    assert.deepEqual(files(), expected)
    assert.ok(fs.readFileSync(hostPath('C:\\Kept\\backup\\2024\\report.txt')).equals(report), 'the old content is still there')
  })

  test('a chosen folder whose file was rewritten is refused as changed', { timeout: 120_000 }, async () => {
    const [report, notes] = [crypto.randomBytes(4000), crypto.randomBytes(3000)]
    for (const folder of ['C:\\Chosen\\backup', 'C:\\Chosen\\docs']) {
      write(`${folder}\\2024\\report.txt`, report)
      write(`${folder}\\notes.txt`, notes)
    }
    const { scanId, groups } = await scan('C:\\Chosen')
    const folders = groupOf(groups, ['C:\\Chosen\\backup', 'C:\\Chosen\\docs'])
    // The folder that was to go: the same number of bytes, other content, its times as scanned.
    await behindOurBack('C:\\Chosen\\backup\\2024\\report.txt', overwrite(crypto.randomBytes(4000)))
    const before = files()

    const done = await remove(scanId, [entryOf(folders, 'C:\\Chosen\\backup')])
    assert.deepEqual(done.removedPaths, [])
    assert.deepEqual(done.failed, [{ path: 'C:\\Chosen\\backup', message: 'the directory contents changed after scanning', reason: 'itemChanged' }])
    assert.deepEqual(files(), before)
  })

  test('copies overwritten or replaced with their time restored are refused', { timeout: 120_000 }, async () => {
    const [a, b, c, d] = [crypto.randomBytes(1500), crypto.randomBytes(1600), crypto.randomBytes(1700), crypto.randomBytes(1800)]
    for (const [name, bytes] of [['a', a], ['b', b], ['c', c], ['d', d]]) {
      write(`C:\\Swap\\${name}-kept.bin`, bytes)
      write(`C:\\Swap\\${name}-target.bin`, bytes)
    }
    const { scanId, groups } = await scan('C:\\Swap')
    const group = (name) => groupOf(groups, [`C:\\Swap\\${name}-kept.bin`, `C:\\Swap\\${name}-target.bin`])
    const target = (name) => entryOf(group(name), `C:\\Swap\\${name}-target.bin`)

    // a: the selected copy gets other bytes of the same size; b: the kept copy is replaced by
    // another file of the same size; c is left alone; d: the kept copy is deleted.
    await behindOurBack('C:\\Swap\\a-target.bin', overwrite(crypto.randomBytes(1500)))
    await behindOurBack('C:\\Swap\\b-kept.bin', replace(crypto.randomBytes(1600)))
    fs.rmSync(hostPath('C:\\Swap\\d-kept.bin'))
    const before = files()

    const done = await remove(scanId, [target('a'), target('b'), target('c'), target('d')])
    assert.deepEqual(done.removedPaths, ['C:\\Swap\\c-target.bin'])
    assert.deepEqual(
      [...done.failed].sort((x, y) => x.path.localeCompare(y.path)),
      [
        { path: 'C:\\Swap\\a-target.bin', message: 'the file changed after scanning', reason: 'itemChanged' },
        { path: 'C:\\Swap\\b-target.bin', message: KEPT_CHANGED, reason: 'keptCopyChanged' },
        { path: 'C:\\Swap\\d-target.bin', message: NO_COPY, reason: 'noCopyRemains' },
      ],
    )
    const expected = new Map(before)
    assert.ok(expected.delete(relative('C:\\Swap\\c-target.bin')))
    assert.deepEqual(files(), expected)
  })

  test('a copy whose other name went after the scan is neither trusted nor deleted', { timeout: 120_000 }, async () => {
    // keep.bin and sel.bin alike, each also named in a folder outside the scan; after the scan the
    // other name goes and the copy is overwritten in place, the same size and its time put back.
    const [k, s] = [crypto.randomBytes(2200), crypto.randomBytes(2300)]
    for (const [name, bytes] of [['k', k], ['s', s]]) {
      write(`C:\\Linked\\${name}-keep.bin`, bytes)
      write(`C:\\Linked\\${name}-sel.bin`, bytes)
    }
    const elsewhere = hostPath('C:\\Elsewhere')
    fs.mkdirSync(elsewhere, { recursive: true })
    fs.linkSync(hostPath('C:\\Linked\\k-keep.bin'), path.join(elsewhere, 'k-keep.bin'))
    fs.linkSync(hostPath('C:\\Linked\\s-sel.bin'), path.join(elsewhere, 's-sel.bin'))
    const { scanId, groups } = await scan('C:\\Linked')
    const group = (name) => groupOf(groups, [`C:\\Linked\\${name}-keep.bin`, `C:\\Linked\\${name}-sel.bin`])
    const selected = (name) => entryOf(group(name), `C:\\Linked\\${name}-sel.bin`)

    // k: the kept copy loses its other name and gets other bytes; s: so does the selected copy.
    await behindOurBack('C:\\Linked\\k-keep.bin', (host) => {
      fs.rmSync(path.join(elsewhere, 'k-keep.bin'))
      overwrite(crypto.randomBytes(2200))(host)
    })
    await behindOurBack('C:\\Linked\\s-sel.bin', (host) => {
      fs.rmSync(path.join(elsewhere, 's-sel.bin'))
      overwrite(crypto.randomBytes(2300))(host)
    })
    const before = files()

    const done = await remove(scanId, [selected('k'), selected('s')])
    assert.deepEqual(done.removedPaths, [])
    assert.deepEqual(
      [...done.failed].sort((x, y) => x.path.localeCompare(y.path)),
      [
        { path: 'C:\\Linked\\k-sel.bin', message: KEPT_CHANGED, reason: 'keptCopyChanged' },
        { path: 'C:\\Linked\\s-sel.bin', message: 'the file changed after scanning', reason: 'itemChanged' },
      ],
    )
    assert.deepEqual(files(), before)
    assert.ok(fs.readFileSync(hostPath('C:\\Linked\\k-sel.bin')).equals(k), 'the original content is still there')
  })

  test('a third copy outside two identical folders is shown beside the copy inside each of them', { timeout: 120_000 }, async () => {
    const [p, q] = [crypto.randomBytes(2500), crypto.randomBytes(3500)]
    for (const folder of ['C:\\Third\\docs', 'C:\\Third\\backup']) {
      write(`${folder}\\p.txt`, p)
      write(`${folder}\\sub\\q.txt`, q)
    }
    write('C:\\Third\\loose\\p copy.txt', p)
    const { scanId, groups, duplicateFileCount } = await scan('C:\\Third')
    assert.equal(groups.length, 2, JSON.stringify(groups.map((group) => group.entries.map((entry) => entry.path))))
    groupOf(groups, ['C:\\Third\\backup', 'C:\\Third\\docs'])
    // A reference inside each folder: the screen shows the one inside the folder its group keeps.
    const third = groupOf(groups, ['C:\\Third\\backup\\p.txt', 'C:\\Third\\docs\\p.txt', 'C:\\Third\\loose\\p copy.txt'])
    assert.equal(third.kind, 'file')
    assert.equal(duplicateFileCount, 5, 'four files in the folders and the third copy, each once')

    // The copy outside can go: the content stays in the folders.
    const before = files()
    const done = await remove(scanId, [entryOf(third, 'C:\\Third\\loose\\p copy.txt')])
    assert.deepEqual(done.removedPaths, ['C:\\Third\\loose\\p copy.txt'])
    assert.deepEqual(done.failed, [])
    const expected = new Map(before)
    assert.ok(expected.delete(relative('C:\\Third\\loose\\p copy.txt')))
    assert.deepEqual(files(), expected)
  })
})
