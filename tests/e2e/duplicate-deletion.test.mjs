// Deleting chosen duplicate copies through the loopback host of the real executable: a corpus
// with a group of files and a group of identical folders is scanned, a refused request deletes
// nothing, chosen copies (files and a whole folder) go from the disk and nothing else does, the
// result and the history show it.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { callCommand, createSandbox, startApp, driveDigests } from './harness.mjs'

describe('duplicate deletion', () => {
  let sandbox, app, drive

  const hostPath = (windowsPath) => path.join(drive, ...windowsPath.slice(3).split('\\'))

  function write(windowsPath, bytes) {
    fs.mkdirSync(path.dirname(hostPath(windowsPath)), { recursive: true })
    fs.writeFileSync(hostPath(windowsPath), bytes)
  }

  const files = () => driveDigests(drive)

  before(async () => {
    sandbox = createSandbox()
    drive = path.join(sandbox.root, 'drives', 'C')
    const photo = crypto.randomBytes(7000)
    for (const copy of ['C:\\Dups\\a\\photo.jpg', 'C:\\Dups\\b\\photo.jpg', 'C:\\Dups\\c\\photo copy.jpg']) write(copy, photo)
    const clip = crypto.randomBytes(5000)
    for (const copy of ['C:\\Dups\\a\\clip.mp4', 'C:\\Dups\\b\\clip.mp4']) write(copy, clip)
    // Two identical folders; each folder around them has a file of its own.
    const [p1, p2] = [crypto.randomBytes(3000), crypto.randomBytes(4000)]
    for (const album of ['C:\\Dups\\Albums\\2024', 'C:\\Dups\\Old\\2024']) {
      write(`${album}\\p1.jpg`, p1)
      write(`${album}\\sub\\p2.jpg`, p2)
    }
    for (const own of ['a', 'b', 'c', 'Albums', 'Old']) write(`C:\\Dups\\${own}\\own.txt`, crypto.randomBytes(100 + own.length))
    app = await startApp(sandbox)
  })

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  test('deletes exactly the chosen copies and records them', { timeout: 120_000 }, async () => {
    const scan = await callCommand(app, 'find_duplicate_files', { roots: ['C:\\Dups'], minimumBytes: 1 })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const { scanId, groups } = scan.body
    const byPaths = (paths) => groups.find((group) => group.entries.map((entry) => entry.path).join('|') === paths.join('|'))
    const photos = byPaths(['C:\\Dups\\a\\photo.jpg', 'C:\\Dups\\b\\photo.jpg', 'C:\\Dups\\c\\photo copy.jpg'])
    const albums = byPaths(['C:\\Dups\\Albums\\2024', 'C:\\Dups\\Old\\2024'])
    assert.ok(photos && albums, JSON.stringify(groups.map((group) => group.entries.map((entry) => entry.path))))
    assert.equal(albums.kind, 'directory')
    assert.equal(groups.length, 3)
    const candidate = (entry) => ({ path: entry.path, expectedBytes: entry.bytes, expectedModifiedAtMs: entry.modifiedAtMs })
    const before = files()

    // A size other than the one shown refuses the whole request.
    const refused = await callCommand(app, 'delete_duplicate_files_permanently', {
      scanId,
      candidates: [candidate(photos.entries[1]), { ...candidate(photos.entries[2]), expectedBytes: 1 }],
    })
    assert.notEqual(refused.status, 200)
    assert.equal(refused.body.code, 'operationFailed')
    assert.deepEqual(files(), before)

    const chosen = [photos.entries[1], photos.entries[2], albums.entries[1]]
    const deleted = await callCommand(app, 'delete_duplicate_files_permanently', { scanId, candidates: chosen.map(candidate) })
    assert.equal(deleted.status, 200, JSON.stringify(deleted.body))
    assert.deepEqual([...deleted.body.removedPaths].sort(), chosen.map((entry) => entry.path).sort())
    assert.deepEqual(deleted.body.failed, [])
    assert.ok(deleted.body.releasedBytes > 0)

    const expected = new Map(before)
    for (const gone of ['Dups/b/photo.jpg', 'Dups/c/photo copy.jpg', 'Dups/Old/2024/p1.jpg', 'Dups/Old/2024/sub/p2.jpg']) {
      assert.ok(expected.delete(gone.split('/').join(path.sep)), gone)
    }
    assert.deepEqual(files(), expected)
    assert.equal(fs.existsSync(hostPath('C:\\Dups\\Old\\2024')), false)

    // Both groups are spent; the clip pair is left.
    const page = await callCommand(app, 'get_duplicate_file_groups', { scanId, offset: 0, limit: 40 })
    assert.equal(page.status, 200, JSON.stringify(page.body))
    assert.equal(page.body.totalCount, 1)
    assert.deepEqual(page.body.groups[0].entries.map((entry) => entry.path), ['C:\\Dups\\a\\clip.mp4', 'C:\\Dups\\b\\clip.mp4'])

    const history = await callCommand(app, 'list_history', {})
    assert.equal(history.status, 200)
    assert.equal(history.body.length, 1)
    assert.match(history.body[0].operationId, /^duplicate-file-cleanup-\d+-\d+$/)
    assert.equal(history.body[0].category, 'duplicateFileCleanup')
  })
})
