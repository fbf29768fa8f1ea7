// The application's own data (history, its locks, the open-operation mark, logs, settings, runtime
// files, caches) through the loopback host of the real executable on a sandbox machine: a custom
// rule over the folder that holds it cleans everything else and leaves it, which is not the
// rule's, so the run completes without counting it; the duplicate and large-file finders do not offer it; the analysis does not delete it.
// And a home folder reached through a link is protected under its real path too; a second drive
// letter whose root is the profile, or the data folder moved elsewhere and linked back, lets
// nothing of what is protected be deleted either.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, customRule, editDocument, startApp, writeFile as write } from './harness.mjs'

const LOCAL = 'C:\\Users\\alice\\AppData\\Local'
const OWN = `${LOCAL}\\app.quillfern.desktop`

/** Every file below a host folder, relative to it. */
function filesBelow(folder) {
  return fs.readdirSync(folder, { recursive: true, withFileTypes: true })
    .filter((entry) => !entry.isDirectory())
    .map((entry) => path.relative(folder, path.join(entry.parentPath ?? entry.path, entry.name)))
    .sort()
}

/** Starts the application on `sandbox` and ends it (and the sandbox) when the test ends. */
async function started(t, sandbox, env = {}) {
  const app = await startApp(sandbox, env)
  t.after(async () => {
    await app.stop()
    sandbox.remove()
  })
  return { app, call: (name, args) => callCommand(app, name, args) }
}

/** Scans and runs one custom rule; the run's answer. */
async function cleanWith(call, rule, operationId) {
  const scan = await call('scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
  assert.equal(scan.status, 200, JSON.stringify(scan.body))
  const run = await call('execute_cleanup', {
    request: { ruleIds: ['custom.mine'], dryRun: false },
    scanScope: { mode: 'custom', rules: [rule], scanId: scan.body.customScanId },
    deepCleanupOperationId: operationId,
  })
  assert.equal(run.status, 200, JSON.stringify(run.body))
  return run.body
}

describe("the application's own data", () => {
  test('a custom rule over the local application-data folder leaves it and the history stays whole', { timeout: 180_000 }, async (t) => {
    const sandbox = createSandbox()
    const drive = path.join(sandbox.root, 'drives', 'C')
    const own = path.join(drive, 'Users', 'alice', 'AppData', 'Local', 'app.quillfern.desktop')
    const { app, call } = await started(t, sandbox)

    // One history record first.
    write(path.join(drive, 'Data', 'old.tmp'), 'old')
    const first = await cleanWith(call, customRule(['C:\\Data'], ['*.tmp']), 'first-run')
    assert.equal(first.record.outcome, 'completed')
    write(path.join(own, 'cache', 'updates', 'setup.exe'), 'installer')
    write(path.join(drive, 'Users', 'alice', 'AppData', 'Local', 'Other', 'a.lock'), 'lock')
    write(path.join(drive, 'Users', 'alice', 'AppData', 'Local', 'Other', 'b.txt'), 'text')
    const ownBefore = filesBelow(own)
    for (const name of ['history.json', 'history.lock', 'setup.exe']) assert.ok(ownBefore.some((file) => path.basename(file) === name), name)

    for (const [patterns, operationId] of [[['*.lock'], 'locks'], [['*'], 'everything']]) {
      const run = await cleanWith(call, customRule([LOCAL], patterns), operationId)
      const [action] = run.actions
      assert.deepEqual([action.status, action.reasonCode, action.failedItemCount], ['completed', null, 0], JSON.stringify(action))
      assert.equal(run.record.outcome, 'completed')
      const left = filesBelow(own)
      for (const file of ownBefore) assert.ok(left.includes(file), `${file} is still there after ${operationId}`)
    }
    assert.ok(!app.stdout.includes('cleanup_rule_entries_skipped rule_id=custom.mine'))
    assert.equal(fs.existsSync(path.join(drive, 'Users', 'alice', 'AppData', 'Local', 'Other')), false)
    assert.equal(fs.readFileSync(path.join(own, 'cache', 'updates', 'setup.exe'), 'utf8'), 'installer')

    // Every record is there, each finished as it was answered; none is shown as interrupted.
    const history = await call('list_history', {})
    assert.equal(history.status, 200)
    assert.deepEqual(history.body.map((record) => [record.operationId, record.outcome]), [
      ['everything', 'completed'],
      ['locks', 'completed'],
      ['first-run', 'completed'],
    ])

    // A root inside the application's own folder is refused.
    const refused = await call('scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [customRule([`${OWN}\\logs`], ['*'])] } })
    assert.notEqual(refused.status, 200)
    await app.waitForOutput("cleanup cannot own the application's own data")
    assert.deepEqual(filesBelow(own).filter((file) => ownBefore.includes(file)), ownBefore)
  })

  test('the duplicate and large-file finders do not offer it, and the analysis does not delete it', { timeout: 180_000 }, async (t) => {
    const sandbox = createSandbox()
    const drive = path.join(sandbox.root, 'drives', 'C')
    const home = path.join(drive, 'Users', 'alice')
    const own = path.join(home, 'AppData', 'Local', 'app.quillfern.desktop')
    const { call } = await started(t, sandbox)
    const listed = await call('list_history', {})
    assert.equal(listed.status, 200)

    // Equal files inside the application's folder and a copy of one of them outside; a large
    // download it keeps and a large file of the user's.
    const pair = crypto.randomBytes(4096)
    write(path.join(own, 'cache', 'a.bin'), pair)
    write(path.join(own, 'cache', 'b.bin'), pair)
    const other = path.join(home, 'AppData', 'Local', 'Other')
    write(path.join(other, 'a-copy.bin'), pair)
    const photo = crypto.randomBytes(8192)
    write(path.join(other, 'photo.jpg'), photo)
    write(path.join(other, 'photo (copy).jpg'), photo)
    const large = Buffer.alloc(52_428_800 + 4096, 7)
    write(path.join(own, 'cache', 'updates', 'setup.exe'), large)
    write(path.join(home, 'Videos', 'film.mkv'), large)

    const duplicates = await call('find_duplicate_files', { roots: [LOCAL], minimumBytes: 1 })
    assert.equal(duplicates.status, 200, JSON.stringify(duplicates.body))
    const offered = duplicates.body.groups.flatMap((group) => group.entries.map((entry) => entry.path))
    assert.ok(offered.includes(`${LOCAL}\\Other\\photo (copy).jpg`), JSON.stringify(offered))
    assert.deepEqual(offered.filter((entry) => entry.toLowerCase().startsWith(OWN.toLowerCase())), [])
    assert.ok(!offered.includes(`${LOCAL}\\Other\\a-copy.bin`), 'a copy of nothing offered is no duplicate')

    const largeFiles = await call('find_large_files', { path: 'C:\\Users\\alice', minimumBytes: 0, refresh: true })
    assert.equal(largeFiles.status, 200, JSON.stringify(largeFiles.body))
    assert.deepEqual(largeFiles.body.entries.map((entry) => entry.path), ['C:\\Users\\alice\\Videos\\film.mkv'])

    for (const [folder, name] of [[LOCAL, 'app.quillfern.desktop'], [OWN, 'cache'], [`${OWN}\\cache`, 'a.bin']]) {
      const analysis = await call('analyze_path', { path: folder, refresh: true })
      assert.equal(analysis.status, 200, JSON.stringify(analysis.body))
      const entry = analysis.body.entries.find((e) => e.name === name)
      assert.ok(entry, `${name} is listed in ${folder}`)
      const deleted = await call('delete_analysis_entry_permanently', { scanId: analysis.body.scanId, selectedPath: entry.path })
      assert.notEqual(deleted.status, 200, `${name}: ${JSON.stringify(deleted.body)}`)
    }
    assert.deepEqual(fs.readFileSync(path.join(own, 'cache', 'a.bin')), pair)
    assert.equal(fs.statSync(path.join(own, 'cache', 'updates', 'setup.exe')).size, large.length)
  })
})

describe('a home folder reached through a link', () => {
  test('a rule on the real path of a protected folder, or above it, is refused and deletes nothing', { timeout: 120_000 }, async (t) => {
    const sandbox = createSandbox()
    const drive = path.join(sandbox.root, 'drives', 'C')
    // C:\Users\alice is a link to C:\Profiles\alice; the known folders below it name the real path.
    fs.mkdirSync(path.join(drive, 'Profiles'))
    fs.renameSync(path.join(drive, 'Users', 'alice'), path.join(drive, 'Profiles', 'alice'))
    fs.symlinkSync(path.join(drive, 'Profiles', 'alice'), path.join(drive, 'Users', 'alice'))
    const real = 'C:\\Profiles\\alice'
    const env = {
      LOCALAPPDATA: `${real}\\AppData\\Local`,
      APPDATA: `${real}\\AppData\\Roaming`,
      TEMP: `${real}\\AppData\\Local\\Temp`,
      TMP: `${real}\\AppData\\Local\\Temp`,
    }
    const key = path.join(drive, 'Profiles', 'alice', '.ssh', 'id_rsa')
    write(key, 'private key')
    const { app, call } = await started(t, sandbox, env)

    for (const [root, refusal] of [
      [`${real}\\.ssh`, 'custom cleanup cannot own protected user content'],
      ['C:\\Profiles', 'custom cleanup cannot own the user home directory'],
      [real, 'custom cleanup cannot own the user home directory'],
    ]) {
      const scan = await call('scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [customRule([root], ['*'])] } })
      assert.notEqual(scan.status, 200, root)
      assert.deepEqual(scan.body, { code: 'invalidInput', details: { operation: 'scan_cleanup_candidates', reason: 'protectedItem' }, retryable: false })
      await app.waitForOutput(refusal)
    }
    assert.equal(fs.readFileSync(key, 'utf8'), 'private key')

    // An allowed folder under the real path is cleaned as usual.
    write(path.join(drive, 'Profiles', 'alice', 'AppData', 'Local', 'Temp', 'old.tmp'), 'old')
    const run = await cleanWith(call, customRule([`${real}\\AppData\\Local\\Temp`], ['*.tmp']), 'temp')
    assert.equal(run.actions[0].status, 'completed', JSON.stringify(run.actions))
    assert.equal(fs.existsSync(path.join(drive, 'Profiles', 'alice', 'AppData', 'Local', 'Temp', 'old.tmp')), false)
    assert.equal(fs.readFileSync(key, 'utf8'), 'private key')
  })
})

describe('protected folders reached by another name', () => {
  test('drive D shows the profile: custom rules on D leave the credentials and the application\'s files', { timeout: 120_000 }, async (t) => {
    const sandbox = createSandbox()
    const drive = path.join(sandbox.root, 'drives', 'C')
    const home = path.join(drive, 'Users', 'alice')
    const own = path.join(home, 'AppData', 'Local', 'app.quillfern.desktop')
    // What `subst D: C:\Users\alice` makes.
    editDocument(sandbox, (document) => {
      document.drives.D = { root: home, fileSystem: 'NTFS', type: 'fixed', label: 'Alias', serial: 7, seekPenalty: false }
    })
    const { call } = await started(t, sandbox)
    write(path.join(home, '.ssh', 'id_rsa'), 'private key')
    write(path.join(drive, 'Data', 'old.tmp'), 'old')
    assert.equal((await cleanWith(call, customRule(['C:\\Data'], ['*.tmp']), 'earlier')).record.outcome, 'completed')
    write(path.join(own, 'cache', 'updates', 'setup.exe'), 'installer')
    write(path.join(home, 'AppData', 'Local', 'Other', 'b.txt'), 'text')
    const ownBefore = filesBelow(own)

    // The credentials under the other letter are what they are under C:: no custom rule may own them.
    const refused = await call('scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [customRule(['D:\\.ssh'], ['*'])] } })
    assert.deepEqual(refused.body, { code: 'invalidInput', details: { operation: 'scan_cleanup_candidates', reason: 'protectedItem' }, retryable: false })
    // The scan judges by identity as the run does: the application's files are neither offered
    // nor counted, and the run completes with what it was offered.
    const run = await cleanWith(call, customRule(['D:\\AppData\\Local'], ['*']), 'local')
    const [action] = run.actions
    assert.equal(action.status, 'completed', JSON.stringify(action))
    assert.equal(fs.readFileSync(path.join(home, '.ssh', 'id_rsa'), 'utf8'), 'private key')
    const left = filesBelow(own)
    for (const file of ownBefore) assert.ok(left.includes(file), `${file} is still there`)
    assert.equal(fs.existsSync(path.join(home, 'AppData', 'Local', 'Other', 'b.txt')), false)
    const history = await call('list_history', {})
    assert.equal(history.status, 200, JSON.stringify(history.body))
    assert.deepEqual(history.body.map((record) => record.operationId), ['local', 'earlier'])
  })

  test('the data folder linked back from elsewhere: a rule or an analysis delete over its real place leaves it', { timeout: 120_000 }, async (t) => {
    const sandbox = createSandbox()
    const drive = path.join(sandbox.root, 'drives', 'C')
    const own = path.join(drive, 'Users', 'alice', 'AppData', 'Local', 'app.quillfern.desktop')
    const real = path.join(drive, 'Data', 'qf-real')
    fs.mkdirSync(real, { recursive: true })
    fs.mkdirSync(own, { recursive: true })
    fs.symlinkSync(real, path.join(own, 'data'))
    const { call } = await started(t, sandbox)
    write(path.join(drive, 'Data', 'old.tmp'), 'old')
    assert.equal((await cleanWith(call, customRule(['C:\\Data'], ['*.tmp']), 'earlier')).record.outcome, 'completed')
    const kept = filesBelow(real)
    assert.ok(kept.includes('history.json'), JSON.stringify(kept))
    write(path.join(drive, 'Data', 'other.txt'), 'other')

    const run = await cleanWith(call, customRule(['C:\\Data'], ['*']), 'everything')
    assert.equal(run.actions[0].status, 'completed', JSON.stringify(run.actions))
    assert.equal(fs.existsSync(path.join(drive, 'Data', 'other.txt')), false)
    for (const [folder, name] of [['C:\\Data', 'qf-real'], ['C:\\Data\\qf-real', 'history.json']]) {
      const analysis = await call('analyze_path', { path: folder, refresh: true })
      assert.equal(analysis.status, 200, JSON.stringify(analysis.body))
      const entry = analysis.body.entries.find((e) => e.name === name)
      assert.ok(entry, `${name} is listed in ${folder}`)
      const deleted = await call('delete_analysis_entry_permanently', { scanId: analysis.body.scanId, selectedPath: entry.path })
      assert.notEqual(deleted.status, 200, `${name}: ${JSON.stringify(deleted.body)}`)
    }
    for (const file of kept) assert.ok(fs.existsSync(path.join(real, file)), `${file} is still there`)
    const history = await call('list_history', {})
    assert.equal(history.status, 200, JSON.stringify(history.body))
    assert.deepEqual(history.body.map((record) => [record.operationId, record.outcome]), [
      ['everything', 'completed'],
      ['earlier', 'completed'],
    ])
  })
})
