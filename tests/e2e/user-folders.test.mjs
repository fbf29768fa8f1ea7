// The user's folders where Linux desktops really keep them, on the default machine (no machine
// document) through the loopback host of the real executable: a home on a file system of its own
// (a separate partition, a network or an encrypted home; here a tmpfs, skipped where one cannot be
// mounted) and a data folder on one, and a home below /var (systems whose /home leads to
// /var/home). The application starts, and every feature scans and deletes the user's files there;
// the guards hold under every name of the profile.
//
// C: is the host's real "/" here: every file the tests delete lies in their own tmpfs or their
// own folder, and every rule they run is either the user's own (with roots there) or cleans the
// user's temporary folder, which is there too.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { after, describe, test } from 'node:test'
import { callCommand, customRule, defaultMachineEnv, startApp } from './harness.mjs'

const DAY_MS = 24 * 60 * 60 * 1000
const LARGE = 50 * 1024 * 1024 + 4096
const onC = (hostPath) => `C:${hostPath.replaceAll('/', '\\')}`

function write(file, content, { old = false } = {}) {
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, content)
  if (old) {
    const when = new Date(Date.now() - 10 * DAY_MS)
    fs.utimesSync(file, when, when)
  }
}

/** A fresh tmpfs in a new temporary folder, or null where mounting is not allowed. */
function mountDisk(prefix) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)))
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=160m,mode=0755', 'quillfern-e2e', dir], { stdio: 'ignore' })
    return dir
  } catch {
    fs.rmdirSync(dir)
    return null
  }
}

function unmount(dir) {
  try {
    execFileSync('umount', ['-l', dir], { stdio: 'ignore' })
    fs.rmdirSync(dir)
  } catch {}
}

/**
 * Every feature on the files of a profile (`profile` its Windows form, `home` its host folder):
 * a custom clean-up rule, the temp rule, project artefacts, large files, duplicates, analysis and
 * its delete, the uninstall catalogue and leftovers. Each deletion removes what was chosen.
 */
async function everyFeatureDeletes(app, home, profile, temp) {
  const call = (name, args) => callCommand(app, name, args)
  const inProfile = (relative) => `${profile}\\${relative.replaceAll('/', '\\')}`
  const host = (relative) => path.join(home, ...relative.split('/'))

  // A custom rule of the user's.
  for (let i = 0; i < 3; i += 1) write(host(`Junk/j${i}.tmp`), 'junk')
  write(host('Junk/keep.txt'), 'keep')
  const rule = customRule([inProfile('Junk')], ['*.tmp'])
  const customScan = await call('scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
  assert.equal(customScan.status, 200, JSON.stringify(customScan.body))
  const custom = await call('execute_cleanup', {
    request: { ruleIds: ['custom.mine'], dryRun: false },
    scanScope: { mode: 'custom', rules: [rule], scanId: customScan.body.customScanId },
    deepCleanupOperationId: 'homes-custom',
  })
  assert.equal(custom.status, 200, JSON.stringify(custom.body))
  assert.deepEqual([custom.body.actions[0].status, custom.body.actions[0].affectedItemCount], ['completed', 3], JSON.stringify(custom.body.actions))
  assert.deepEqual(fs.readdirSync(host('Junk')), ['keep.txt'])

  // The temp rule and project artefacts, from one standard scan.
  write(path.join(temp, 'old.tmp'), 'old temporary', { old: true })
  write(host('code/web/package.json'), '{}')
  write(host('code/web/node_modules/pad/index.js'), 'module.exports = 1')
  const scan = await call('scan_cleanup_candidates', { scanScope: { mode: 'standard' } })
  assert.equal(scan.status, 200, JSON.stringify(scan.body))
  const rule_ = (id) => scan.body.rules.find((each) => each.ruleId === id)
  const tempRule = rule_('system.user-temp')
  assert.equal(tempRule.status, 'found', JSON.stringify(tempRule).slice(0, 400))
  // Before anything runs: every place the temp rule would clean is the test's own.
  const tempOnWindows = tempRule.sources.map((source) => source.path)
  assert.deepEqual(tempOnWindows.length, 1, tempOnWindows.join(', '))
  assert.ok(tempOnWindows[0].toLowerCase().endsWith('\\old.tmp'), tempOnWindows[0])
  const projects = rule_('project.node-build-artifacts')
  assert.deepEqual(projects.sources.map((source) => source.path), [inProfile('code/web/node_modules')])
  const run = await call('execute_cleanup', {
    request: { ruleIds: ['system.user-temp', 'project.node-build-artifacts'], dryRun: false },
    scanScope: { mode: 'standard' },
    deepCleanupOperationId: 'homes-standard',
  })
  assert.equal(run.status, 200, JSON.stringify(run.body))
  assert.deepEqual(run.body.actions.map((a) => [a.ruleId, a.status, a.affectedItemCount]).sort(), [
    ['project.node-build-artifacts', 'completed', 1],
    ['system.user-temp', 'completed', 1],
  ], JSON.stringify(run.body.actions))
  assert.equal(fs.existsSync(path.join(temp, 'old.tmp')), false)
  assert.deepEqual(fs.readdirSync(host('code/web')), ['package.json'])

  // Large files (the smallest the search lists is 50 MiB).
  write(host('media/movie.mkv'), Buffer.alloc(LARGE, 1))
  write(host('media/small.txt'), 'small')
  const listing = await call('find_large_files', { path: inProfile('media'), minimumBytes: 0, refresh: true })
  assert.equal(listing.status, 200, JSON.stringify(listing.body))
  assert.deepEqual(listing.body.entries.map((each) => each.path), [inProfile('media/movie.mkv')])
  const large = await call('delete_files_permanently', { scanId: listing.body.scanId, selectedPaths: [inProfile('media/movie.mkv')] })
  assert.equal(large.status, 200, JSON.stringify(large.body))
  assert.deepEqual(fs.readdirSync(host('media')), ['small.txt'])

  // Duplicates.
  const photo = crypto.randomBytes(2048)
  write(host('dups/a/photo.jpg'), photo)
  write(host('dups/b/photo.jpg'), photo)
  write(host('dups/b/note.txt'), 'only here')  // the folders differ: the copies are the files
  const duplicates = await call('find_duplicate_files', { roots: [inProfile('dups')], minimumBytes: 1 })
  assert.equal(duplicates.status, 200, JSON.stringify(duplicates.body))
  const [group] = duplicates.body.groups
  assert.deepEqual(group.entries.map((entry) => entry.path), [inProfile('dups/a/photo.jpg'), inProfile('dups/b/photo.jpg')])
  const copy = group.entries[1]
  const removed = await call('delete_duplicate_files_permanently', {
    scanId: duplicates.body.scanId,
    candidates: [{ path: copy.path, expectedBytes: copy.bytes, expectedModifiedAtMs: copy.modifiedAtMs }],
  })
  assert.equal(removed.status, 200, JSON.stringify(removed.body))
  assert.deepEqual(removed.body.failed, [])
  assert.deepEqual(fs.readdirSync(host('dups/b')), ['note.txt'])
  assert.ok(fs.existsSync(host('dups/a/photo.jpg')))

  // Analysis and its delete.
  write(host('stuff/old/a.txt'), 'a')
  write(host('stuff/keep.txt'), 'k')
  const analysis = await call('analyze_path', { path: inProfile('stuff'), refresh: true })
  assert.equal(analysis.status, 200, JSON.stringify(analysis.body))
  const entry = analysis.body.entries.find((each) => each.name === 'old')
  assert.ok(entry, JSON.stringify(analysis.body.entries))
  const deleted = await call('delete_analysis_entry_permanently', { scanId: analysis.body.scanId, selectedPath: entry.path })
  assert.equal(deleted.status, 200, JSON.stringify(deleted.body))
  assert.deepEqual(fs.readdirSync(host('stuff')), ['keep.txt'])

  // The uninstall catalogue and the leftovers scan read the (empty) inventory.
  const catalogue = await call('scan_application_uninstall_catalog', {})
  assert.equal(catalogue.status, 200, JSON.stringify(catalogue.body))
  const leftovers = await call('scan_application_leftovers', {})
  assert.equal(leftovers.status, 200, JSON.stringify(leftovers.body))
}

/** A custom rule on `root` answers with a refusal and deletes nothing. */
async function refused(app, root) {
  const rule = customRule([root], ['*'])
  const scan = await callCommand(app, 'scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
  assert.notEqual(scan.status, 200, root)
}

const disk = mountDisk('quillfern-home-')

describe('the default machine with HOME on a file system of its own', { skip: disk ? false : 'a tmpfs cannot be mounted here' }, () => {
  let app

  after(async () => {
    await app?.stop()
    unmount(disk)
  })

  test('starts, and every feature scans and deletes the user\'s files; the guards hold under both names', { timeout: 180_000 }, async () => {
    const home = path.join(disk, 'bob')
    const temp = path.join(disk, 'bob-tmp')
    fs.mkdirSync(home, { recursive: true })
    fs.mkdirSync(temp, { mode: 0o700 })
    fs.chmodSync(temp, 0o700)
    write(path.join(home, '.ssh', 'id_rsa'), 'private key')
    app = await startApp({ root: disk, env: defaultMachineEnv(home, { QUILLFERN_SHELL_HOST: 'loopback', TMPDIR: temp }) })
    const history = await callCommand(app, 'list_history', {})
    assert.equal(history.status, 200, JSON.stringify(history.body))
    assert.ok(fs.readdirSync(path.join(home, '.local', 'share', 'app.quillfern.desktop', 'logs')).length > 0)

    // The profile is named through the drive the mounted file system has.
    const disks = await callCommand(app, 'list_disks', {})
    assert.equal(disks.status, 200, JSON.stringify(disks.body))
    const { blocks, bsize } = fs.statfsSync(disk)
    const own = disks.body.filter((each) => each.mountPoint !== 'C:\\' && each.totalBytes === blocks * bsize)
    assert.equal(own.length, 1, JSON.stringify(disks.body))
    const profile = `${own[0].mountPoint}bob`
    assert.match(profile, /^[D-Z]:\\bob$/, profile)
    await everyFeatureDeletes(app, home, profile, temp)

    // The protected folders hold under either name of the profile.
    for (const root of [`${profile}\\.ssh`, `${onC(home)}\\.ssh`]) await refused(app, root)
    assert.equal(fs.readFileSync(path.join(home, '.ssh', 'id_rsa'), 'utf8'), 'private key')
  })

  test('starts with only the data folder on it', { timeout: 60_000 }, async () => {
    await app?.stop()
    app = undefined
    const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quillfern-home-data-')))
    try {
      const data = path.join(disk, 'data')
      app = await startApp({ root: home, env: defaultMachineEnv(home, { QUILLFERN_SHELL_HOST: 'loopback', XDG_DATA_HOME: data }) })
      const history = await callCommand(app, 'list_history', {})
      assert.equal(history.status, 200, JSON.stringify(history.body))
      assert.ok(fs.readdirSync(path.join(data, 'app.quillfern.desktop', 'logs')).length > 0)
      await app.stop()
      app = undefined
    } finally {
      fs.rmSync(home, { recursive: true, force: true })
    }
  })
})

describe('the default machine with HOME below /var', () => {
  let app, base

  after(async () => {
    await app?.stop()
    if (base) fs.rmSync(base, { recursive: true, force: true })
  })

  test('every feature deletes the user\'s files; the system\'s folders around the home stay refused', { timeout: 180_000 }, async (t) => {
    if (!fs.existsSync('/var/tmp') || fs.statSync('/var/tmp').dev !== fs.statSync('/').dev) return t.skip('no /var/tmp on the root file system')
    base = fs.realpathSync(fs.mkdtempSync('/var/tmp/quillfern-e2e-'))
    const home = path.join(base, 'home', 'u')
    fs.mkdirSync(home, { recursive: true })
    write(path.join(base, 'other', 'beside.tmp'), 'not the user\'s')
    app = await startApp({ root: base, env: defaultMachineEnv(home, { QUILLFERN_SHELL_HOST: 'loopback' }) })
    await everyFeatureDeletes(app, home, onC(home), path.join(home, '.cache', 'quillfern-temp'))

    // Beside the home, /var stays the system's: a rule there finds the file and deletes nothing.
    const rule = customRule([onC(path.join(base, 'other'))], ['beside.tmp'])
    const scan = await callCommand(app, 'scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
    if (scan.status === 200) {
      const run = await callCommand(app, 'execute_cleanup', {
        request: { ruleIds: ['custom.mine'], dryRun: false },
        scanScope: { mode: 'custom', rules: [rule], scanId: scan.body.customScanId },
        deepCleanupOperationId: 'homes-beside',
      })
      assert.equal(run.status, 200, JSON.stringify(run.body))
      assert.equal(run.body.actions[0].affectedItemCount, 0, JSON.stringify(run.body.actions))
    }
    assert.equal(fs.readFileSync(path.join(base, 'other', 'beside.tmp'), 'utf8'), 'not the user\'s')

    // A scan through a /home-style link is refused with its reason.
    fs.symlinkSync(path.join(base, 'home'), path.join(base, 'linked-home'))
    const through = `${onC(path.join(base, 'linked-home'))}\\u\\stuff`
    for (const [name, args] of [
      ['analyze_path', { path: through, refresh: true }],
      ['find_large_files', { path: through, minimumBytes: 0, refresh: true }],
      ['find_duplicate_files', { roots: [through], minimumBytes: 1 }],
    ]) {
      const answer = await callCommand(app, name, args)
      assert.equal(answer.status, 500, `${name}: ${JSON.stringify(answer.body)}`)
      assert.equal(answer.body.details.reason, 'pathContainsLink', `${name}: ${JSON.stringify(answer.body)}`)
    }
  })
})
