// Deletion journals whose staging folders are not where they were left, through the real executable
// on a sandbox machine whose Documents hold 60,000 folders. Journals of earlier processes list a
// staging folder whose folder moved within Documents, two of a project folder renamed while the
// program was down, and one that is gone. The program serves its window first and looks for them
// behind the start, in one search that reads past the 60,000 folders: every moved item goes back
// beside its staging folder, the gone one is dropped with a log line, and no journal is left.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import { callCommand, createSandbox, startApp, until } from './harness.mjs'

const serial = 305419896
const mask64 = (1n << 64n) - 1n

/**
 * The identity the emulated volume gives a folder, as the journal records it: the volume serial and
 * the file index (the inode number past the 24 records NTFS keeps for itself, with a sequence number
 * drawn from the folder's birth time in the top 16 bits).
 */
function identityOf(folder) {
  const status = fs.statSync(folder, { bigint: true })
  let mixed = status.birthtimeNs & mask64
  mixed = ((mixed ^ (mixed >> 30n)) * 0xbf58476d1ce4e5b9n) & mask64
  mixed = ((mixed ^ (mixed >> 27n)) * 0x94d049bb133111ebn) & mask64
  const sequence = (mixed ^ (mixed >> 31n)) >> 48n
  return `${serial}:${(status.ino + 24n) ^ (sequence << 48n)}`
}

test('staging folders that moved are looked for behind the start, through 60,000 folders', { timeout: 240_000 }, async (t) => {
  // The first listing of Documents waits: the search is still on when the window answers.
  const sandbox = createSandbox({
    faults: [{ operation: 'list_directory', path: 'C:\\Users\\alice\\Documents', code: 0, delayMs: 3000, times: 1 }],
  })
  const driveC = path.join(sandbox.root, 'drives', 'C')
  const host = (windowsPath) => path.join(driveC, ...windowsPath.replace(/^C:\\/, '').split('\\'))
  const documents = 'C:\\Users\\alice\\Documents'
  for (let d = 0; d < 60; d += 1) for (let s = 0; s < 1000; s += 1) fs.mkdirSync(host(`${documents}\\d${d}\\s${s}`), { recursive: true })

  const runtime = host('C:\\Users\\alice\\AppData\\Local\\app.quillfern.desktop\\runtime')
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 })
  const plant = (pid, staging, name, content) => {
    fs.mkdirSync(host(staging), { recursive: true })
    fs.writeFileSync(path.join(host(staging), 'target'), content)
    const original = `${staging.slice(0, staging.lastIndexOf('\\'))}\\${name}`
    fs.appendFileSync(path.join(runtime, `staged-${pid}.journal`), `=${staging}\t${identityOf(host(staging))}\n+${staging}\t${original}\n`)
  }
  plant(101, `${documents}\\d17\\s500\\.quillfern-delete-101-1`, 'report.txt', 'report')
  plant(102, 'C:\\Projects\\A\\x\\.quillfern-delete-102-1', 'one.txt', 'one')
  plant(102, 'C:\\Projects\\A\\z\\deep\\.quillfern-delete-102-2', 'two.txt', 'two')
  plant(103, 'C:\\Data\\gone\\.quillfern-delete-103-1', 'old.txt', 'old')
  fs.renameSync(host(`${documents}\\d17\\s500`), host(`${documents}\\d59\\s999\\moved`))
  fs.renameSync(host('C:\\Projects\\A'), host('C:\\Projects\\B'))
  fs.rmSync(host('C:\\Data\\gone'), { recursive: true })

  const started = Date.now()
  const app = await startApp(sandbox)
  try {
    t.diagnostic(`window served ${Date.now() - started} ms after the start`)
    // The window and its commands answer while the search goes on.
    const page = await fetch(`${app.origin}/`)
    assert.equal(page.status, 200)
    assert.equal((await callCommand(app, 'get_app_distribution', {})).status, 200)
    await app.waitForOutput('permanent_delete_staging_search_started entry_count=4')
    assert.doesNotMatch(app.stdout, /permanent_delete_staging_search_finished/)

    await app.waitForOutput('permanent_delete_staging_search_finished', 180_000)
    t.diagnostic(`search ended ${Date.now() - started} ms after the start`)
    assert.match(app.stdout, /permanent_delete_staging_search_finished folder_count=\d+ found_count=3 complete=true/)
    assert.equal(fs.readFileSync(host(`${documents}\\d59\\s999\\moved\\report.txt`), 'utf8'), 'report')
    assert.equal(fs.readFileSync(host('C:\\Projects\\B\\x\\one.txt'), 'utf8'), 'one')
    assert.equal(fs.readFileSync(host('C:\\Projects\\B\\z\\deep\\two.txt'), 'utf8'), 'two')
    for (const folder of [`${documents}\\d59\\s999\\moved`, 'C:\\Projects\\B\\x', 'C:\\Projects\\B\\z\\deep'])
      assert.deepEqual(fs.readdirSync(host(folder)).filter((name) => name.startsWith('.quillfern-delete-')), [], folder)
    assert.match(app.stdout, /permanent_delete_staging_gone staging=\.quillfern-delete-103-1/)
    assert.doesNotMatch(app.stdout, /deletion_journal_entries_left/)
    // The journals go once the records they name are written, just after the search.
    for (const pid of [101, 102, 103])
      await until(() => !fs.existsSync(path.join(runtime, `staged-${pid}.journal`)), `the journal of ${pid} to go`)
  } finally {
    await app.stop()
    sandbox.remove()
  }
})
