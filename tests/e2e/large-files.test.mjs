// Large files through the loopback host of the real executable: listing, deleting a selection
// and the history record that the deletion leaves.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { appSuite } from './harness.mjs'

const floor = 52_428_800

describe('large files', () => {
  const suite = appSuite()

  async function command(name, args) {
    const answer = await suite.app.post(`ipc/${name}`, JSON.stringify(args))
    assert.equal(answer.status, 200, `${name}: ${answer.text}`)
    return JSON.parse(answer.text)
  }

  test('find, delete, and the deletion is in the history', { timeout: 90_000 }, async () => {
    const { drive } = suite
    const folder = path.join(drive, 'media')
    fs.mkdirSync(folder)
    fs.writeFileSync(path.join(folder, 'movie.mkv'), Buffer.alloc(floor + 4096, 1))
    fs.writeFileSync(path.join(folder, 'keep.iso'), Buffer.alloc(floor, 1))
    fs.writeFileSync(path.join(folder, 'small.txt'), 'small')

    const listing = await command('find_large_files', { path: 'C:\\media', minimumBytes: 0, refresh: true })
    assert.equal(listing.minimumBytes, floor)
    assert.deepEqual(listing.entries.map((e) => e.path), ['C:\\media\\movie.mkv', 'C:\\media\\keep.iso'])

    const deleted = await command('delete_files_permanently', { scanId: listing.scanId, selectedPaths: ['C:\\media\\movie.mkv'] })
    assert.deepEqual(deleted.removedPaths, ['C:\\media\\movie.mkv'])
    assert.deepEqual(deleted.failed, [])
    assert.equal(fs.existsSync(path.join(folder, 'movie.mkv')), false)
    assert.equal(fs.existsSync(path.join(folder, 'keep.iso')), true)

    const history = await command('list_history', {})
    assert.equal(history.length, 1)
    assert.match(history[0].operationId, /^large-file-cleanup-\d+-\d+$/)
    assert.equal(history[0].category, 'largeFileCleanup')
  })

  test('a file overwritten with its time restored is refused; two names of one file count once', { timeout: 90_000 }, async () => {
    const { drive } = suite
    const folder = path.join(drive, 'tampered')
    fs.mkdirSync(folder)
    // Whole seconds, so that putting a time back is exact to the millisecond the scan recorded.
    const scannedTime = new Date(1_700_000_000_000)
    for (const name of ['edited.bin', 'film.mkv']) {
      fs.writeFileSync(path.join(folder, name), Buffer.alloc(floor, 2))
      fs.utimesSync(path.join(folder, name), scannedTime, scannedTime)
    }
    fs.linkSync(path.join(folder, 'film.mkv'), path.join(folder, 'film link.mkv'))

    const listing = await command('find_large_files', { path: 'C:\\tampered', minimumBytes: 0, refresh: true })
    assert.deepEqual(listing.entries.map((e) => e.path).sort(), ['C:\\tampered\\edited.bin', 'C:\\tampered\\film link.mkv', 'C:\\tampered\\film.mkv'])
    const size = listing.entries[0].bytes
    assert.equal(listing.totalBytes, 2 * size, 'the two names of the film count once')

    // Other bytes at the start, the same size, the time put back.
    await new Promise((resolve) => setTimeout(resolve, 20))
    const handle = fs.openSync(path.join(folder, 'edited.bin'), 'r+')
    fs.writeSync(handle, Buffer.from('other content'), 0, 13, 0)
    fs.closeSync(handle)
    fs.utimesSync(path.join(folder, 'edited.bin'), scannedTime, scannedTime)

    const refused = await command('delete_files_permanently', { scanId: listing.scanId, selectedPaths: ['C:\\tampered\\edited.bin'] })
    assert.deepEqual(refused.removedPaths, [])
    assert.deepEqual(refused.failed, [{ path: 'C:\\tampered\\edited.bin', message: 'the file changed after scanning', reason: 'itemChanged' }])
    assert.equal(fs.readFileSync(path.join(folder, 'edited.bin')).subarray(0, 13).toString(), 'other content')

    const one = await command('delete_files_permanently', { scanId: listing.scanId, selectedPaths: ['C:\\tampered\\film link.mkv'] })
    assert.deepEqual(one.removedPaths, ['C:\\tampered\\film link.mkv'])
    assert.equal(one.releasedBytes, 0, 'the film is still there under its other name')
    assert.equal(fs.statSync(path.join(folder, 'film.mkv')).size, floor)

    // The remaining name, listed again: now its last name goes and frees the file.
    const again = await command('find_large_files', { path: 'C:\\tampered', minimumBytes: 0, refresh: true })
    const last = await command('delete_files_permanently', { scanId: again.scanId, selectedPaths: ['C:\\tampered\\film.mkv'] })
    assert.deepEqual(last.removedPaths, ['C:\\tampered\\film.mkv'])
    assert.equal(last.releasedBytes, size)
    assert.deepEqual(fs.readdirSync(folder), ['edited.bin'])
  })

  test('a file whose other name went outside the application is refused, overwritten in place or not', { timeout: 90_000 }, async () => {
    const { drive } = suite
    const folder = path.join(drive, 'relinked')
    fs.mkdirSync(folder)
    const scannedTime = new Date(1_700_000_000_000)
    for (const name of ['edited.mkv', 'kept.mkv']) {
      fs.writeFileSync(path.join(folder, name), Buffer.alloc(floor, 4))
      fs.utimesSync(path.join(folder, name), scannedTime, scannedTime)
      fs.linkSync(path.join(folder, name), path.join(drive, `other name of ${name}`))
    }

    const listing = await command('find_large_files', { path: 'C:\\relinked', minimumBytes: 0, refresh: true })
    assert.deepEqual(listing.entries.map((e) => e.path).sort(), ['C:\\relinked\\edited.mkv', 'C:\\relinked\\kept.mkv'])

    // Both lose their other name; edited.mkv also gets other bytes, the same size, its time put back.
    await new Promise((resolve) => setTimeout(resolve, 20))
    for (const name of ['edited.mkv', 'kept.mkv']) fs.rmSync(path.join(drive, `other name of ${name}`))
    const handle = fs.openSync(path.join(folder, 'edited.mkv'), 'r+')
    fs.writeSync(handle, Buffer.from('other content'), 0, 13, 0)
    fs.closeSync(handle)
    fs.utimesSync(path.join(folder, 'edited.mkv'), scannedTime, scannedTime)

    const refused = await command('delete_files_permanently', {
      scanId: listing.scanId,
      selectedPaths: ['C:\\relinked\\edited.mkv', 'C:\\relinked\\kept.mkv'],
    })
    assert.deepEqual(refused.removedPaths, [])
    assert.deepEqual(refused.failed, [
      { path: 'C:\\relinked\\edited.mkv', message: 'the file changed after scanning', reason: 'itemChanged' },
      { path: 'C:\\relinked\\kept.mkv', message: 'the file changed after scanning', reason: 'itemChanged' },
    ])
    assert.equal(fs.readFileSync(path.join(folder, 'edited.mkv')).subarray(0, 13).toString(), 'other content')
    assert.deepEqual(fs.readdirSync(folder).sort(), ['edited.mkv', 'kept.mkv'])

    // Listed again, both go.
    const again = await command('find_large_files', { path: 'C:\\relinked', minimumBytes: 0, refresh: true })
    const gone = await command('delete_files_permanently', {
      scanId: again.scanId,
      selectedPaths: ['C:\\relinked\\edited.mkv', 'C:\\relinked\\kept.mkv'],
    })
    assert.deepEqual(gone.failed, [])
    assert.deepEqual(fs.readdirSync(folder), [])
  })

  test('the analysis counts a file of two names once; its name left goes from the same listing', { timeout: 90_000 }, async () => {
    const { drive } = suite
    const folder = path.join(drive, 'Videos')
    fs.mkdirSync(folder)
    fs.writeFileSync(path.join(folder, 'concert.mkv'), Buffer.alloc(floor, 3))
    fs.linkSync(path.join(folder, 'concert.mkv'), path.join(folder, 'concert link.mkv'))
    fs.writeFileSync(path.join(folder, 'notes.txt'), 'notes')
    const allocated = (name) => fs.statSync(path.join(folder, name)).blocks * 512

    const analysis = await command('analyze_path', { path: 'C:\\Videos', refresh: true })
    assert.equal(analysis.totalBytes, allocated('concert.mkv') + allocated('notes.txt'))
    const home = await command('analyze_path', { path: 'C:\\', refresh: true })
    const row = home.entries.find((entry) => entry.name === 'Videos')
    assert.equal(row.bytes, analysis.totalBytes)
    assert.equal(row.fileCount, 2)

    const listing = await command('find_large_files', { path: 'C:\\Videos', minimumBytes: 0, refresh: true })
    assert.deepEqual(listing.entries.map((e) => e.path).sort(), ['C:\\Videos\\concert link.mkv', 'C:\\Videos\\concert.mkv'])
    const one = await command('delete_files_permanently', { scanId: listing.scanId, selectedPaths: ['C:\\Videos\\concert link.mkv'] })
    assert.deepEqual(one.removedPaths, ['C:\\Videos\\concert link.mkv'])
    assert.equal(one.releasedBytes, 0)
    const left = await command('delete_files_permanently', { scanId: listing.scanId, selectedPaths: ['C:\\Videos\\concert.mkv'] })
    assert.deepEqual(left.failed, [])
    assert.deepEqual(left.removedPaths, ['C:\\Videos\\concert.mkv'])
    assert.equal(left.releasedBytes, listing.entries[0].bytes)
    assert.deepEqual(fs.readdirSync(folder), ['notes.txt'])
  })
})
