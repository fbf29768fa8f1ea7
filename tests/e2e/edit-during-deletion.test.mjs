// A file another program writes while Quillfern deletes it, through the loopback host of the real
// executable: the machine slows the move of the file into its staging folder down, the test writes
// new bytes of the same size meanwhile, and the deletion must refuse the file and leave the new
// contents at its own name, for duplicates and for large files alike.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { callCommand, createSandbox, startApp, until } from './harness.mjs'

const MOVIE_BYTES = 52_428_800 + 8 * 1024 * 1024  // above the large-file floor
const SLOW_MOVE_MS = 3000
// Whole seconds in the past, so that the write during the deletion gives the file another time.
const SCANNED_TIME = new Date(1_700_000_000_000)

describe('a file edited while it is being deleted', () => {
  let sandbox, app, folder

  const slowMove = (windowsPath) => ({ operation: 'move_file', path: windowsPath, code: 0, delayMs: SLOW_MOVE_MS, times: 1 })

  before(async () => {
    sandbox = createSandbox({
      faults: [
        slowMove('C:\\d\\b.bin'),
        slowMove('C:\\d\\movie.mkv'),
        // The removal of a staged copy, and the second open below a folder (the staged film read
        // through its staging folder), are slowed long enough to swap the folder meanwhile.
        { operation: 'delete_file', path: 'C:\\e\\x', subtree: true, code: 0, delayMs: SLOW_MOVE_MS, times: 1 },
        { operation: 'create_file_at', path: 'C:\\e\\y', subtree: true, code: 0, delayMs: SLOW_MOVE_MS, afterCalls: 1, times: 1 },
      ],
    })
    folder = path.join(sandbox.root, 'drives', 'C', 'd')
    fs.mkdirSync(folder)
    // Written before the application starts: seconds of writing between two requests would leave
    // the loopback connection idle long enough to be closed under load.
    write('movie.mkv', Buffer.alloc(MOVIE_BYTES, 1))
    fs.mkdirSync(path.join(sandbox.root, 'drives', 'C', 'e', 'y'), { recursive: true })
    fs.writeFileSync(path.join(sandbox.root, 'drives', 'C', 'e', 'y', 'film.mkv'), Buffer.alloc(MOVIE_BYTES, 3))
    app = await startApp(sandbox)
  })

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  function write(name, bytes) {
    fs.writeFileSync(path.join(folder, name), bytes)
    fs.utimesSync(path.join(folder, name), SCANNED_TIME, SCANNED_TIME)
  }

  const stagingNames = () => fs.readdirSync(folder).filter((name) => name.startsWith('.quillfern-delete-'))

  /** Starts `deletion`, writes `bytes` over `name` once the file is on its way into staging, and returns the answer. */
  async function editWhileDeleting(name, bytes, deletion) {
    const answer = deletion()
    await until(() => stagingNames().length > 0, 'the staging folder of the deletion')
    fs.writeFileSync(path.join(folder, name), bytes)
    return answer
  }

  async function historyOf(category) {
    const history = await callCommand(app, 'list_history', {})
    assert.equal(history.status, 200)
    const record = history.body.find((entry) => entry.category === category)
    assert.ok(record, `a ${category} record in ${JSON.stringify(history.body)}`)
    return record
  }

  test('a duplicate overwritten during its deletion is refused and keeps its new bytes', { timeout: 90_000 }, async () => {
    const scanned = crypto.randomBytes(64 * 1024)
    write('a.bin', scanned)
    write('b.bin', scanned)
    const scan = await callCommand(app, 'find_duplicate_files', { roots: ['C:\\d'], minimumBytes: 1 })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const group = scan.body.groups.find((each) => each.entries.some((entry) => entry.path === 'C:\\d\\b.bin'))
    assert.ok(group, JSON.stringify(scan.body.groups))
    const entry = group.entries.find((each) => each.path === 'C:\\d\\b.bin')

    const edited = crypto.randomBytes(scanned.length)
    const answer = await editWhileDeleting('b.bin', edited, () =>
      callCommand(app, 'delete_duplicate_files_permanently', {
        scanId: scan.body.scanId,
        candidates: [{ path: entry.path, expectedBytes: entry.bytes, expectedModifiedAtMs: entry.modifiedAtMs }],
      }),
    )
    assert.equal(answer.status, 200, JSON.stringify(answer.body))
    assert.deepEqual(answer.body.removedPaths, [], JSON.stringify(answer.body))
    assert.deepEqual(answer.body.failed, [{ path: 'C:\\d\\b.bin', message: 'the file changed after scanning', reason: 'itemChanged' }])
    assert.ok(fs.readFileSync(path.join(folder, 'b.bin')).equals(edited), 'the new bytes are at the file’s own name')
    assert.ok(fs.readFileSync(path.join(folder, 'a.bin')).equals(scanned))
    assert.deepEqual(stagingNames(), [])

    const record = await historyOf('duplicateFileCleanup')
    assert.notEqual(record.outcome, 'completed')
    assert.equal(record.affectedItemCount, 0)
    assert.equal(record.failedItemCount, 1)
  })

  test('a large file overwritten during its deletion is refused and keeps its new bytes', { timeout: 90_000 }, async () => {
    const listing = await callCommand(app, 'find_large_files', { path: 'C:\\d', minimumBytes: 0, refresh: true })
    assert.equal(listing.status, 200, JSON.stringify(listing.body))
    assert.deepEqual(listing.body.entries.map((e) => e.path), ['C:\\d\\movie.mkv'])

    const edited = Buffer.alloc(MOVIE_BYTES, 2)
    const answer = await editWhileDeleting('movie.mkv', edited, () =>
      callCommand(app, 'delete_files_permanently', { scanId: listing.body.scanId, selectedPaths: ['C:\\d\\movie.mkv'] }),
    )
    assert.equal(answer.status, 200, JSON.stringify(answer.body))
    assert.deepEqual(answer.body.removedPaths, [], JSON.stringify(answer.body))
    assert.deepEqual(answer.body.failed, [{ path: 'C:\\d\\movie.mkv', message: 'the file changed after scanning', reason: 'itemChanged' }])
    assert.ok(fs.readFileSync(path.join(folder, 'movie.mkv')).equals(edited), 'the new bytes are at the file’s own name')
    assert.deepEqual(stagingNames(), [])

    const record = await historyOf('largeFileCleanup')
    assert.notEqual(record.outcome, 'completed')
    assert.equal(record.affectedItemCount, 0)
    assert.equal(record.failedItemCount, 1)
  })

  // The folder holding the item is moved away while the item is staged, and a look-alike takes its
  // path: the staged item is deleted through the handles the deletion holds, in the moved folder,
  // never left under a staging name; the look-alike is never touched.
  async function swapWhileStaged(host, deletion) {
    const answer = deletion()
    const staged = () =>
      fs.existsSync(host) && fs.readdirSync(host).some((name) => name.startsWith('.quillfern-delete-') && fs.existsSync(path.join(host, name, 'target')))
    await until(staged, 'the item in its staging folder')
    fs.renameSync(host, `${host}.away`)
    fs.mkdirSync(host)
    fs.writeFileSync(path.join(host, 'look-alike.txt'), 'look-alike')
    return answer
  }

  test('a copy whose folder is swapped while it is staged is deleted through its staging folder', { timeout: 90_000 }, async () => {
    const x = path.join(sandbox.root, 'drives', 'C', 'e', 'x')
    const scanned = crypto.randomBytes(32 * 1024)
    fs.mkdirSync(x, { recursive: true })
    fs.writeFileSync(path.join(x, 'a.bin'), scanned)
    fs.writeFileSync(path.join(x, 'b.bin'), scanned)
    const scan = await callCommand(app, 'find_duplicate_files', { roots: ['C:\\e\\x'], minimumBytes: 1 })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const entry = scan.body.groups[0].entries.find((each) => each.path === 'C:\\e\\x\\b.bin')
    assert.ok(entry, JSON.stringify(scan.body.groups))

    const answer = await swapWhileStaged(x, () =>
      callCommand(app, 'delete_duplicate_files_permanently', {
        scanId: scan.body.scanId,
        candidates: [{ path: entry.path, expectedBytes: entry.bytes, expectedModifiedAtMs: entry.modifiedAtMs }],
      }),
    )
    assert.equal(answer.status, 200, JSON.stringify(answer.body))
    assert.deepEqual(answer.body.failed, [], JSON.stringify(answer.body))
    assert.deepEqual(answer.body.removedPaths, ['C:\\e\\x\\b.bin'])
    assert.equal(answer.body.releasedBytes, scanned.length)
    assert.deepEqual(fs.readdirSync(`${x}.away`), ['a.bin'], 'the copy is gone from its own folder and no staging folder is left')
    assert.ok(fs.readFileSync(path.join(`${x}.away`, 'a.bin')).equals(scanned))
    assert.deepEqual(fs.readdirSync(x), ['look-alike.txt'])
  })

  test('a large file whose folder is swapped while it is staged is deleted through its staging folder', { timeout: 90_000 }, async () => {
    const y = path.join(sandbox.root, 'drives', 'C', 'e', 'y')
    const listing = await callCommand(app, 'find_large_files', { path: 'C:\\e\\y', minimumBytes: 0, refresh: true })
    assert.equal(listing.status, 200, JSON.stringify(listing.body))
    assert.deepEqual(listing.body.entries.map((e) => e.path), ['C:\\e\\y\\film.mkv'])

    const answer = await swapWhileStaged(y, () =>
      callCommand(app, 'delete_files_permanently', { scanId: listing.body.scanId, selectedPaths: ['C:\\e\\y\\film.mkv'] }),
    )
    assert.equal(answer.status, 200, JSON.stringify(answer.body))
    assert.deepEqual(answer.body.failed, [], JSON.stringify(answer.body))
    assert.deepEqual(answer.body.removedPaths, ['C:\\e\\y\\film.mkv'])
    assert.deepEqual(fs.readdirSync(`${y}.away`), [], 'the film is gone and no staging folder is left')
    assert.deepEqual(fs.readdirSync(y), ['look-alike.txt'])
  })
})
