// Large files through the loopback host of the real executable: listing, deleting a selection
// and the history record that the deletion leaves.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { createSandbox, startApp } from './harness.mjs'

const floor = 52_428_800

describe('large files', () => {
  let sandbox, app, drive

  before(async () => {
    sandbox = createSandbox()
    drive = path.join(sandbox.root, 'drives', 'C')
    app = await startApp(sandbox)
  })

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  async function command(name, args) {
    const answer = await app.post(`ipc/${name}`, JSON.stringify(args))
    assert.equal(answer.status, 200, `${name}: ${answer.text}`)
    return JSON.parse(answer.text)
  }

  test('find, delete, and the deletion is in the history', { timeout: 90_000 }, async () => {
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
})
