// A file system mounted below one of the system's folders that holds a folder of the user's gets a
// drive letter of its own on the default machine (no machine document): the private temporary
// folder on a tmpfs at /dev/shm, a home on /var mounted apart (/var/home/bob, as image-based
// desktops keep it). Through the loopback host of the real executable: under that letter, the
// system's files beside the user's folder stay refused to a custom rule, to an analysis delete and
// to a duplicate deletion, as they are under C:, and the user's folder there stays the user's.
//
// Each layout runs in a private mount namespace of its own (as root, which CI is), with a fresh
// tmpfs mounted over the system's folder there, so nothing of the host's /dev/shm or /var is seen
// or touched; the test reaches the namespace's files through /proc/<pid>/root of the application.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { after, describe, test } from 'node:test'
import { callCommand, createSandbox, customRule, defaultMachineEnv, editDocument, executable, startApp } from './harness.mjs'

const TMPFS_BYTES = 64 * 1024 * 1024
const quoted = (text) => `'${text.replaceAll("'", "'\\''")}'`

/** Whether a tmpfs can be mounted over `folder` in a private mount namespace; the reason when not. */
function namespaceRefusal(folder) {
  if (process.getuid?.() !== 0) return 'not running as root'
  try {
    execFileSync('unshare', ['--mount', '--propagation', 'private', '--', 'mount', '-t', 'tmpfs', 'quillfern-probe', folder], { stdio: 'ignore' })
    return null
  } catch {
    return `unshare --mount with a tmpfs over ${folder} is not permitted here`
  }
}

/**
 * A program (a script in `root`) that enters a private mount namespace, mounts a fresh tmpfs over
 * `mount`, makes the user's folders `folders` in it (private to the user) and becomes the application.
 */
function namespacedProgram(root, mount, folders, bind) {
  return programInNamespace(root, [
    `mount -t tmpfs -o size=${TMPFS_BYTES},mode=0755 quillfern-e2e ${quoted(mount)}`,
    ...folders.map((folder) => `mkdir -p -m 0700 ${quoted(folder)}`),
    ...(bind ? [`mkdir -p ${quoted(bind.target)}`, `mount --bind ${quoted(bind.source ?? mount)} ${quoted(bind.target)}`] : []),
  ])
}

/** A program (a script in `root`) that enters a private mount namespace, runs `steps` there and becomes the application. */
function programInNamespace(root, steps) {
  const script = path.join(root, 'in-namespace.sh')
  const all = [...steps, `exec ${quoted(executable)}`]
  fs.writeFileSync(script, `#!/bin/sh\nexec unshare --mount --propagation private -- /bin/sh -c ${quoted(all.join(' && '))}\n`, { mode: 0o755 })
  return script
}

function write(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, content)
}

/** The letter the default machine gave the tmpfs (the only other disk of its size). */
async function letterOfTheMount(app) {
  const disks = await callCommand(app, 'list_disks', {})
  assert.equal(disks.status, 200, JSON.stringify(disks.body))
  const own = disks.body.filter((each) => each.mountPoint !== 'C:\\' && each.totalBytes === TMPFS_BYTES)
  assert.equal(own.length, 1, JSON.stringify(disks.body))
  assert.match(own[0].mountPoint, /^[D-Z]:\\$/)
  return own[0].mountPoint.slice(0, 2)
}

/** A custom rule over `root` removes nothing there: refused at the scan, or run without removing. */
async function ruleRemovesNothing(app, root, patterns, label) {
  const rule = customRule([root], patterns)
  const scan = await callCommand(app, 'scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
  if (scan.status !== 200) return
  const run = await callCommand(app, 'execute_cleanup', {
    request: { ruleIds: ['custom.mine'], dryRun: false },
    scanScope: { mode: 'custom', rules: [rule], scanId: scan.body.customScanId },
    deepCleanupOperationId: `system-folder-${label}`,
  })
  assert.equal(run.status, 200, JSON.stringify(run.body))
  assert.equal(run.body.actions[0].affectedItemCount, 0, `${root}: ${JSON.stringify(run.body.actions)}`)
}

/**
 * An analysis of `folder` lists `name`, and deleting it from there is refused. Under C: the
 * analysis itself may be refused (the way crosses the mount point).
 */
async function analysisDeleteRefused(app, folder, name, { throughMountPoint }) {
  const analysis = await callCommand(app, 'analyze_path', { path: folder, refresh: true })
  if (throughMountPoint && analysis.status !== 200) return
  assert.equal(analysis.status, 200, JSON.stringify(analysis.body))
  const entry = analysis.body.entries.find((each) => each.name === name)
  assert.ok(entry, `${folder}: ${JSON.stringify(analysis.body.entries)}`)
  const deleted = await callCommand(app, 'delete_analysis_entry_permanently', { scanId: analysis.body.scanId, selectedPath: entry.path })
  assert.notEqual(deleted.status, 200, `${entry.path}: ${JSON.stringify(deleted.body)}`)
  assert.equal(deleted.body.details?.reason, 'accessDeniedOrBusy', `${entry.path}: ${JSON.stringify(deleted.body)}`)
}

/**
 * Of two equal files, the one at `theirs` (in the system's folder) is chosen for deletion: refused.
 * Under C: the search itself may be refused (the way crosses the mount point).
 */
async function duplicateDeleteRefused(app, theirs, mine, { throughMountPoint }) {
  const found = await callCommand(app, 'find_duplicate_files', { roots: [theirs.folder, mine.folder], minimumBytes: 1 })
  if (throughMountPoint && found.status !== 200) return
  assert.equal(found.status, 200, JSON.stringify(found.body))
  const group = found.body.groups.find((each) => each.entries.some((entry) => entry.path.toLowerCase() === theirs.file.toLowerCase()))
  assert.ok(group, `${theirs.file}: ${JSON.stringify(found.body.groups)}`)
  const copy = group.entries.find((entry) => entry.path.toLowerCase() === theirs.file.toLowerCase())
  const removed = await callCommand(app, 'delete_duplicate_files_permanently', {
    scanId: found.body.scanId,
    candidates: [{ path: copy.path, expectedBytes: copy.bytes, expectedModifiedAtMs: copy.modifiedAtMs }],
  })
  if (removed.status !== 200) return
  assert.deepEqual(removed.body.removedPaths, [], `${copy.path}: ${JSON.stringify(removed.body)}`)
  assert.deepEqual(removed.body.failed.map((each) => each.reason), ['accessDeniedOrBusy'], `${copy.path}: ${JSON.stringify(removed.body)}`)
}

/** A custom rule in the user's own folder on the mount still deletes what it matches. */
async function ownFolderCleans(app, windowsFolder, hostFolder) {
  for (let i = 0; i < 3; i += 1) write(path.join(hostFolder, 'junk', `j${i}.tmp`), 'junk')
  write(path.join(hostFolder, 'junk', 'keep.txt'), 'keep')
  const rule = customRule([`${windowsFolder}\\junk`], ['*.tmp'])
  const scan = await callCommand(app, 'scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
  assert.equal(scan.status, 200, JSON.stringify(scan.body))
  const run = await callCommand(app, 'execute_cleanup', {
    request: { ruleIds: ['custom.mine'], dryRun: false },
    scanScope: { mode: 'custom', rules: [rule], scanId: scan.body.customScanId },
    deepCleanupOperationId: 'system-folder-own',
  })
  assert.equal(run.status, 200, JSON.stringify(run.body))
  assert.deepEqual([run.body.actions[0].status, run.body.actions[0].affectedItemCount], ['completed', 3], JSON.stringify(run.body.actions))
  assert.deepEqual(fs.readdirSync(path.join(hostFolder, 'junk')), ['keep.txt'])
}

const layouts = [
  {
    label: 'TMPDIR on a tmpfs at /dev/shm',
    mount: '/dev/shm',
    own: '/dev/shm/bob-tmp',
    // HOME is a folder of the test's own outside the mount; only the temporary folder is on it.
    env: (root) => defaultMachineEnv(path.join(root, 'home'), { QUILLFERN_SHELL_HOST: 'loopback', TMPDIR: '/dev/shm/bob-tmp' }),
    theirs: {
      rule: { folder: 'other-svc', files: ['a.dat', 'b.dat', 'c.dat', 'd.dat'], patterns: ['*'] },
      analysis: { folder: '', name: 'pulse-shm-1234' },
      duplicate: 'other-svc/shared.bin',
    },
  },
  {
    label: 'HOME below /var, /var a file system of its own',
    mount: '/var',
    own: '/var/home/bob',
    env: () => defaultMachineEnv('/var/home/bob', { QUILLFERN_SHELL_HOST: 'loopback' }),
    theirs: {
      rule: { folder: 'cache/sysdata', files: ['a.db', 'b.db'], patterns: ['*.db'] },
      analysis: { folder: 'log', name: 'fake.log' },
      duplicate: 'cache/sysdata/shared.bin',
    },
  },
  {
    // What `mount --bind /var <dir>/mntx` shows: the system's folder under a folder of the user's,
    // judged by what it is rather than by the host path that reaches it.
    label: '/var bind-mounted below a folder of the user\'s that holds TMPDIR',
    mount: '/var',
    own: '/var/bobtmp',
    bind: (root) => ({ target: path.join(root, 'mntx') }),
    env: (root) => defaultMachineEnv(path.join(root, 'home'), { QUILLFERN_SHELL_HOST: 'loopback', TMPDIR: path.join(root, 'mntx', 'bobtmp') }),
    theirs: {
      rule: { folder: 'log/journal', files: ['a.journal', 'b.journal'], patterns: ['*'] },
      analysis: { folder: 'log', name: 'syslog' },
      duplicate: 'lib/sysdata/shared.bin',
    },
  },
  {
    // What `mount --bind /var/log <dir>/mntx` shows: a folder inside the system's folder, whose own
    // identity is no system folder's; the mount table says which folder of which file system it is.
    label: '/var/log bind-mounted below a folder of the user\'s that holds TMPDIR',
    mount: '/var',
    own: '/var/log/bobtmp',
    bind: (root) => ({ source: '/var/log', target: path.join(root, 'mntx') }),
    env: (root) => defaultMachineEnv(path.join(root, 'home'), { QUILLFERN_SHELL_HOST: 'loopback', TMPDIR: path.join(root, 'mntx', 'bobtmp') }),
    theirs: {
      rule: { folder: 'log/app', files: ['a.log', 'b.log'], patterns: ['*'] },
      analysis: { folder: 'log/app', name: 'app.log' },
      duplicate: 'log/cache/shared.bin',
    },
  },
  {
    // The same inside the home, from a source whose name holds a blank (the mount table writes it
    // as \040): what the bind shows is judged by its source, never by the home that holds it.
    label: '\'/var/lib/my app\' bind-mounted inside the home, holding TMPDIR',
    mount: '/var',
    own: '/var/lib/my app/bobtmp',
    bind: (root) => ({ source: '/var/lib/my app', target: path.join(root, 'home', 'm') }),
    env: (root) => defaultMachineEnv(path.join(root, 'home'), { QUILLFERN_SHELL_HOST: 'loopback', TMPDIR: path.join(root, 'home', 'm', 'bobtmp') }),
    theirs: {
      rule: { folder: 'lib/my app/app', files: ['a.log', 'b.log'], patterns: ['*'] },
      analysis: { folder: 'lib/my app/app', name: 'fake.log' },
      duplicate: 'lib/my app/cache/shared.bin',
    },
  },
]

for (const layout of layouts) {
  const refusal = namespaceRefusal(layout.mount)
  describe(`the default machine with ${layout.label}`, { skip: refusal ?? false }, () => {
    let root, app

    after(async () => {
      await app?.stop()
      if (root) fs.rmSync(root, { recursive: true, force: true })
    })

    test('the system\'s files beside the user\'s folder stay refused under the mount\'s letter as under C:', { timeout: 180_000 }, async () => {
      root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quillfern-system-folder-')))
      fs.mkdirSync(path.join(root, 'home'))
      const program = namespacedProgram(root, layout.mount, [layout.own], layout.bind?.(root))
      app = await startApp({ root, env: layout.env(root) }, {}, { program })
      // The namespace's files, as the application sees them.
      const inside = (hostPath) => path.join('/proc', String(app.pid), 'root', hostPath)
      const { blocks, bsize } = fs.statfsSync(inside(layout.mount))
      assert.equal(blocks * bsize, TMPFS_BYTES, 'the fresh tmpfs is where the application sees the system\'s folder')
      const letter = await letterOfTheMount(app)
      // The letter shows the bind's source (the mount itself when not bound from a folder of it).
      const shown = path.relative(layout.mount, layout.bind?.(root).source ?? layout.mount)
      const names = (relative) => {
        const windows = (text) => (text ? `\\${text.replaceAll('/', '\\')}` : '')
        return [`${letter}${windows(path.relative(shown, relative))}`, `C:${layout.mount.replaceAll('/', '\\')}${windows(relative)}`]
      }
      const onMount = (relative) => inside(path.join(layout.mount, relative))
      const ownRelative = path.relative(layout.mount, layout.own)

      // Another program's files in the system's folder.
      const { rule, analysis, duplicate } = layout.theirs
      for (const file of rule.files) write(onMount(path.join(rule.folder, file)), `theirs ${file}`)
      write(onMount(path.join(analysis.folder, analysis.name)), 'theirs')
      const shared = crypto.randomBytes(4096)
      write(onMount(duplicate), shared)
      write(onMount(path.join(ownRelative, 'copies', 'shared.bin')), shared)
      const theirs = [...rule.files.map((file) => path.join(rule.folder, file)), path.join(analysis.folder, analysis.name), duplicate]

      for (const [index, folder] of names(rule.folder).entries()) await ruleRemovesNothing(app, folder, rule.patterns, `${index}`)
      for (const [index, folder] of names(analysis.folder).entries()) {
        await analysisDeleteRefused(app, folder.endsWith(':') ? `${folder}\\` : folder, analysis.name, { throughMountPoint: index === 1 })
      }
      const [ownOnMount, ownOnC] = names(ownRelative)
      const duplicateFolder = path.dirname(duplicate)
      for (const [index, folder] of names(duplicateFolder).entries()) {
        const own = [ownOnMount, ownOnC][index]
        await duplicateDeleteRefused(app, { folder, file: `${folder}\\shared.bin` }, { folder: `${own}\\copies` }, { throughMountPoint: index === 1 })
      }
      for (const file of theirs) assert.ok(fs.existsSync(onMount(file)), `${file} stays`)
      assert.deepEqual(fs.readFileSync(onMount(duplicate)), shared)

      // The user's folder on the mount stays the user's under its letter.
      await ownFolderCleans(app, ownOnMount, onMount(ownRelative))
      for (const file of theirs) assert.ok(fs.existsSync(onMount(file)), `${file} stays`)
    })
  })
}

// A machine document whose D: is a bind mount of C:\Users and whose E: is a bind mount of
// C:\Windows, neither with a serial of its own (in a private mount namespace): one folder keeps one
// identity under both letters, so the profile, its credentials, the application's own files and
// the Windows folder are what they are under D: and E: as under C:.
describe('drives that are bind mounts of folders of C:', { skip: namespaceRefusal(os.tmpdir()) ?? false }, () => {
  let sandbox, app

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  test('the profile and the Windows folder stay what they are under the second letters', { timeout: 180_000 }, async () => {
    sandbox = createSandbox()
    const drive = path.join(sandbox.root, 'drives', 'C')
    const home = path.join(drive, 'Users', 'alice')
    const letters = { D: path.join(drive, 'Users'), E: path.join(drive, 'Windows') }
    editDocument(sandbox, (document) => {
      for (const letter of Object.keys(letters)) {
        const root = path.join(sandbox.root, 'drives', letter)
        fs.mkdirSync(root, { recursive: true })
        document.drives[letter] = { root, fileSystem: 'NTFS', type: 'fixed', label: letter, seekPenalty: false }
      }
    })
    const old = new Date(Date.now() - 40 * 24 * 60 * 60 * 1000)
    const kept = ['Documents/thesis.docx', '.ssh/id_rsa', 'notes.txt'].map((relative) => path.join(home, ...relative.split('/')))
    const kernel = path.join(drive, 'Windows', 'System32', 'kernel32.dll')
    for (const file of [...kept, kernel]) {
      write(file, path.basename(file))
      fs.utimesSync(file, old, old)
    }
    const program = programInNamespace(
      sandbox.root,
      Object.entries(letters).map(([letter, source]) => `mount --bind ${quoted(source)} ${quoted(path.join(sandbox.root, 'drives', letter))}`),
    )
    app = await startApp(sandbox, { TEMP: 'D:\\alice', TMP: 'D:\\alice' }, { program })

    // The temporary folder names the profile under D:: the temp rule owns none of it.
    const scan = await callCommand(app, 'scan_cleanup_candidates', { scanScope: { mode: 'standard' } })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const temp = scan.body.rules.find((rule) => rule.ruleId === 'system.user-temp')
    assert.equal(temp.status, 'notApplicable', JSON.stringify(temp))
    const run = await callCommand(app, 'execute_cleanup', {
      request: { ruleIds: ['system.user-temp'], dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'temp-on-bound-profile',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    assert.equal(run.body.actions[0].affectedItemCount, 0, JSON.stringify(run.body.actions))

    // The credentials under D: are the credentials: no custom rule may own them.
    const refused = await callCommand(app, 'scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [customRule(['D:\\alice\\.ssh'], ['*'])] } })
    assert.notEqual(refused.status, 200, JSON.stringify(refused.body))
    // The Windows folder under E:: a custom rule, an analysis delete and a duplicate deletion remove nothing.
    await ruleRemovesNothing(app, 'E:\\System32', ['*'], 'bound-windows')
    const analysis = await callCommand(app, 'analyze_path', { path: 'E:\\System32', refresh: true })
    if (analysis.status === 200) {
      const entry = analysis.body.entries.find((each) => each.name === 'kernel32.dll')
      assert.ok(entry, JSON.stringify(analysis.body.entries))
      const deleted = await callCommand(app, 'delete_analysis_entry_permanently', { scanId: analysis.body.scanId, selectedPath: entry.path })
      assert.notEqual(deleted.status, 200, JSON.stringify(deleted.body))
    }
    for (const file of [...kept, kernel]) assert.equal(fs.readFileSync(file, 'utf8'), path.basename(file), `${file} stays`)
  })
})
