// A deletion whose staging folder is swapped under it, through the loopback host of the real
// executable: while the first removal inside the staging folder is slowed down, the folder is renamed
// away and a link to another folder of the user's is put at its name. The deletion goes on through the
// handles it holds: nothing outside the chosen items changes, and nothing it counts removed is left
// on disk.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { callCommand, createSandbox, driveDigests, startApp, until } from './harness.mjs'

const SLOW_REMOVAL_MS = 3000

describe('a staging folder swapped for a link during the deletion', () => {
  let sandbox, app, drive

  const slowFirstRemoval = (windowsFolder) => ({
    operation: 'delete_file',
    path: windowsFolder,
    subtree: true,
    code: 0,
    delayMs: SLOW_REMOVAL_MS,
    times: 1,
  })

  before(async () => {
    sandbox = createSandbox({ faults: [slowFirstRemoval('C:\\Data\\x'), slowFirstRemoval('C:\\Data\\d')] })
    drive = path.join(sandbox.root, 'drives', 'C')
    app = await startApp(sandbox)
  })

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  const host = (...names) => path.join(drive, 'Data', ...names)

  function writeTree(root, folders, files, content) {
    for (let f = 0; f < folders; ++f) {
      const folder = path.join(root, `s${String(f).padStart(2, '0')}`)
      fs.mkdirSync(folder, { recursive: true })
      for (let i = 0; i < files; ++i) fs.writeFileSync(path.join(folder, `f${i}.bin`), `${content} ${f}/${i}`)
    }
  }

  function countFiles(folder) {
    if (!fs.existsSync(folder)) return 0
    return fs.readdirSync(folder, { recursive: true, withFileTypes: true }).filter((entry) => entry.isFile()).length
  }

  /** Once the item sits in its staging folder in `folder`, renames that folder to `stash` and puts a link to `victim` at its name. */
  async function swapStaging(folder, stash, victim) {
    let staging
    await until(() => {
      staging = fs.readdirSync(folder).find((name) => name.startsWith('.quillfern-delete-') && fs.existsSync(path.join(folder, name, 'target')))
      return staging !== undefined
    }, 'the item in its staging folder')
    fs.renameSync(path.join(folder, staging), stash)
    fs.symlinkSync(victim, path.join(folder, staging))
    return path.join(folder, staging)
  }

  /** Every file of the drive but the chosen ones, as before the deletion. */
  function assertOnlyChosenWent(before, chosen) {
    const expected = new Map([...before].filter(([name]) => !chosen.some((item) => name === item || name.startsWith(item + path.sep))))
    assert.deepEqual(driveDigests(drive), expected)
  }

  test('an analysed folder goes from its stash, and the folder behind the link stays whole', { timeout: 120_000 }, async () => {
    writeTree(host('x', 'T'), 4, 25, 'chosen')
    writeTree(host('victim', 'target'), 4, 25, 'the user’s')
    const analysis = await callCommand(app, 'analyze_path', { path: 'C:\\Data\\x', refresh: true })
    assert.equal(analysis.status, 200, JSON.stringify(analysis.body))
    const entry = analysis.body.entries.find((each) => each.name === 'T')
    assert.ok(entry, JSON.stringify(analysis.body.entries))
    const before = driveDigests(drive)

    const answer = callCommand(app, 'delete_analysis_entry_permanently', { scanId: analysis.body.scanId, selectedPath: entry.path })
    const link = await swapStaging(host('x'), host('stash'), host('victim'))
    const deleted = await answer
    assert.equal(deleted.status, 200, JSON.stringify(deleted.body))
    assert.equal(countFiles(host('stash')), 0, 'nothing counted removed is left in the stash')
    fs.unlinkSync(link)
    assertOnlyChosenWent(before, [path.join('Data', 'x', 'T')])
    assert.equal(countFiles(host('victim')), 100)
  })

  test('a duplicate copy goes from its stash, and the file behind the link stays', { timeout: 120_000 }, async () => {
    const copy = crypto.randomBytes(32 * 1024)
    fs.mkdirSync(host('d'), { recursive: true })
    fs.writeFileSync(host('d', 'a.bin'), copy)
    fs.writeFileSync(host('d', 'b.bin'), copy)
    fs.mkdirSync(host('victim2'), { recursive: true })
    fs.writeFileSync(host('victim2', 'target'), 'the user’s only copy')
    const scan = await callCommand(app, 'find_duplicate_files', { roots: ['C:\\Data\\d'], minimumBytes: 1 })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const entry = scan.body.groups[0]?.entries.find((each) => each.path === 'C:\\Data\\d\\b.bin')
    assert.ok(entry, JSON.stringify(scan.body.groups))
    const before = driveDigests(drive)

    const answer = callCommand(app, 'delete_duplicate_files_permanently', {
      scanId: scan.body.scanId,
      candidates: [{ path: entry.path, expectedBytes: entry.bytes, expectedModifiedAtMs: entry.modifiedAtMs }],
    })
    const link = await swapStaging(host('d'), host('stash2'), host('victim2'))
    const deleted = await answer
    assert.equal(deleted.status, 200, JSON.stringify(deleted.body))
    assert.deepEqual(deleted.body.failed, [], JSON.stringify(deleted.body))
    assert.deepEqual(deleted.body.removedPaths, ['C:\\Data\\d\\b.bin'])
    assert.equal(countFiles(host('stash2')), 0, 'the copy counted removed is not left in the stash')
    fs.unlinkSync(link)
    assertOnlyChosenWent(before, [path.join('Data', 'd', 'b.bin')])
    assert.equal(fs.readFileSync(host('victim2', 'target'), 'utf8'), 'the user’s only copy')
  })
})
