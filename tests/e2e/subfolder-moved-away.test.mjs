// A folder deleted from the analysis view while another program moves one of its subfolders away
// and leaves a link at its name, through the loopback host of the real executable: a removal is
// slowed down meanwhile. Moved before the walk reaches it, the subfolder keeps its files and the
// answer counts only what went; moved while the walk empties it, the walk goes on through the
// folder it holds, and the answer says the whole folder went. Either way the counts are the disk's.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { callCommand, createSandbox, startApp, until } from './harness.mjs'

const SLOW_REMOVAL_MS = 3000
const FOLDERS = 10
const FILES = 30

describe('a subfolder moved away during the deletion of its folder', () => {
  let sandbox, app, drive

  before(async () => {
    const slowRemoval = (windowsFolder, afterCalls) => ({
      operation: 'delete_file',
      path: windowsFolder,
      subtree: true,
      code: 0,
      delayMs: SLOW_REMOVAL_MS,
      afterCalls,
      times: 1,
    })
    // The first removal of one deletion, and the eleventh (inside the first subfolder) of the other.
    sandbox = createSandbox({ faults: [slowRemoval('C:\\Ahead', 0), slowRemoval('C:\\Current', 10)] })
    drive = path.join(sandbox.root, 'drives', 'C')
    app = await startApp(sandbox)
  })

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  const countFiles = (folder) =>
    fs.existsSync(folder) ? fs.readdirSync(folder, { recursive: true, withFileTypes: true }).filter((entry) => entry.isFile()).length : 0

  /** The staged copy of T in `folder` once the deletion holds it. */
  async function stagedIn(folder) {
    let staged
    await until(() => {
      const staging = fs.readdirSync(folder).find((name) => name.startsWith('.quillfern-delete-'))
      staged = staging && path.join(folder, staging, 'target')
      return staged !== undefined && fs.existsSync(staged)
    }, 'the folder in its staging folder')
    return staged
  }

  const cases = [
    { label: 'a subfolder the walk has not reached', top: 'Ahead', moved: 's09', leftInMoved: FILES, waitFor: () => true },
    // Moved once the walk has removed ten of its files and waits before the eleventh.
    { label: 'the subfolder the walk is emptying', top: 'Current', moved: 's00', leftInMoved: 0, waitFor: (subfolder) => countFiles(subfolder) === FILES - 10 },
  ]

  for (const c of cases) {
    test(`${c.label}: the answer counts what left the disk`, { timeout: 120_000 }, async () => {
      const top = path.join(drive, c.top)
      for (let f = 0; f < FOLDERS; ++f) {
        const folder = path.join(top, 'T', `s${String(f).padStart(2, '0')}`)
        fs.mkdirSync(folder, { recursive: true })
        for (let i = 0; i < FILES; ++i) fs.writeFileSync(path.join(folder, `f${String(i).padStart(2, '0')}.bin`), '0123456789')
      }
      const analysis = await callCommand(app, 'analyze_path', { path: `C:\\${c.top}`, refresh: true })
      assert.equal(analysis.status, 200, JSON.stringify(analysis.body))
      const entry = analysis.body.entries.find((each) => each.name === 'T')
      assert.equal(entry?.fileCount, FOLDERS * FILES, JSON.stringify(analysis.body.entries))

      const answer = callCommand(app, 'delete_analysis_entry_permanently', { scanId: analysis.body.scanId, selectedPath: entry.path })
      const subfolder = path.join(await stagedIn(top), c.moved)
      await until(() => c.waitFor(subfolder), 'the moment to move the subfolder')
      const away = path.join(top, 'away')
      fs.renameSync(subfolder, away)
      fs.symlinkSync(away, subfolder)
      const deleted = await answer

      assert.equal(deleted.status, 200, JSON.stringify(deleted.body))
      assert.equal(countFiles(away), c.leftInMoved)
      const went = FOLDERS * FILES - c.leftInMoved
      assert.deepEqual(
        [deleted.body.complete, deleted.body.removedFileCount, deleted.body.releasedBytes, deleted.body.remainingFileCount],
        [true, went, went * 10, 0],
        JSON.stringify(deleted.body),
      )
      assert.ok(!fs.existsSync(path.join(top, 'T')))
      assert.deepEqual(fs.readdirSync(top), fs.existsSync(away) ? ['away'] : [], 'no staging folder is left')
    })
  }
})
