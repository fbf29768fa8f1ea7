// Deleting analysis entries through the loopback host of the real executable: exactly the item the
// user chose is deleted, or nothing is.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { appSuite } from './harness.mjs'

describe('deleting an analysis entry', () => {
  const suite = appSuite()

  async function command(name, args) {
    const answer = await suite.app.post(`ipc/${name}`, JSON.stringify(args))
    return { status: answer.status, body: answer.status === 200 ? JSON.parse(answer.text) : answer.text }
  }

  async function analyse(folder) {
    const answer = await command('analyze_path', { path: folder, refresh: true })
    assert.equal(answer.status, 200, JSON.stringify(answer.body))
    return answer.body
  }

  /** Writes a small tree (or a file) on the host side, where trailing dots and spaces are kept. */
  function fill(host, isFolder, content) {
    if (!isFolder) return fs.writeFileSync(host, content)
    fs.mkdirSync(path.join(host, 'deep'), { recursive: true })
    fs.writeFileSync(path.join(host, 'a.txt'), content)
    fs.writeFileSync(path.join(host, 'deep', 'b.txt'), content + content)
  }

  function snapshot(host) {
    const stat = fs.statSync(host)
    if (!stat.isDirectory()) return fs.readFileSync(host, 'latin1')
    return Object.fromEntries(
      fs.readdirSync(host, { recursive: true }).map((name) => {
        const full = path.join(host, name)
        return [name, fs.statSync(full).isDirectory() ? '<dir>' : fs.readFileSync(full, 'latin1')]
      }),
    )
  }

  test('a trailing dot or space deletes that item and never its namesake', { timeout: 90_000 }, async () => {
    const { drive } = suite
    const cases = [
      { selected: 'victim.', namesake: 'victim', folder: false },
      { selected: 'sp ', namesake: 'sp', folder: false },
      { selected: 'both. ', namesake: 'both', folder: false },
      { selected: 'photos.', namesake: 'photos', folder: true },
      { selected: 'album ', namesake: 'album', folder: true },
      { selected: 'mixed .', namesake: 'mixed', folder: true },
    ]
    const hostFolder = path.join(drive, 'alias')
    fs.mkdirSync(hostFolder)
    for (const c of cases) {
      fill(path.join(hostFolder, c.namesake), c.folder, `keep ${c.namesake}`)
      fill(path.join(hostFolder, c.selected), c.folder, 'gone')
    }
    const before = Object.fromEntries(cases.map((c) => [c.namesake, snapshot(path.join(hostFolder, c.namesake))]))

    for (const c of cases) {
      const analysis = await analyse('C:\\alias')
      const entry = analysis.entries.find((e) => e.name === c.selected)
      assert.ok(entry, `${JSON.stringify(c.selected)} is listed`)
      const deleted = await command('delete_analysis_entry_permanently', { scanId: analysis.scanId, selectedPath: entry.path })
      assert.equal(deleted.status, 200, `${JSON.stringify(c.selected)}: ${deleted.body}`)
      assert.equal(deleted.body.removedPath, `C:\\alias\\${c.selected}`)
      assert.equal(fs.existsSync(path.join(hostFolder, c.selected)), false, JSON.stringify(c.selected))
      assert.deepEqual(snapshot(path.join(hostFolder, c.namesake)), before[c.namesake], JSON.stringify(c.selected))
    }
  })

  test('an item replaced after the analysis is refused and left as it is', { timeout: 60_000 }, async () => {
    const { app, drive } = suite
    const hostFolder = path.join(drive, 'swap')
    fs.mkdirSync(hostFolder)
    fs.writeFileSync(path.join(hostFolder, 'report.bin'), 'scanned')
    const analysis = await analyse('C:\\swap')
    const entry = analysis.entries.find((e) => e.name === 'report.bin')
    // Another file of the same kind and size put in its place.
    fs.writeFileSync(path.join(hostFolder, 'report.new'), 'another')
    fs.renameSync(path.join(hostFolder, 'report.new'), path.join(hostFolder, 'report.bin'))

    const deleted = await command('delete_analysis_entry_permanently', { scanId: analysis.scanId, selectedPath: entry.path })
    assert.equal(deleted.status, 500)
    assert.equal(JSON.parse(deleted.body).details.reason, 'itemChanged')
    await app.waitForOutput('the item changed since the analysis; analyse again')
    assert.equal(fs.readFileSync(path.join(hostFolder, 'report.bin'), 'utf8'), 'another')
  })

  test('a folder that gained a document after the analysis is refused and keeps it', { timeout: 60_000 }, async () => {
    const { drive } = suite
    const hostFolder = path.join(drive, 'work')
    fs.mkdirSync(path.join(hostFolder, 'old-project'), { recursive: true })
    fs.writeFileSync(path.join(hostFolder, 'old-project', 'notes.txt'), 'old notes')
    const analysis = await analyse('C:\\work')
    const entry = analysis.entries.find((e) => e.name === 'old-project')
    assert.ok(entry, 'old-project is listed')
    // A different last-write time for the folder than the analysis saw, whatever the clock's step.
    await new Promise((resolve) => setTimeout(resolve, 20))
    fs.writeFileSync(path.join(hostFolder, 'old-project', 'thesis-final.docx'), 'the only copy')

    const deleted = await command('delete_analysis_entry_permanently', { scanId: analysis.scanId, selectedPath: entry.path })
    assert.equal(deleted.status, 500, JSON.stringify(deleted.body))
    assert.equal(JSON.parse(deleted.body).details.reason, 'itemChanged')
    assert.equal(fs.readFileSync(path.join(hostFolder, 'old-project', 'thesis-final.docx'), 'utf8'), 'the only copy')
    assert.equal(fs.readFileSync(path.join(hostFolder, 'old-project', 'notes.txt'), 'utf8'), 'old notes')

    // Analysed again, the folder goes.
    const again = await analyse('C:\\work')
    const fresh = again.entries.find((e) => e.name === 'old-project')
    const removed = await command('delete_analysis_entry_permanently', { scanId: again.scanId, selectedPath: fresh.path })
    assert.equal(removed.status, 200, JSON.stringify(removed.body))
    assert.equal(fs.existsSync(path.join(hostFolder, 'old-project')), false)
  })

  test("the user's profile and the folders above it are refused", { timeout: 60_000 }, async () => {
    const { app, drive } = suite
    for (const [folder, name] of [
      ['C:\\', 'Users'],
      ['C:\\Users', 'alice'],
    ]) {
      const analysis = await analyse(folder)
      const entry = analysis.entries.find((e) => e.name === name)
      assert.ok(entry, `${name} is listed`)
      const deleted = await command('delete_analysis_entry_permanently', { scanId: analysis.scanId, selectedPath: entry.path })
      assert.equal(deleted.status, 500, `${name}: ${JSON.stringify(deleted.body)}`)
      assert.equal(JSON.parse(deleted.body).code, 'operationFailed')
    }
    await app.waitForOutput("Quillfern cannot delete a folder that is or holds the user's profile")
    assert.ok(fs.existsSync(path.join(drive, 'Users', 'alice', 'Documents')))
  })
})
