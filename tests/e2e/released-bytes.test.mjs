// What a deletion frees and what it answers, through the loopback host of the real executable on
// a sandbox machine: a custom rule over a file with a second name elsewhere (a hard link) and a
// sparse file, and a whole-root rule over a sparse file, answer and record what was freed on disk;
// a package store hard-linked into a project, and cargo's git checkouts sharing packs with its db,
// are offered at what their run frees, which is what leaves the disk;
// an analysis delete that a file held by another program stops part-way answers what went, what
// stayed and why (namesakes that differ only in letter case, of which listings show one, and what
// lies under names Windows cannot spell, counted among what stayed), and the analysis shown afterwards counts only what stayed; the analysis view says
// so in a toast and keeps the folder's row with what is left.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { execFileSync } from 'node:child_process'
import { after, before, describe, test } from 'node:test'
import { browserSuite, callCommand, chooseStorageFolder, createSandbox, customRule, enUS, holdLock, navigateTo, saveArtifact, startApp } from './harness.mjs'

const MiB = 1024 * 1024

/** A file of `length` bytes with only its first 4 KiB written: the rest is a hole. */
function writeSparse(file, length) {
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, Buffer.alloc(4096, 's'))
  fs.truncateSync(file, length)
  return occupied(file)
}

/** What the file occupies on disk, never more than its length. */
function occupied(file) {
  const stat = fs.statSync(file)
  return Math.min(stat.blocks * 512, stat.size)
}

describe('released bytes', () => {
  let sandbox, app, drive, local, locks
  const call = (name, args) => callCommand(app, name, args)

  before(async () => {
    sandbox = createSandbox()
    drive = path.join(sandbox.root, 'drives', 'C')
    local = path.join(drive, 'Users', 'alice', 'AppData', 'Local')
    app = await startApp(sandbox)
    locks = []
  })

  after(async () => {
    for (const lock of locks) lock.release()
    await app?.stop()
    sandbox?.remove()
  })

  test('a custom rule frees nothing for a hard-linked file and what a sparse file occupies', { timeout: 90_000 }, async () => {
    const folder = path.join(drive, 'Data', 'rule')
    fs.mkdirSync(folder, { recursive: true })
    fs.mkdirSync(path.join(drive, 'Keep'), { recursive: true })
    fs.writeFileSync(path.join(folder, 'big.tmp'), Buffer.alloc(60 * MiB, 'b'))
    fs.linkSync(path.join(folder, 'big.tmp'), path.join(drive, 'Keep', 'big.bin'))
    const sparse = writeSparse(path.join(folder, 'sparse.tmp'), 1024 * MiB)
    assert.ok(sparse < 1024 * MiB, 'the sandbox keeps the hole')

    const rule = customRule(['C:\\Data\\rule'], ['*.tmp'])
    const scan = await call('scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const run = await call('execute_cleanup', {
      request: { ruleIds: ['custom.mine'], dryRun: false },
      scanScope: { mode: 'custom', rules: [rule], scanId: scan.body.customScanId },
      deepCleanupOperationId: 'run-custom',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    const [action] = run.body.actions
    assert.deepEqual([action.status, action.affectedItemCount, action.releasedBytes], ['completed', 2, sparse])
    assert.deepEqual(fs.readdirSync(folder), [])
    assert.equal(fs.statSync(path.join(drive, 'Keep', 'big.bin')).size, 60 * MiB)

    const history = await call('list_history', {})
    const stored = history.body.find((record) => record.operationId === 'run-custom')
    assert.deepEqual([stored.releasedBytes, stored.releasedBytesIsEstimate], [sparse, false])
  })

  test('a whole-root rule frees what the sparse file occupies and nothing for a hard link', { timeout: 90_000 }, async () => {
    const root = path.join(local, 'go-build')
    const sparse = writeSparse(path.join(root, 'ab', 'object-d'), 1024 * MiB)
    fs.writeFileSync(path.join(root, 'ab', 'linked-d'), Buffer.alloc(MiB, 'l'))
    fs.mkdirSync(path.join(drive, 'Keep'), { recursive: true })
    fs.linkSync(path.join(root, 'ab', 'linked-d'), path.join(drive, 'Keep', 'linked.bin'))

    const run = await call('execute_cleanup', {
      request: { ruleIds: ['dev.go-cache'], dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'run-go',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    const [action] = run.body.actions
    assert.deepEqual([action.ruleId, action.status, action.affectedItemCount, action.releasedBytes], ['dev.go-cache', 'completed', 2, sparse])
    assert.equal(fs.existsSync(path.join(root, 'ab')), false)
    assert.equal(fs.statSync(path.join(drive, 'Keep', 'linked.bin')).size, MiB)

    const history = await call('list_history', {})
    const stored = history.body.find((record) => record.operationId === 'run-go')
    assert.deepEqual([stored.releasedBytes, stored.releasedBytesIsEstimate], [sparse, false])
  })

  test('a store hard-linked into a project offers what its run frees', { timeout: 90_000 }, async () => {
    // pnpm's store: four packages of 512,000 bytes, three of them linked into a project's
    // node_modules (outside the rule), one with two names inside the store.
    const store = path.join(local, 'pnpm', 'store', 'v3', 'files')
    const project = path.join(drive, 'Users', 'alice', 'code', 'web', 'node_modules')
    for (const name of ['a', 'b', 'c', 'd']) {
      fs.mkdirSync(path.join(store, name), { recursive: true })
      fs.writeFileSync(path.join(store, name, 'index.js'), Buffer.alloc(512_000, name))
    }
    for (const name of ['a', 'b', 'c']) {
      fs.mkdirSync(path.join(project, name), { recursive: true })
      fs.linkSync(path.join(store, name, 'index.js'), path.join(project, name, 'index.js'))
    }
    fs.linkSync(path.join(store, 'd', 'index.js'), path.join(store, 'd', 'index-copy.js'))

    const rules = [customRule(['C:\\Users\\alice\\AppData\\Local\\pnpm\\store'], ['*.js'])]
    const custom = await call('scan_cleanup_candidates', { scanScope: { mode: 'custom', rules } })
    assert.equal(custom.status, 200, JSON.stringify(custom.body))
    const standard = await call('scan_cleanup_candidates', {})
    assert.equal(standard.status, 200, JSON.stringify(standard.body))
    const offered = (scan, id) => scan.body.rules.find((rule) => rule.ruleId === id)
    // Walked name by name (the custom rule) and measured whole (the store's own rule): the same.
    assert.deepEqual([offered(custom, 'custom.mine').bytes, offered(custom, 'custom.mine').fileCount], [512_000, 5])
    assert.deepEqual([offered(standard, 'dev.pnpm-cache').bytes, offered(standard, 'dev.pnpm-cache').fileCount], [512_000, 5])

    const run = await call('execute_cleanup', {
      request: { ruleIds: ['dev.pnpm-cache'], dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'run-pnpm',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    const [action] = run.body.actions
    assert.deepEqual([action.status, action.affectedItemCount, action.releasedBytes], ['completed', 5, 512_000])
    assert.equal(fs.existsSync(path.join(local, 'pnpm', 'store')), false)
    for (const name of ['a', 'b', 'c']) assert.equal(fs.statSync(path.join(project, name, 'index.js')).size, 512_000)
  })

  test("cargo's git checkouts sharing packs with its db offer what their run frees and what leaves the disk", { timeout: 120_000 }, async () => {
    // A checkout's pack is a second name of its db's pack (cargo clones the db locally, with hard
    // links); another pack is also a name in a working repository outside the rule.
    const home = path.join(drive, 'Users', 'alice')
    const git = path.join(home, '.cargo', 'git')
    const work = path.join(home, 'code', 'serde-fork', '.git', 'objects', 'pack')
    const checkout = path.join(git, 'checkouts', 'serde-1a2b', '5c6d7e')
    const files = {
      'db/serde-1a2b/HEAD': 4096,
      'db/serde-1a2b/objects/pack/pack-1.pack': 256 * 4096,
      'db/serde-1a2b/objects/pack/pack-2.pack': 128 * 4096,
    }
    for (const [relative, length] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(git, relative)), { recursive: true })
      fs.writeFileSync(path.join(git, relative), Buffer.alloc(length, relative.length))
    }
    // The checkout is a clone as cargo makes it: its commit came from the upstream it was cloned
    // from, so nothing in it is the user's own work and the rule may take it.
    const upstream = path.join(home, 'upstream', 'serde')
    fs.mkdirSync(path.join(upstream, 'src'), { recursive: true })
    fs.writeFileSync(path.join(upstream, 'src', 'lib.rs'), Buffer.alloc(8 * 4096, 7))
    const gitIn = (cwd, ...args) => execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@example.com', ...args], { cwd, stdio: 'ignore' })
    gitIn(upstream, 'init', '-q', '--template=')
    gitIn(upstream, 'add', '-A')
    gitIn(upstream, 'commit', '-qm', 'upstream')
    fs.mkdirSync(path.dirname(checkout), { recursive: true })
    gitIn(home, 'clone', '-q', '--no-hardlinks', '--template=', upstream, checkout)
    // The rule removes the folders it empties; git's own empty folders are left out of the tree.
    const dropEmptyFolders = (folder) => {
      for (const entry of fs.readdirSync(folder, { withFileTypes: true }))
        if (entry.isDirectory()) dropEmptyFolders(path.join(folder, entry.name))
      if (fs.readdirSync(folder).length === 0) fs.rmdirSync(folder)
    }
    dropEmptyFolders(checkout)
    fs.mkdirSync(path.join(checkout, '.git', 'objects', 'pack'), { recursive: true })
    fs.linkSync(path.join(git, 'db', 'serde-1a2b', 'objects', 'pack', 'pack-1.pack'), path.join(checkout, '.git', 'objects', 'pack', 'pack-1.pack'))
    fs.mkdirSync(work, { recursive: true })
    fs.linkSync(path.join(git, 'db', 'serde-1a2b', 'objects', 'pack', 'pack-2.pack'), path.join(work, 'pack-2.pack'))
    /** The names of the files below `folder`, and what it occupies on disk counting each file once. */
    const filesBelow = (folder) => {
      const names = new Map()
      const visit = (at) => {
        for (const entry of fs.readdirSync(at, { withFileTypes: true })) {
          const child = path.join(at, entry.name)
          if (entry.isDirectory()) visit(child)
          else if (entry.isFile()) {
            const stat = fs.statSync(child, { bigint: true })
            const known = names.get(stat.ino) ?? { stat, count: 0 }
            known.count += 1
            names.set(stat.ino, known)
          }
        }
      }
      visit(folder)
      return names
    }
    // What the rule may free: every file once, none that keeps a name outside it.
    const inRule = filesBelow(git)
    const fileCount = [...inRule.values()].reduce((sum, { count }) => sum + count, 0)
    const freed = [...inRule.values()].filter(({ stat, count }) => BigInt(count) === stat.nlink)
    const frees = freed.reduce((sum, { stat }) => sum + Number(stat.size), 0)
    const freesOnDisk = freed.reduce((sum, { stat }) => sum + Number(stat.blocks) * 512, 0)
    /** What the files below the profile's .cargo and code folders occupy on disk, each file once. */
    const onDisk = () => {
      let bytes = 0
      const seen = new Set()
      for (const folder of ['.cargo', 'code'])
        for (const [ino, { stat }] of filesBelow(path.join(home, folder))) {
          if (!seen.has(ino)) bytes += Number(stat.blocks) * 512
          seen.add(ino)
        }
      return bytes
    }
    const before = onDisk()

    const standard = await call('scan_cleanup_candidates', {})
    assert.equal(standard.status, 200, JSON.stringify(standard.body))
    const offered = standard.body.rules.find((rule) => rule.ruleId === 'dev.cargo-cache')
    assert.deepEqual([offered.bytes, offered.fileCount], [frees, fileCount], JSON.stringify(offered))
    // The run's own measurement before it (a dry run measures the rule) judges as the scan does.
    const dry = await call('execute_cleanup', {
      request: { ruleIds: ['dev.cargo-cache'], dryRun: true },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'dry-cargo',
    })
    assert.equal(dry.status, 200, JSON.stringify(dry.body))
    assert.equal(dry.body.actions[0].bytesExpected, frees, JSON.stringify(dry.body.actions[0]))

    const run = await call('execute_cleanup', {
      request: { ruleIds: ['dev.cargo-cache'], dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'run-cargo',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    const [action] = run.body.actions
    assert.deepEqual([action.status, action.affectedItemCount, action.releasedBytes], ['completed', fileCount, frees], JSON.stringify(action))
    // A run asked without a measurement before it expects what it frees, each file once.
    assert.equal(action.bytesExpected, frees, JSON.stringify(action))
    assert.deepEqual(fs.readdirSync(git), [])
    assert.equal(fs.statSync(path.join(work, 'pack-2.pack')).size, 128 * 4096)
    assert.equal(before - onDisk(), freesOnDisk, 'what left the disk')
  })

  test('an analysis delete stopped by a file in use answers what went and what stayed', { timeout: 90_000 }, async () => {
    const folder = path.join(drive, 'Data', 'held')
    fs.mkdirSync(folder, { recursive: true })
    for (let i = 0; i < 5; i += 1) fs.writeFileSync(path.join(folder, `f${i}.bin`), Buffer.alloc(5000, 'h'))
    const analysed = await call('analyze_path', { path: 'C:\\Data', refresh: true })
    assert.equal(analysed.status, 200, JSON.stringify(analysed.body))
    const entry = analysed.body.entries.find((e) => e.name === 'held')
    assert.equal(entry.fileCount, 5)
    // The listing comes in name order: the four files before the held one go.
    locks.push(await holdLock(path.join(folder, 'f4.bin')))

    const deleted = await call('delete_analysis_entry_permanently', { scanId: analysed.body.scanId, selectedPath: entry.path })
    assert.equal(deleted.status, 200, JSON.stringify(deleted.body))
    const left = fs.readdirSync(folder)
    assert.deepEqual(left, ['f4.bin'])
    const answer = deleted.body
    assert.equal(answer.complete, false)
    assert.equal(answer.failureReason, 'resourceBusy')
    assert.match(answer.failureMessage, /^the item was partially deleted; remaining contents were restored/)
    assert.deepEqual([answer.removedFileCount, answer.remainingFileCount], [5 - left.length, left.length])
    assert.equal(answer.releasedBytes, (5 - left.length) * 5000)
    assert.equal(answer.removedBytes + answer.remainingBytes, entry.bytes)

    // The analysis shown again counts only what stayed.
    const again = await call('analyze_path', { path: 'C:\\Data', refresh: false })
    assert.equal(again.status, 200, JSON.stringify(again.body))
    const still = again.body.entries.find((e) => e.name === 'held')
    assert.deepEqual([still.fileCount, still.bytes], [left.length, answer.remainingBytes])
    assert.equal(again.body.totalBytes, analysed.body.totalBytes - answer.removedBytes)
  })

  test('an analysis delete stopped part-way counts the namesakes that stayed behind the name shown', { timeout: 90_000 }, async () => {
    // z.BIN is shown, z.bin hidden behind it (names that differ only in letter case); z.BIN is held.
    const folder = path.join(drive, 'Data', 'namesakes')
    fs.mkdirSync(folder, { recursive: true })
    for (const name of ['f0.bin', 'f1.bin', 'z.BIN', 'z.bin']) fs.writeFileSync(path.join(folder, name), Buffer.alloc(5000, 'n'))
    const analysed = await call('analyze_path', { path: 'C:\\Data', refresh: true })
    assert.equal(analysed.status, 200, JSON.stringify(analysed.body))
    const entry = analysed.body.entries.find((e) => e.name === 'namesakes')
    assert.equal(entry.fileCount, 3, 'the analysis lists one of the namesakes')
    const lock = await holdLock(path.join(folder, 'z.BIN'))
    locks.push(lock)

    const deleted = await call('delete_analysis_entry_permanently', { scanId: analysed.body.scanId, selectedPath: entry.path })
    lock.release()
    assert.equal(deleted.status, 200, JSON.stringify(deleted.body))
    const left = fs.readdirSync(folder).sort()
    assert.deepEqual(left, ['z.BIN', 'z.bin'])
    assert.equal(deleted.body.complete, false)
    assert.deepEqual([deleted.body.removedFileCount, deleted.body.remainingFileCount], [2, left.length])
  })

  test('an analysis delete answers as remaining what stays under names no listing shows', { timeout: 90_000 }, async () => {
    // 10,000 bytes in a folder whose name Windows cannot spell ("a:b"), at two depths: no listing
    // shows them, the deletion cannot reach them, and they stay.
    const folder = path.join(drive, 'Data', 'unspellable')
    fs.mkdirSync(path.join(folder, 'a:b', 'deeper'), { recursive: true })
    for (const name of ['f0.bin', 'f1.bin']) fs.writeFileSync(path.join(folder, name), Buffer.alloc(5000, 'u'))
    fs.writeFileSync(path.join(folder, 'a:b', 'x.bin'), Buffer.alloc(6000, 'x'))
    fs.writeFileSync(path.join(folder, 'a:b', 'deeper', 'y.bin'), Buffer.alloc(4000, 'y'))
    const analysed = await call('analyze_path', { path: 'C:\\Data', refresh: true })
    assert.equal(analysed.status, 200, JSON.stringify(analysed.body))
    const entry = analysed.body.entries.find((e) => e.name === 'unspellable')
    assert.equal(entry.fileCount, 2, 'the analysis lists what a listing shows')

    const deleted = await call('delete_analysis_entry_permanently', { scanId: analysed.body.scanId, selectedPath: entry.path })
    assert.equal(deleted.status, 200, JSON.stringify(deleted.body))
    assert.deepEqual(fs.readdirSync(folder), ['a:b'])
    const staying = [path.join(folder, 'a:b', 'x.bin'), path.join(folder, 'a:b', 'deeper', 'y.bin')]
    const onDisk = staying.reduce((sum, file) => sum + fs.statSync(file).blocks * 512, 0)
    assert.equal(deleted.body.complete, false)
    assert.deepEqual([deleted.body.removedFileCount, deleted.body.remainingFileCount], [2, 2])
    assert.equal(deleted.body.remainingBytes, onDisk)
    assert.ok(onDisk >= 10_000)
  })
})

describe('the analysis view after a deletion that stopped part-way', () => {
  const suite = browserSuite()

  test('says what went, what stayed and why, and keeps the row with what is left', { timeout: 120_000 }, async () => {
    const { sandbox, app } = await suite.application()
    const folder = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'Documents', 'Data', 'held')
    fs.mkdirSync(folder, { recursive: true })
    for (let i = 0; i < 5; i += 1) fs.writeFileSync(path.join(folder, `f${i}.bin`), Buffer.alloc(5000, 'h'))
    const lock = await holdLock(path.join(folder, 'f4.bin'))
    suite.cleanups.push(async () => lock.release())

    const page = await suite.openPage(app)
    await navigateTo(page, 'analysis')
    await chooseStorageFolder(page, 'C:\\Users\\alice\\Documents\\Data')
    await page.locator('[data-action="analyze"]').click()
    await page.locator('[data-analysis="total"]').waitFor({ timeout: 60_000 })
    await page.locator('[data-view="table"]').click()
    const row = page.locator('.qf-analysis__row[data-path$="held"]')
    await row.locator('[data-action="delete"]').click()
    await page.locator('[role="dialog"] [data-action="confirm"]').click()

    const toast = page.locator('.qf-toast[data-toast-id="analysis-partial-delete"]')
    await toast.waitFor({ timeout: 30_000 })
    assert.deepEqual(fs.readdirSync(folder), ['f4.bin'])
    const left = 1
    const text = await toast.textContent()
    assert.ok(text.includes(enUS.analysis.partialDelete.title), text)
    assert.ok(text.includes('4 of 5 files deleted'), text)
    assert.ok(text.includes(enUS.errorReasons.resourceBusy.message), text)
    assert.equal((await row.locator('[data-column="files"]').textContent()).trim(), String(left))
    saveArtifact('analysis-partial-delete.png', await page.screenshot())
  })
})
