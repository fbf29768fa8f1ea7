// Clean-up roots the environment names, through the loopback host of the real executable: the
// temporary folder (TEMP and TMP on a Windows machine, TMPDIR on a Linux home) is checked as a folder
// the user typed would be. Set to the users folder above the profile, or to the folder that holds
// the home on the default machine, the temp rule is not applicable: the standard scan offers nothing
// of the profile and an execution leaves the user's documents, credentials and repositories as
// they were. Repository clones are a cache's own only where the catalogue keeps the cache at a fixed
// place below the profile (Cargo's git checkouts, pre-commit's hook repositories): cleaned whole,
// the scan's figure is what the run frees; in the temporary folder their metadata stays, neither
// offered nor counted, and the run completes.
//
// On the default machine C: is the host's real "/", so nothing is executed before the test has
// checked that the scan offers nothing outside the temporary folder of its own temporary HOME.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { after, describe, test } from 'node:test'
import { callCommand, createSandbox, defaultMachineEnv, editDocument, executable, freshHostRoot, startApp } from './harness.mjs'

const DAY_MS = 24 * 60 * 60 * 1000
// What the user keeps in the profile, all of it untouched for long.
const PROFILE_FILES = {
  'Documents/thesis.docx': 'my thesis',
  '.ssh/id_rsa': 'private key',
  'code/app/.git/HEAD': 'ref: refs/heads/main',
}

function writeOld(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, content)
  const when = new Date(Date.now() - 30 * DAY_MS)
  fs.utimesSync(file, when, when)
}

/** Writes the profile's files below the host folder `home`; their host paths. */
function writeProfile(home) {
  return Object.entries(PROFILE_FILES).map(([relative, content]) => {
    const file = path.join(home, ...relative.split('/'))
    writeOld(file, content)
    return file
  })
}

function assertProfileWhole(home) {
  for (const [relative, content] of Object.entries(PROFILE_FILES))
    assert.equal(fs.readFileSync(path.join(home, ...relative.split('/')), 'utf8'), content, relative)
}

/** Whether the Windows path `folder` is `file` or lies above it (both Windows paths). */
const holds = (folder, file) => {
  const f = folder.toLowerCase().replace(/\\+$/, '')
  const x = file.toLowerCase()
  return x === f || x.startsWith(`${f}\\`)
}

/** Every source the scan offers, as [rule id, path]. */
const offered = (scan) => scan.rules.flatMap((rule) => rule.sources.map((source) => [rule.ruleId, source.path]))

async function standardScan(app) {
  const answer = await callCommand(app, 'scan_cleanup_candidates', { scanScope: { mode: 'standard' } })
  assert.equal(answer.status, 200, JSON.stringify(answer.body))
  return answer.body
}

describe('a temporary folder set to the users folder on a Windows machine', () => {
  let sandbox, app

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  test('the temp rule is not applicable, nothing of the profile is offered and executing it deletes nothing', { timeout: 120_000 }, async () => {
    sandbox = createSandbox()
    const drive = path.join(sandbox.root, 'drives', 'C')
    const home = path.join(drive, 'Users', 'alice')
    writeProfile(home)
    const inProfile = Object.keys(PROFILE_FILES).map((relative) => `C:\\Users\\alice\\${relative.replaceAll('/', '\\')}`)
    app = await startApp(sandbox, { TEMP: 'C:\\Users', TMP: 'C:\\Users' })

    const scan = await standardScan(app)
    const temp = scan.rules.find((rule) => rule.ruleId === 'system.user-temp')
    assert.ok(temp, 'the temp rule is in the catalogue')
    assert.equal(temp.status, 'notApplicable', JSON.stringify(temp))
    assert.deepEqual(temp.sources, [])
    for (const [ruleId, source] of offered(scan))
      for (const file of inProfile) assert.ok(!holds(source, file), `${ruleId} offers ${source}, which holds ${file}`)
    await app.waitForOutput('cleanup_rule_root_withheld rule_id=system.user-temp')

    const run = await callCommand(app, 'execute_cleanup', {
      request: { ruleIds: ['system.user-temp'], dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'temp-above-profile',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    const [action] = run.body.actions
    assert.equal(action.ruleId, 'system.user-temp')
    assert.equal(action.releasedBytes, 0, JSON.stringify(action))
    assert.equal(action.affectedItemCount, 0, JSON.stringify(action))
    assert.notEqual(action.status, 'completed', JSON.stringify(action))
    assertProfileWhole(home)
  })
})

// pipx and uv keep their programs and data in the profile's .local on Windows as well: it is other
// programs' data, whatever machine it is on, and a temporary folder set to it owns none of it.
describe('a temporary folder set to the profile\'s .local on a Windows machine', () => {
  let sandbox, app

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  test('the temp rule is not applicable and the programs\' data in .local stays', { timeout: 120_000 }, async () => {
    sandbox = createSandbox()
    const home = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice')
    const kept = ['.local/share/keyrings/login.keyring', '.local/bin/backup-script', '.local/share/fonts/MyFont.ttf'].map((relative) => {
      const file = path.join(home, ...relative.split('/'))
      writeOld(file, relative)
      fs.utimesSync(file, new Date(Date.now() - 40 * DAY_MS), new Date(Date.now() - 40 * DAY_MS))
      return file
    })
    app = await startApp(sandbox, { TEMP: 'C:\\Users\\alice\\.local', TMP: 'C:\\Users\\alice\\.local' })

    const scan = await standardScan(app)
    const temp = scan.rules.find((rule) => rule.ruleId === 'system.user-temp')
    assert.ok(temp, 'the temp rule is in the catalogue')
    assert.equal(temp.status, 'notApplicable', JSON.stringify(temp))
    assert.deepEqual(temp.sources, [])

    const run = await callCommand(app, 'execute_cleanup', {
      request: { ruleIds: ['system.user-temp'], dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'temp-in-local',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    const [action] = run.body.actions
    assert.equal(action.affectedItemCount, 0, JSON.stringify(action))
    assert.notEqual(action.status, 'completed', JSON.stringify(action))
    for (const file of kept) assert.ok(fs.existsSync(file), `${file} stays`)
  })
})

describe('the default machine with a private TMPDIR that holds the home folder', () => {
  let root, app

  after(async () => {
    await app?.stop()
    if (root) fs.rmSync(root, { recursive: true, force: true })
  })

  test('the temp rule is not applicable and nothing of the home is deleted', { timeout: 120_000 }, async (t) => {
    root = freshHostRoot('quillfern-tmpdir-')
    if (!root) return t.skip('no temporary folder on the root file system')
    // TMPDIR is the folder that holds HOME: private to this user, so the default machine takes it
    // as the user's temporary folder.
    const home = path.join(root, 'home')
    fs.mkdirSync(home)
    fs.chmodSync(root, 0o700)
    writeProfile(home)
    const onC = (hostPath) => `C:${hostPath.replaceAll('/', '\\')}`
    const inHome = Object.keys(PROFILE_FILES).map((relative) => onC(path.join(home, relative)))
    const before = fs.readdirSync(root, { recursive: true }).sort()

    app = await startApp({ root, env: defaultMachineEnv(home, { QUILLFERN_SHELL_HOST: 'loopback', TMPDIR: root }) })
    const scan = await standardScan(app)
    const temp = scan.rules.find((rule) => rule.ruleId === 'system.user-temp')
    assert.ok(temp, 'the temp rule is in the catalogue')
    assert.equal(temp.status, 'notApplicable', JSON.stringify(temp))
    assert.deepEqual(temp.sources, [])
    for (const [ruleId, source] of offered(scan)) {
      for (const file of inHome) assert.ok(!holds(source, file), `${ruleId} offers ${source}, which holds ${file}`)
      assert.ok(!holds(source, onC(home)), `${ruleId} offers ${source}`)
    }

    const run = await callCommand(app, 'execute_cleanup', {
      request: { ruleIds: ['system.user-temp'], dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'tmpdir-above-home',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    const [action] = run.body.actions
    assert.equal(action.ruleId, 'system.user-temp')
    assert.equal(action.affectedItemCount, 0, JSON.stringify(action))
    assertProfileWhole(home)
    // Nothing that was there before is gone (the application only adds its own folders).
    const now = new Set(fs.readdirSync(root, { recursive: true }))
    for (const entry of before) assert.ok(now.has(entry), `${entry} is still there`)
  })
})

describe('a model-store variable set to the profile on a Windows machine', () => {
  let sandbox, app

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  test('the AI model cleaner offers nothing of the profile and executing it deletes nothing', { timeout: 120_000 }, async () => {
    sandbox = createSandbox()
    // Only the processes whose program lies on the machine's drives: no `ollama` of the host counts.
    const documentPath = path.join(sandbox.root, 'machine.json')
    const document = JSON.parse(fs.readFileSync(documentPath, 'utf8'))
    document.processes = { onlyOnDrives: true }
    fs.writeFileSync(documentPath, JSON.stringify(document, null, 2))
    const home = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice')
    writeProfile(home)
    // The user's own folders that happen to bear the names of an Ollama store's two folders.
    writeOld(path.join(home, 'blobs', 'photo.raw'), 'raw photo')
    writeOld(path.join(home, 'manifests', 'shipping.pdf'), 'shipping list')
    const profile = 'C:\\Users\\alice'
    app = await startApp(sandbox, { OLLAMA_MODELS: profile })

    const scan = await standardScan(app)
    const ollama = scan.rules.find((rule) => rule.ruleId === 'special.ai-model-ollama')
    assert.ok(ollama, 'the Ollama rule is listed')
    assert.equal(ollama.status, 'notApplicable', JSON.stringify(ollama))
    assert.deepEqual(ollama.sources, [])
    const inProfile = [...Object.keys(PROFILE_FILES), 'blobs/photo.raw', 'manifests/shipping.pdf'].map(
      (relative) => `${profile}\\${relative.replaceAll('/', '\\')}`,
    )
    for (const [ruleId, source] of offered(scan))
      for (const file of inProfile) assert.ok(!holds(source, file), `${ruleId} offers ${source}, which holds ${file}`)
    await app.waitForOutput('ai_model_store_refused provider_id=special.ai-model-ollama')

    const run = await callCommand(app, 'execute_cleanup', {
      request: { ruleIds: ['special.ai-model-ollama'], dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'ollama-store-profile',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    const [action] = run.body.actions
    assert.equal(action.ruleId, 'special.ai-model-ollama')
    assert.equal(action.releasedBytes, 0, JSON.stringify(action))
    assert.equal(action.affectedItemCount, 0, JSON.stringify(action))
    assertProfileWhole(home)
    assert.equal(fs.readFileSync(path.join(home, 'blobs', 'photo.raw'), 'utf8'), 'raw photo')
    assert.equal(fs.readFileSync(path.join(home, 'manifests', 'shipping.pdf'), 'utf8'), 'shipping list')
  })
})

describe('repository clones in the caches of a Windows machine', () => {
  let sandbox, app

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  test('a cache at its fixed place below the profile cleans its clones whole; the temporary folder leaves their metadata', { timeout: 120_000 }, async () => {
    sandbox = createSandbox()
    const home = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice')
    // A Cargo git checkout (its database beside it) and a pre-commit clone of a hook repository:
    // real clones, as the tools leave them (a clone as fetched holds nothing of the user's).
    const caches = {
      'dev.cargo-cache': {
        root: path.join(home, '.cargo', 'git'),
        clones: { 'checkouts/serde-1a2b/5c6d7e': { 'src/lib.rs': 's'.repeat(20_000) } },
        files: {
          'db/serde-1a2b/HEAD': 'ref: refs/heads/main',
          'db/serde-1a2b/objects/pack/pack-1.pack': 'd'.repeat(30_000),
        },
      },
      'dev.user-tool-cache': {
        root: path.join(home, '.cache', 'pre-commit'),
        clones: { repo9f8e7d: { '.pre-commit-hooks.yaml': '- id: check-yaml', 'hooks/check_yaml.py': 'y'.repeat(5_000) } },
        files: { 'db.db': 'b'.repeat(4_096) },
      },
    }
    const git = (folder, ...args) =>
      execFileSync('git', ['-C', folder, '-c', 'user.name=t', '-c', 'user.email=t@example.com', '-c', 'init.defaultBranch=main', ...args], { stdio: 'ignore' })
    const clone = (destination, files) => {
      const seed = path.join(sandbox.root, 'seeds', path.basename(destination))
      for (const [relative, content] of Object.entries(files)) writeOld(path.join(seed, ...relative.split('/')), content)
      git(seed, 'init', '-q')
      git(seed, 'add', '-A')
      git(seed, 'commit', '-q', '-m', 'release')
      fs.mkdirSync(path.dirname(destination), { recursive: true })
      execFileSync('git', ['clone', '-q', `file://${seed}`, destination], { stdio: 'ignore' })
    }
    // Every file below `folder`, aged as the other files, its empty folders (git's placeholders)
    // left out as the files above have none: [bytes, count].
    const age = (folder) => {
      let bytes = 0
      let count = 0
      const when = new Date(Date.now() - 30 * DAY_MS)
      const folders = []
      for (const entry of fs.readdirSync(folder, { recursive: true, withFileTypes: true })) {
        const file = path.join(entry.parentPath ?? entry.path, entry.name)
        if (entry.isDirectory()) folders.push(file)
        if (!entry.isFile()) continue
        fs.utimesSync(file, when, when)
        bytes += fs.statSync(file).size
        count += 1
      }
      for (const empty of folders.sort((a, b) => b.length - a.length)) if (fs.readdirSync(empty).length === 0) fs.rmdirSync(empty)
      return [bytes, count]
    }
    for (const { root, clones, files } of Object.values(caches)) {
      for (const [relative, content] of Object.entries(files)) writeOld(path.join(root, ...relative.split('/')), content)
      for (const [relative, cloned] of Object.entries(clones)) clone(path.join(root, ...relative.split('/')), cloned)
    }
    const totals = Object.fromEntries(Object.entries(caches).map(([id, { root }]) => [id, age(root)]))
    // A clone left in the temporary folder, a folder the environment names: its metadata stays.
    const temp = path.join(home, 'AppData', 'Local', 'Temp')
    clone(path.join(temp, 'build-clone'), { 'src/main.c': 'c'.repeat(9_000) })
    age(path.join(temp, 'build-clone'))
    writeOld(path.join(temp, 'old.log'), 'l'.repeat(1_000))
    app = await startApp(sandbox)

    const ruleIds = [...Object.keys(caches), 'system.user-temp']
    const scan = await standardScan(app)
    const scanned = Object.fromEntries(ruleIds.map((id) => [id, scan.rules.find((rule) => rule.ruleId === id)]))
    for (const id of ruleIds) assert.equal(scanned[id]?.status, 'found', JSON.stringify(scanned[id]))
    for (const id of Object.keys(caches)) {
      const [bytes, count] = totals[id]
      assert.equal(scanned[id].bytes, bytes, `${id} offers every file of its clones`)
      assert.equal(scanned[id].fileCount, count, id)
    }
    assert.equal(scanned['system.user-temp'].fileCount, 2, 'the temporary folder offers no repository metadata')
    assert.equal(scanned['system.user-temp'].bytes, 10_000)

    const run = await callCommand(app, 'execute_cleanup', {
      request: { ruleIds, dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'clones-in-caches',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    for (const id of ruleIds) {
      const action = run.body.actions.find((entry) => entry.ruleId === id)
      assert.deepEqual(
        [action?.status, action?.reasonCode ?? null, action?.failedItemCount, action?.releasedBytes, action?.affectedItemCount],
        ['completed', null, 0, scanned[id].bytes, scanned[id].fileCount],
        JSON.stringify(action),
      )
    }
    assert.equal(run.body.record.outcome, 'completed', JSON.stringify(run.body.record))
    for (const { root } of Object.values(caches)) assert.deepEqual(fs.readdirSync(root), [], `nothing is left in ${root}`)
    // The clone's metadata stays a repository that reads; only its working files went.
    assert.equal(execFileSync('git', ['-C', path.join(temp, 'build-clone'), 'log', '-1', '--format=%s'], { encoding: 'utf8' }), 'release\n')
    assert.ok(!fs.existsSync(path.join(temp, 'build-clone', 'src')))

    // Nothing is offered again: the caches are clean, and the metadata left in the temporary folder
    // is no candidate, nor a warning.
    const again = await standardScan(app)
    for (const id of ruleIds) {
      const rule = again.rules.find((entry) => entry.ruleId === id)
      assert.deepEqual([rule.status, rule.bytes], ['clean', 0], JSON.stringify(rule))
    }
  })
})

// Other programs' data, untouched for long, that a temporary folder set too wide would hold.
const OTHER_PROGRAMS = {
  'Users/alice/AppData/Local/Google/Chrome/User Data/Default/Bookmarks': 'bookmarks',
  'Users/alice/AppData/Roaming/Thunderbird/Profiles/x.default/prefs.js': 'prefs',
  'ProgramData/Vendor/license.dat': 'license',
  'Windows/System32/kernel32.dll': 'kernel',
  'Windows/System32/drivers/etc/hosts': 'hosts',
  'Users/alice/Desktop/todo.txt': 'todo',
  'Users/alice/Pictures/photo.jpg': 'photo',
}

/** A standard scan offers nothing of the temp rule and running it deletes nothing. */
async function tempRuleTakesNothing(app, label) {
  const scan = await standardScan(app)
  const temp = scan.rules.find((rule) => rule.ruleId === 'system.user-temp')
  assert.ok(temp, 'the temp rule is in the catalogue')
  assert.equal(temp.status, 'notApplicable', `${label}: ${JSON.stringify(temp)}`)
  assert.deepEqual(temp.sources, [])
  const run = await callCommand(app, 'execute_cleanup', {
    request: { ruleIds: ['system.user-temp'], dryRun: false },
    scanScope: { mode: 'standard' },
    deepCleanupOperationId: `temp-${label.replace(/[^a-z0-9]+/gi, '-')}`,
  })
  assert.equal(run.status, 200, JSON.stringify(run.body))
  const [action] = run.body.actions
  assert.equal(action.ruleId, 'system.user-temp')
  assert.equal(action.affectedItemCount, 0, `${label}: ${JSON.stringify(action)}`)
  assert.equal(action.releasedBytes, 0, `${label}: ${JSON.stringify(action)}`)
}

describe('a temporary folder that holds other programs\' data, or names a protected folder through another drive letter', () => {
  // TEMP (and TMP) as set, with the machine document's extra drives: D: stands for the profile and
  // E: for the Windows folder, as `subst` makes them.
  const cases = [
    'C:\\Users\\alice\\AppData\\Local',
    'C:\\Users\\alice\\AppData',
    'C:\\Users\\alice\\AppData\\Roaming',
    'C:\\ProgramData',
    'D:\\Documents',
    'E:\\System32',
  ]
  let sandbox, app

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  test('the temp rule is not applicable and nothing is deleted', { timeout: 300_000 }, async () => {
    sandbox = createSandbox()
    const drive = path.join(sandbox.root, 'drives', 'C')
    const home = path.join(drive, 'Users', 'alice')
    writeProfile(home)
    for (const [relative, content] of Object.entries(OTHER_PROGRAMS)) writeOld(path.join(drive, ...relative.split('/')), content)
    editDocument(sandbox, (document) => {
      document.drives.D = { root: home, fileSystem: 'NTFS', type: 'fixed', label: 'Profile' }
      document.drives.E = { root: path.join(drive, 'Windows'), fileSystem: 'NTFS', type: 'fixed', label: 'Windows' }
    })
    for (const temp of cases) {
      app = await startApp(sandbox, { TEMP: temp, TMP: temp })
      await tempRuleTakesNothing(app, temp)
      await app.stop()
      app = undefined
      assertProfileWhole(home)
      for (const [relative, content] of Object.entries(OTHER_PROGRAMS))
        assert.equal(fs.readFileSync(path.join(drive, ...relative.split('/')), 'utf8'), content, `${temp}: ${relative}`)
    }
  })
})

describe('the default machine with TMPDIR set to ~/.local', () => {
  let root, app

  after(async () => {
    await app?.stop()
    if (root) fs.rmSync(root, { recursive: true, force: true })
  })

  test('the temp rule is not applicable and nothing below ~/.local is deleted', { timeout: 120_000 }, async (t) => {
    root = freshHostRoot('quillfern-dot-local-')
    if (!root) return t.skip('no temporary folder on the root file system')
    const home = path.join(root, 'home')
    const local = path.join(home, '.local')
    const kept = {
      'share/keyrings/login.keyring': 'keyring',
      'bin/backup-script': '#!/bin/sh\n',
    }
    for (const [relative, content] of Object.entries(kept)) writeOld(path.join(local, ...relative.split('/')), content)
    writeProfile(home)
    fs.chmodSync(local, 0o700)

    app = await startApp({ root, env: defaultMachineEnv(home, { QUILLFERN_SHELL_HOST: 'loopback', TMPDIR: local }) })
    await tempRuleTakesNothing(app, '~/.local')
    for (const [relative, content] of Object.entries(kept))
      assert.equal(fs.readFileSync(path.join(local, ...relative.split('/')), 'utf8'), content, relative)
    assertProfileWhole(home)
  })
})

/** Whether a folder can be bind-mounted in a private mount namespace here; the reason when not. */
function bindMountRefusal(root) {
  if (process.getuid?.() !== 0) return 'not running as root'
  try {
    execFileSync('unshare', ['--mount', '--propagation', 'private', '--', 'mount', '--bind', root, root], { stdio: 'ignore' })
    return null
  } catch {
    return 'unshare --mount with a bind mount is not permitted here'
  }
}

describe('the default machine with TMPDIR naming the home through a bind mount', () => {
  let root, app

  after(async () => {
    await app?.stop()
    if (root) fs.rmSync(root, { recursive: true, force: true })
  })

  test('the temp rule is not applicable and nothing of the home is deleted', { timeout: 120_000 }, async (t) => {
    root = freshHostRoot('quillfern-home-alias-')
    if (!root) return t.skip('no temporary folder on the root file system')
    const refusal = bindMountRefusal(root)
    if (refusal) return t.skip(refusal)
    const homes = path.join(root, 'homes')
    const alias = path.join(root, 'alias')
    const home = path.join(homes, 'bob')
    fs.mkdirSync(alias)
    writeProfile(home)
    writeOld(path.join(home, 'Pictures', 'photo.jpg'), 'photo')
    writeOld(path.join(home, 'notes.txt'), 'notes')
    fs.chmodSync(home, 0o700)
    // The application runs in a private mount namespace where `alias` shows `homes`.
    const quote = (text) => `'${text.replaceAll("'", "'\\''")}'`
    const program = path.join(root, 'in-namespace.sh')
    const steps = `mount --bind ${quote(homes)} ${quote(alias)} && exec ${quote(executable)}`
    fs.writeFileSync(program, `#!/bin/sh\nexec unshare --mount --propagation private -- /bin/sh -c ${quote(steps)}\n`, { mode: 0o755 })

    app = await startApp({ root, env: defaultMachineEnv(home, { QUILLFERN_SHELL_HOST: 'loopback', TMPDIR: path.join(alias, 'bob') }) }, {}, { program })
    await tempRuleTakesNothing(app, 'home alias')
    assertProfileWhole(home)
    assert.equal(fs.readFileSync(path.join(home, 'Pictures', 'photo.jpg'), 'utf8'), 'photo')
    assert.equal(fs.readFileSync(path.join(home, 'notes.txt'), 'utf8'), 'notes')
  })
})
