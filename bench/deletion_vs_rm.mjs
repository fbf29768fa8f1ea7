// Deletions timed through the real executable, as users run them, beside `rm -rf` of the same
// files. The executable is started on a sandbox machine exactly as the end-to-end tests start it
// (tests/e2e/harness.mjs: the loopback host, its own process set-up, allocator settings included);
// the deletion is the command the screen sends, after the scan it needs (not timed). Each run gets
// a fresh copy of the same tree (not timed), synced to disk; ours and `rm -rf` of an identical
// copy on the same file system take turns, and the medians and the ratio are printed.
//
//   node bench/deletion_vs_rm.mjs [--mode M[,M...]] [--files N[,N...]] [--depth D[,D...]] [--runs R] [--strace]
//                                 [--case-pairs] [--folders F[,F...]] [--levels L[,L...]]
//
// Modes (defaults: the first four, 1,000 and 20,000 files, depth 1 and 6, 3 runs):
//   folders  `delete_duplicate_files_permanently` of one member of a duplicate folder group: the
//            twins C:\dups\one and C:\dups\two hold N files of 1,280 bytes each (a different content
//            per file), D - 1 folders further down; one twin is deleted, the other kept (both are
//            read and hashed again before the deletion). The peer removes one twin.
//   copies   `delete_duplicate_files_permanently` of N copies in one request, one of each of N file
//            groups: C:\dups\one and C:\dups\two hold the same N files of 1,280 bytes each (a
//            different content per file), D - 1 folders further down, and two\'s deepest folder one
//            more file of its own, so that no two folders are a group; every copy in one\ is
//            deleted, those in two\ stay. The peer removes one\. With --folders F above 1 the N
//            files are dealt over F folders p0 ... p(F-1) in the deepest folder (file i in p(i mod F)),
//            each of two\'s with a file of its own: the copies of one request lie in F folders.
//   temp     `execute_cleanup` of `system.user-temp`: N files of 100 bytes, 10 days old, D levels
//            below the user's temporary folder (itself C:\Users\alice\AppData\Local\Temp).
//   custom   `execute_cleanup` of a custom rule for "*.tmp" whose root lies D folders below C:\
//            (C:\flat, C:\d1\...\d6), holding N files of 100 bytes.
//   analysis `delete_analysis_entry_permanently` of that same folder (C:\flat, C:\d1\...\d6) from
//            an analysis of the folder holding it.
// --case-pairs: the N files are N / 2 pairs of names that differ only in letter case ("F7.TMP"
// beside "f7.tmp"), of which listings show one; only whole-folder deletions (analysis) remove both.
// --levels L: a deep tree in place of --files and --depth, for the modes custom and analysis: L
// folders each inside the one before (C:\flat, C:\flat\d, C:\flat\d\d, ...), each holding one
// file of 100 bytes, "f<level>.tmp". The folders are named "d", so that even 1,000 levels stay
// within the host's 4,096 bytes of path. The peer of the custom rule is `find <root> -mindepth 1
// -delete` (the rule root stays, as with the rule), that of the analysis deletion `rm -rf`.
// Per side: the wall time of the command (or of `rm -rf`) and the CPU time (user + system) the
// process spent on it (/proc/<pid>/stat of the application; `time` of rm). --strace adds one
// untimed run per side under `strace -c -f` and prints the system calls per file.
// `QF_PROGRAM` runs another build of the executable (default: the build's, QUILLFERN_BUILD_DIR).
import { execFileSync, spawn, spawnSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { callCommand, createSandbox, customRule, executable, startApp } from '../tests/e2e/harness.mjs'

const options = {
  mode: 'folders,copies,temp,custom',
  files: '1000,20000',
  depth: '1,6',
  runs: '3',
  strace: false,
  'case-pairs': false,
  folders: '1',
  levels: '',
}
for (let i = 2; i < process.argv.length; i += 1) {
  const name = process.argv[i].replace(/^--/, '')
  if (name === 'strace' || name === 'case-pairs') options[name] = true
  else if (name in options) options[name] = process.argv[++i]
  else throw new Error(`unknown argument: ${process.argv[i]}`)
}
const list = (text) => text.split(',').filter(Boolean)
const program = path.resolve(process.env.QF_PROGRAM ?? executable)
const ticks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim())
const DAY_MS = 24 * 60 * 60 * 1000

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[(sorted.length - 1) >> 1]
}

/** The CPU milliseconds (user + system, every thread) a process spent so far. */
function cpuMs(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ')
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / ticks
}

function sync(folder) {
  spawnSync('sync', ['-f', folder])
}

function countFiles(folder) {
  if (!fs.existsSync(folder)) return 0
  let count = 0
  for (const entry of fs.readdirSync(folder, { withFileTypes: true, recursive: true })) if (entry.isFile()) count += 1
  return count
}

/**
 * Writes the tree one run copies: `files` files below `levels` nested folders of `folder`; with
 * `casePairs`, pairs of names that differ only in letter case.
 */
function writePayload(folder, { files, levels, bytes, old, distinct, casePairs, folders = 1 }) {
  let leaf = folder
  for (let level = 2; level <= levels; level += 1) leaf = path.join(leaf, `d${level}`)
  fs.mkdirSync(leaf, { recursive: true })
  const spread = (i) => (folders > 1 ? path.join(leaf, `p${i % folders}`) : leaf)
  for (let i = 0; i < Math.min(files, folders); i += 1) fs.mkdirSync(spread(i), { recursive: true })
  const when = new Date(Date.now() - 10 * DAY_MS)
  for (let i = 0; i < files; i += 1) {
    const base = distinct ? `f${i}.bin` : `f${i}.tmp`
    const paired = i % 2 === 0 ? `f${i >> 1}.tmp` : `F${i >> 1}.TMP`
    const name = path.join(spread(i), casePairs ? paired : base)
    const content = Buffer.alloc(bytes, distinct ? i % 251 : 120)
    if (distinct) content.writeUInt32LE(i, 0)
    fs.writeFileSync(name, content)
    if (old) fs.utimesSync(name, when, when)
  }
  if (old) {
    for (let dir = leaf; dir !== path.dirname(folder); dir = path.dirname(dir)) fs.utimesSync(dir, when, when)
  }
}

/** `levels` folders each inside the one before, from `folder` down, each with one 100-byte file. */
function writeDeepPayload(folder, levels) {
  let dir = folder
  for (let level = 1; level <= levels; level += 1) {
    fs.mkdirSync(dir, { recursive: true })
    fs.writeFileSync(path.join(dir, `f${level}.tmp`), Buffer.alloc(100, 120))
    dir = path.join(dir, 'd')
  }
}

/** A copy of `payload`'s contents at `target` (created), synced. */
function place(payload, target) {
  fs.mkdirSync(target, { recursive: true })
  execFileSync('cp', ['-a', `${payload}/.`, target])
  sync(target)
}

/** strace -c -f over every thread of `pid` while `work` runs: the number of system calls. */
async function countCalls(pid, work) {
  const out = path.join(os.tmpdir(), `qf-strace-${process.pid}-${Date.now()}.txt`)
  const threads = fs.readdirSync(`/proc/${pid}/task`).flatMap((tid) => ['-p', tid])
  const tracer = spawn('strace', ['-c', '-f', '-o', out, ...threads], { stdio: 'ignore' })
  await new Promise((resolve) => setTimeout(resolve, 500))
  await work()
  tracer.kill('SIGINT')
  await new Promise((resolve) => tracer.once('exit', resolve))
  return totalCalls(out)
}

function totalCalls(file) {
  const text = fs.readFileSync(file, 'utf8')
  fs.rmSync(file, { force: true })
  const total = text.split('\n').find((line) => /\btotal$/.test(line.trim()))
  return total ? Number(total.trim().split(/\s+/)[3]) : NaN
}

/**
 * A scan command, sent again once when the connection it went out on had been closed as idle by
 * the application meanwhile (a scan only reads, so nothing happened twice).
 */
async function scanCommand(app, name, args) {
  try {
    return await callCommand(app, name, args)
  } catch (error) {
    if (error?.cause?.code !== 'UND_ERR_SOCKET') throw error
    return callCommand(app, name, args)
  }
}

/** One scenario: how ours is prepared, run and checked, and the folder the peer removes. */
function scenario(mode, sandbox, depth, folders) {
  const driveC = path.join(sandbox.root, 'drives', 'C')
  if (mode === 'custom') {
    const relative = depth === 1 ? ['flat'] : Array.from({ length: depth }, (_, i) => `d${i + 1}`)
    const root = `C:\\${relative.join('\\')}`
    const rule = customRule([root], ['*.tmp'])
    return {
      payload: { levels: 1, bytes: 100, old: false, distinct: false },
      target: path.join(driveC, ...relative),
      async run(app, id) {
        const scan = await scanCommand(app, 'scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
        if (scan.status !== 200) throw new Error(JSON.stringify(scan.body))
        return async () =>
          callCommand(app, 'execute_cleanup', {
            request: { ruleIds: ['custom.mine'], dryRun: false },
            scanScope: { mode: 'custom', rules: [rule], scanId: scan.body.customScanId },
            deepCleanupOperationId: id,
          })
      },
      check: (answer) => answer.body.actions?.[0]?.status === 'completed',
    }
  }
  if (mode === 'analysis') {
    const relative = depth === 1 ? ['flat'] : Array.from({ length: depth }, (_, i) => `d${i + 1}`)
    const parent = `C:\\${relative.slice(0, -1).join('\\')}`
    const selected = `C:\\${relative.join('\\')}`
    return {
      payload: { levels: 1, bytes: 100, old: false, distinct: false },
      target: path.join(driveC, ...relative),
      async run(app) {
        const scan = await scanCommand(app, 'analyze_path', { path: parent, refresh: true })
        if (scan.status !== 200) throw new Error(JSON.stringify(scan.body))
        const entry = scan.body.entries.find((e) => e.path === selected)
        if (!entry) throw new Error(`${selected} not analysed`)
        return async () =>
          callCommand(app, 'delete_analysis_entry_permanently', { scanId: scan.body.scanId, selectedPath: entry.path })
      },
      check: (answer) => answer.status === 200 && answer.body.complete !== false,
    }
  }
  if (mode === 'temp') {
    return {
      payload: { levels: depth, bytes: 100, old: true, distinct: false },
      target: path.join(driveC, 'Users', 'alice', 'AppData', 'Local', 'Temp'),
      async run(app, id) {
        const scan = await scanCommand(app, 'scan_cleanup_candidates', {})
        if (scan.status !== 200) throw new Error(JSON.stringify(scan.body))
        return async () =>
          callCommand(app, 'execute_cleanup', {
            request: { ruleIds: ['system.user-temp'], dryRun: false },
            scanScope: { mode: 'standard' },
            deepCleanupOperationId: id,
          })
      },
      check: (answer) => answer.body.actions?.[0]?.status === 'completed',
    }
  }
  if (mode === 'folders') {
    return {
      payload: { levels: depth, bytes: 1280, old: false, distinct: true },
      twins: ['one', 'two'].map((name) => path.join(driveC, 'dups', name)),
      target: path.join(driveC, 'dups', 'one'),
      async run(app) {
        const scan = await scanCommand(app, 'find_duplicate_files', { roots: ['C:\\dups'], minimumBytes: 1 })
        if (scan.status !== 200) throw new Error(JSON.stringify(scan.body))
        const group = scan.body.groups.find((g) => g.kind === 'directory')
        if (!group) throw new Error('no duplicate folder group')
        const entry = group.entries.find((e) => e.path === 'C:\\dups\\one')
        const candidates = [{ path: entry.path, expectedBytes: entry.bytes, expectedModifiedAtMs: entry.modifiedAtMs }]
        return async () => callCommand(app, 'delete_duplicate_files_permanently', { scanId: scan.body.scanId, candidates })
      },
      check: (answer) => answer.status === 200 && answer.body.removedPaths?.length === 1,
    }
  }
  if (mode === 'copies') {
    const twins = ['one', 'two'].map((name) => path.join(driveC, 'dups', name))
    return {
      payload: { levels: depth, bytes: 1280, old: false, distinct: true },
      twins,
      target: twins[0],
      place: () => {
        let leaf = twins[1]
        for (let level = 2; level <= depth; level += 1) leaf = path.join(leaf, `d${level}`)
        if (folders <= 1) fs.writeFileSync(path.join(leaf, 'own.bin'), 'only here')
        for (let k = 0; folders > 1 && k < folders; k += 1) fs.writeFileSync(path.join(leaf, `p${k}`, 'own.bin'), `only in p${k}`)
      },
      async run(app) {
        const scan = await scanCommand(app, 'find_duplicate_files', { roots: ['C:\\dups'], minimumBytes: 1 })
        if (scan.status !== 200) throw new Error(JSON.stringify(scan.body))
        const groups = [...scan.body.groups]
        for (let offset = groups.length; offset < scan.body.totalGroupCount; ) {
          const page = await scanCommand(app, 'get_duplicate_file_groups', { scanId: scan.body.scanId, offset, limit: 100 })
          if (page.status !== 200) throw new Error(JSON.stringify(page.body))
          groups.push(...page.body.groups)
          offset = page.body.nextOffset ?? scan.body.totalGroupCount
        }
        const candidates = groups
          .filter((g) => g.kind === 'file')
          .map((g) => g.entries.find((e) => e.path.startsWith('C:\\dups\\one\\')))
          .map((e) => ({ path: e.path, expectedBytes: e.bytes, expectedModifiedAtMs: e.modifiedAtMs }))
        if (candidates.length === 0) throw new Error('no duplicate file group')
        return async () => callCommand(app, 'delete_duplicate_files_permanently', { scanId: scan.body.scanId, candidates })
      },
      check: (answer) => answer.status === 200 && answer.body.failed?.length === 0 && answer.body.removedPaths?.length > 0,
    }
  }
  throw new Error(`unknown mode: ${mode}`)
}

async function measure(mode, files, depth, folders, levels = 0) {
  const sandbox = createSandbox()
  const work = fs.mkdtempSync(path.join(sandbox.root, 'bench-'))
  const payload = path.join(work, 'payload')
  const plan = scenario(mode, sandbox, depth, folders)
  if (levels > 0) writeDeepPayload(payload, levels)
  else writePayload(payload, { files, ...plan.payload, casePairs: options['case-pairs'], folders: mode === 'copies' ? folders : 1 })
  const peerTarget = path.join(work, 'peer')
  // A deep tree's custom rule keeps its root, as `find -delete` below the root does.
  const peerName = levels > 0 && mode === 'custom' ? 'find -delete' : 'rm -rf'
  const peerCommand =
    peerName === 'rm -rf' ? ['rm', '-rf', peerTarget] : ['find', peerTarget, '-mindepth', '1', '-delete']
  const peerDone = () =>
    peerName === 'rm -rf' ? !fs.existsSync(peerTarget) : fs.readdirSync(peerTarget).length === 0
  const app = await startApp(sandbox, {}, { program })
  const ours = { wall: [], cpu: [] }
  const peer = { wall: [], cpu: [] }
  let runId = 0
  const oursOnce = async (traced) => {
    for (const folder of plan.twins ?? [plan.target]) place(payload, folder)
    plan.place?.()
    const command = await plan.run(app, `bench-${(runId += 1)}`)
    const before = cpuMs(app.pid)
    const started = process.hrtime.bigint()
    let answer
    const calls = traced ? await countCalls(app.pid, async () => (answer = await command())) : undefined
    if (!traced) answer = await command()
    const wall = Number(process.hrtime.bigint() - started) / 1e6
    const cpu = cpuMs(app.pid) - before
    if (!plan.check(answer) || countFiles(plan.target) !== 0) throw new Error(`ours failed: ${JSON.stringify(answer.body).slice(0, 600)}`)
    for (const folder of plan.twins ?? []) fs.rmSync(folder, { recursive: true, force: true })
    return { wall, cpu, calls }
  }
  const peerOnce = (traced) => {
    place(payload, peerTarget)
    if (traced) {
      const out = path.join(work, 'strace.txt')
      spawnSync('strace', ['-c', '-f', '-o', out, ...peerCommand])
      return { calls: totalCalls(out) }
    }
    const started = process.hrtime.bigint()
    const timed = spawnSync('/usr/bin/time', ['-f', '%U %S', ...peerCommand], { encoding: 'utf8' })
    const wall = Number(process.hrtime.bigint() - started) / 1e6
    const [user, system] = timed.stderr.trim().split('\n').at(-1).split(' ').map(Number)
    if (timed.status !== 0 || !peerDone()) throw new Error(`${peerName} failed: ${timed.stderr}`)
    fs.rmSync(peerTarget, { recursive: true, force: true })
    return { wall, cpu: (user + system) * 1000 }
  }
  const loadBefore = os.loadavg()[0]
  try {
    for (let run = 0; run < Number(options.runs); run += 1) {
      const order = run % 2 === 0 ? ['ours', 'peer'] : ['peer', 'ours']
      for (const side of order) {
        const figures = side === 'ours' ? await oursOnce(false) : peerOnce(false)
        const into = side === 'ours' ? ours : peer
        into.wall.push(figures.wall)
        into.cpu.push(figures.cpu)
      }
    }
    let calls = ''
    if (options.strace) {
      const oursCalls = (await oursOnce(true)).calls
      const peerCalls = peerOnce(true).calls
      calls = `   system calls per file: ours ${(oursCalls / files).toFixed(1)}, ${peerName} ${(peerCalls / files).toFixed(1)}`
    }
    const row = (name, side) =>
      `${name.padEnd(12)} ${median(side.wall).toFixed(0).padStart(9)} ${median(side.cpu).toFixed(0).padStart(9)}   ${side.wall.map((v) => v.toFixed(0)).join(' ')}`
    const spread = mode === 'copies' && folders > 1 ? ` in ${folders} folders` : ''
    const shape = levels > 0 ? `${levels} levels of one file each` : `${files} files${spread}${options['case-pairs'] ? ' (case pairs)' : ''}, depth ${depth}`
    console.log(`== ${mode}, ${shape}`)
    console.log(`${'side'.padEnd(12)} ${'wall ms'.padStart(9)} ${'cpu ms'.padStart(9)}   runs (wall ms)`)
    console.log(row('ours', ours))
    console.log(row(peerName, peer))
    const ratio = median(ours.wall) / Math.max(median(peer.wall), 1)
    console.log(
      `ours / ${peerName}: ${ratio.toFixed(2)} wall, ${(median(ours.cpu) / Math.max(median(peer.cpu), 1)).toFixed(2)} cpu;` +
        ` ours per file ${((median(ours.wall) * 1000) / files).toFixed(0)} us${calls}`,
    )
    console.log(`load average: ${loadBefore.toFixed(2)} at the start, ${os.loadavg()[0].toFixed(2)} at the end; ${os.cpus().length} processors\n`)
    return ratio
  } finally {
    await app.stop()
    sandbox.remove()
  }
}

if (options.levels !== '') {
  for (const mode of list(options.mode)) {
    if (mode !== 'custom' && mode !== 'analysis') throw new Error(`--levels takes the modes custom and analysis, not ${mode}`)
    for (const levels of list(options.levels).map(Number)) await measure(mode, levels, 1, 1, levels)
  }
} else for (const mode of list(options.mode))
  for (const files of list(options.files).map(Number))
    for (const depth of list(options.depth).map(Number))
      for (const folders of mode === 'copies' ? list(options.folders).map(Number) : [1]) await measure(mode, files, depth, folders)
