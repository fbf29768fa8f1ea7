// The search for deletion staging folders that moved holds no change, through the real executable
// on sandbox machines. A journal of an ended process names a staging folder that is gone: the
// search behind the start reads a volume of 200,000 folders, and a custom clean-up rule over one
// file asked at once is answered while it still reads. A search the application's close stops
// leaves its journal as it was, and the next start puts the item back; a search that could not
// list a folder drops nothing it may hold, and a start that can list it puts the item back.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, customRule, editDocument, hostPath, startApp, until } from './harness.mjs'

const serial = 305419896
const mask64 = (1n << 64n) - 1n
const runtimeFolder = 'C:\\Users\\alice\\AppData\\Local\\app.quillfern.desktop\\runtime'

/** The identity the emulated volume gives a folder, as the journal records it. */
function identityOf(folder) {
  const status = fs.statSync(folder, { bigint: true })
  let mixed = status.birthtimeNs & mask64
  mixed = ((mixed ^ (mixed >> 30n)) * 0xbf58476d1ce4e5b9n) & mask64
  mixed = ((mixed ^ (mixed >> 27n)) * 0x94d049bb133111ebn) & mask64
  const sequence = (mixed ^ (mixed >> 31n)) >> 48n
  return `${serial}:${(status.ino + 24n) ^ (sequence << 48n)}`
}

/** A staging folder of process `pid` holding `content` as its item, listed in that process's journal. Answers the journal. */
function plant(sandbox, pid, staging, name, content) {
  const folder = hostPath(sandbox, staging)
  fs.mkdirSync(folder, { recursive: true })
  fs.writeFileSync(path.join(folder, 'target'), content)
  const runtime = hostPath(sandbox, runtimeFolder)
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 })
  const journal = path.join(runtime, `staged-${pid}.journal`)
  const original = `${staging.slice(0, staging.lastIndexOf('\\'))}\\${name}`
  fs.appendFileSync(journal, `=${staging}\t${identityOf(folder)}\n+${staging}\t${original}\n`)
  return journal
}

describe('the search for staging folders that moved holds no change', () => {
  test('a custom rule asked at the start runs while the search reads 200,000 folders', { timeout: 900_000 }, async (t) => {
    // The search's first listing of the archive waits, so that it is surely still reading.
    const sandbox = createSandbox({ faults: [{ operation: 'list_directory', path: 'C:\\Archive', code: 0, delayMs: 3000, times: 1 }] })
    const archive = hostPath(sandbox, 'C:\\Archive')
    fs.mkdirSync(archive)
    for (let d = 0; d < 200; d += 1) {
      const folder = path.join(archive, `d${d}`)
      fs.mkdirSync(folder)
      for (let s = 0; s < 1000; s += 1) fs.mkdirSync(path.join(folder, `s${s}`))
    }
    const journal = plant(sandbox, 101, 'C:\\Data\\gone\\.quillfern-delete-101-1', 'old.txt', 'old')
    fs.rmSync(hostPath(sandbox, 'C:\\Data\\gone'), { recursive: true })
    fs.mkdirSync(hostPath(sandbox, 'C:\\Data\\junk'), { recursive: true })
    fs.writeFileSync(hostPath(sandbox, 'C:\\Data\\junk\\one.tmp'), 'junk')

    const started = Date.now()
    const app = await startApp(sandbox)
    try {
      const rule = customRule(['C:\\Data\\junk'], ['*.tmp'])
      const scan = await callCommand(app, 'scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
      assert.equal(scan.status, 200, JSON.stringify(scan.body))
      const run = await callCommand(app, 'execute_cleanup', {
        request: { ruleIds: ['custom.mine'], dryRun: false },
        scanScope: { mode: 'custom', rules: [rule], scanId: scan.body.customScanId },
        deepCleanupOperationId: 'run-at-start',
      })
      assert.equal(run.status, 200, JSON.stringify(run.body))
      t.diagnostic(`the change answered ${Date.now() - started} ms after the start`)
      assert.ok(!fs.existsSync(hostPath(sandbox, 'C:\\Data\\junk\\one.tmp')), 'the file is gone')
      await app.waitForOutput('permanent_delete_staging_search_started entry_count=1')
      assert.doesNotMatch(app.stdout, /permanent_delete_staging_search_finished/, 'the change did not wait for the search')

      await app.waitForOutput('permanent_delete_staging_search_finished', 480_000)
      t.diagnostic(`the search ended ${Date.now() - started} ms after the start`)
      assert.match(app.stdout, /permanent_delete_staging_search_finished folder_count=\d+ found_count=0 complete=true/)
      assert.match(app.stdout, /permanent_delete_staging_gone staging=\.quillfern-delete-101-1/)
      await until(() => !fs.existsSync(journal), 'the journal to go once settled')
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })

  test('a search stopped by the close leaves its journal to the next start', { timeout: 120_000 }, async () => {
    const sandbox = createSandbox({ faults: [{ operation: 'list_directory', path: 'C:\\Projects', code: 0, delayMs: 4000 }] })
    const journal = plant(sandbox, 102, 'C:\\Projects\\A\\x\\.quillfern-delete-102-1', 'one.txt', 'one')
    fs.renameSync(hostPath(sandbox, 'C:\\Projects\\A'), hostPath(sandbox, 'C:\\Projects\\B'))
    const listed = fs.readFileSync(journal, 'utf8')

    let app = await startApp(sandbox)
    try {
      await app.waitForOutput('permanent_delete_staging_search_started entry_count=1')
      await app.stop()
      assert.match(app.stdout, /permanent_delete_staging_search_finished folder_count=\d+ found_count=0 complete=false reason=stopped/)
      assert.doesNotMatch(app.stdout, /permanent_delete_staging_gone/)
      assert.equal(fs.readFileSync(journal, 'utf8'), listed, 'neither marked nor dropped')
      assert.ok(!fs.existsSync(hostPath(sandbox, 'C:\\Projects\\B\\x\\one.txt')))

      editDocument(sandbox, (document) => {
        document.faults = []
      })
      app = await startApp(sandbox)
      await app.waitForOutput('permanent_delete_staging_search_finished', 60_000)
      assert.match(app.stdout, /found_count=1 complete=true/)
      assert.equal(fs.readFileSync(hostPath(sandbox, 'C:\\Projects\\B\\x\\one.txt'), 'utf8'), 'one')
      await until(() => !fs.existsSync(journal), 'the journal to go once settled')
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })

  test('a folder whose listing is refused keeps the entries it may hold', { timeout: 120_000 }, async () => {
    const sandbox = createSandbox({ faults: [{ operation: 'list_directory', path: 'C:\\Locked', code: 5 }] })
    const journal = plant(sandbox, 103, 'C:\\Projects\\A\\x\\.quillfern-delete-103-1', 'one.txt', 'one')
    fs.mkdirSync(hostPath(sandbox, 'C:\\Locked'), { recursive: true })
    fs.renameSync(hostPath(sandbox, 'C:\\Projects\\A'), hostPath(sandbox, 'C:\\Locked\\A'))
    const listed = fs.readFileSync(journal, 'utf8')

    let app = await startApp(sandbox)
    try {
      await app.waitForOutput('permanent_delete_staging_search_finished', 60_000)
      assert.match(app.stdout, /found_count=0 complete=false reason=unreadable/)
      assert.doesNotMatch(app.stdout, /permanent_delete_staging_gone/)
      await app.waitForOutput('deletion_journal_entries_left', 10_000)
      await app.stop()
      assert.equal(fs.readFileSync(journal, 'utf8'), listed, 'listed as it was, unmarked')

      editDocument(sandbox, (document) => {
        document.faults = []
      })
      app = await startApp(sandbox)
      await app.waitForOutput('permanent_delete_staging_search_finished', 60_000)
      assert.match(app.stdout, /found_count=1 complete=true/)
      assert.equal(fs.readFileSync(hostPath(sandbox, 'C:\\Locked\\A\\x\\one.txt'), 'utf8'), 'one')
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })
})
