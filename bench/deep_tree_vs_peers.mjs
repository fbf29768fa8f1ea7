// Deep trees through the real executable, beside the tools that do the same on an identical tree:
// a custom rule beside `find -delete`, an analysis deletion of the tree beside `rm -rf`, the large
// files beside `find -size` and the duplicates beside `jdupes`. The executable is started on a
// sandbox machine exactly as the end-to-end tests start it (tests/e2e/harness.mjs), and each
// command is the one its screen sends.
//
//   node bench/deep_tree_vs_peers.mjs [--trees LxN[,LxN...]] [--mode M[,M...]] [--runs R]
//   node bench/deep_tree_vs_peers.mjs --trees 4000x1,5000x1,8000x1 --mode analysis,custom,delete
//   node bench/deep_tree_vs_peers.mjs --trees 1000x16 --mode memory --runs 14
//
// A tree LxN is L folders each inside the one before, named with N characters each ("d" for one
// character, "l0007-xxxxxxxxxx" for sixteen), each holding one file "f.tmp" of 100 bytes, all of
// the same content (for the large files, the deepest one a file "big.bin" as well). It lies below
// C:\t (the peer's copy below a folder of its own beside it); its host path passes the 4,096 bytes
// the host takes in one call once L × (N + 1) does. Defaults: the trees 480x16, 960x16 and 2000x1,
// every mode, 3 runs.
// Modes:
//   custom      `execute_cleanup` of a custom rule for "*.tmp" over C:\t (after its scan, not
//               timed), which removes the folders it empties as well; the peer
//               `find <t> -mindepth 1 -delete` (the root stays, as with the rule). A fresh tree per run.
//   delete      `delete_analysis_entry_permanently` of the tree's top folder from an analysis of C:\t
//               (not timed); the peer `rm -rf` of it. A fresh tree per run.
//   large       `find_large_files` of C:\t, refreshed, with one file of 50 MiB and 4 KiB in its
//               deepest folder; the peer `find <t> -type f -size +50M -printf '%s %p\n' | sort -rn`.
//   duplicates  `find_duplicate_files` of C:\t (one set of L copies); the peer `jdupes -r -q <t>`
//               (`apt-get install jdupes` when it is missing), which finds no copy whose path is
//               past the host's 4,096 bytes: the copies it found are printed beside the ratio.
//   analysis    `analyze_path` of C:\t, refreshed; the peer `du -s`.
//   memory      no peer: `execute_cleanup` of the custom rule above over a fresh tree, run after
//               run (--runs, 14 for the figures), with the application's resident memory (VmRSS)
//               and the inotify watches it holds printed after each run, once it is idle.
// Ours and the peer take turns run by run; each side's median wall time and the ratio are printed,
// and each answer is checked whole (every file found, every copy in the set, every file deleted).
// `QF_PROGRAM` runs another build of the executable (default: the build's, QUILLFERN_BUILD_DIR).
import { execFileSync, spawnSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { callCommand, createSandbox, customRule, executable, startApp } from '../tests/e2e/harness.mjs'

const options = { trees: '480x16,960x16,2000x1', mode: 'custom,delete,large,duplicates', runs: '3' }
for (let i = 2; i < process.argv.length; i += 1) {
  const name = process.argv[i].replace(/^--/, '')
  if (name in options) options[name] = process.argv[++i]
  else throw new Error(`unknown argument: ${process.argv[i]}`)
}
const list = (text) => text.split(',').filter(Boolean)
const program = path.resolve(process.env.QF_PROGRAM ?? executable)
const runs = Number(options.runs)
const largeBytes = 52_428_800 + 4096 // past the large-file floor

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[(sorted.length - 1) >> 1]
}

/** The folder name of one level, `length` characters long. */
function levelName(level, length) {
  if (length === 1) return 'd'
  return `l${String(level).padStart(4, '0')}-`.padEnd(length, 'x').slice(0, length)
}

/**
 * Writes the tree below `parent` (created when missing): written one folder at a time from inside
 * it, as no path that long reaches the host. Answers the Windows names of its folders, top first.
 */
function writeTree(parent, levels, length, large) {
  const started = process.cwd()
  const names = []
  const content = Buffer.alloc(100, 120)
  fs.mkdirSync(parent, { recursive: true })
  try {
    process.chdir(parent)
    for (let level = 1; level <= levels; level += 1) {
      const name = levelName(level, length)
      fs.mkdirSync(name)
      process.chdir(name)
      fs.writeFileSync('f.tmp', content)
      names.push(name)
    }
    if (large) fs.writeFileSync('big.bin', Buffer.alloc(largeBytes, 7))
  } finally {
    process.chdir(started)
  }
  spawnSync('sync', ['-f', parent])
  return names
}

/** Runs a shell command line in `folder`: its wall milliseconds and output. */
function timedShell(folder, line) {
  const started = process.hrtime.bigint()
  const run = spawnSync('bash', ['-c', line], { cwd: folder, encoding: 'utf8', maxBuffer: 1 << 28 })
  const wall = Number(process.hrtime.bigint() - started) / 1e6
  if (run.status !== 0) throw new Error(`${line} failed: ${run.stderr}`)
  return { wall, output: run.stdout }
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

/** Every group of a duplicate scan, the pages after the first read too. */
async function allGroups(app, scan) {
  const groups = [...scan.groups]
  for (let offset = groups.length; offset < scan.totalGroupCount; ) {
    const page = await scanCommand(app, 'get_duplicate_file_groups', { scanId: scan.scanId, offset, limit: 100 })
    if (page.status !== 200) throw new Error(JSON.stringify(page.body))
    groups.push(...page.body.groups)
    offset = page.body.nextOffset ?? scan.totalGroupCount
  }
  return groups
}

/** One mode: the peer's name and command line (run in the peer's tree parent), and ours. */
function scenario(mode, levels) {
  const rule = customRule(['C:\\t'], ['*.tmp'])
  if (mode === 'custom') {
    return {
      peerName: 'find -delete',
      peer: 'find . -mindepth 1 -delete',
      fresh: true,
      async prepare(app, runId) {
        const scan = await scanCommand(app, 'scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
        if (scan.status !== 200) throw new Error(JSON.stringify(scan.body))
        return () =>
          callCommand(app, 'execute_cleanup', {
            request: { ruleIds: ['custom.mine'], dryRun: false },
            scanScope: { mode: 'custom', rules: [rule], scanId: scan.body.customScanId },
            deepCleanupOperationId: `deep-${runId}`,
          })
      },
      check: (answer, ourTree) => answer.body.actions?.[0]?.status === 'completed' && fs.readdirSync(ourTree).length === 0,
      peerCheck: (peerTree) => fs.readdirSync(peerTree).length === 0,
    }
  }
  if (mode === 'delete') {
    return {
      peerName: 'rm -rf',
      peer: 'rm -rf -- "$TOP"',
      fresh: true,
      async prepare(app, _runId, top) {
        const scan = await scanCommand(app, 'analyze_path', { path: 'C:\\t', refresh: true })
        if (scan.status !== 200) throw new Error(JSON.stringify(scan.body))
        const entry = scan.body.entries.find((e) => e.path === `C:\\t\\${top}`)
        if (!entry) throw new Error(`C:\\t\\${top} not analysed`)
        return () => callCommand(app, 'delete_analysis_entry_permanently', { scanId: scan.body.scanId, selectedPath: entry.path })
      },
      check: (answer, ourTree) => answer.status === 200 && answer.body.complete !== false && fs.readdirSync(ourTree).length === 0,
      peerCheck: (peerTree) => fs.readdirSync(peerTree).length === 0,
    }
  }
  if (mode === 'analysis') {
    return {
      peerName: 'du -s',
      peer: 'du -s --block-size=1 .',
      fresh: false,
      async prepare(app) {
        return () => scanCommand(app, 'analyze_path', { path: 'C:\\t', refresh: true })
      },
      check: (answer) =>
        answer.status === 200 && answer.body.entries?.[0]?.fileCount === levels && (answer.body.skippedCount ?? 0) === 0,
      peerCheck: (_tree, output) => Number(output.split(/\s/)[0]) > 0,
    }
  }
  if (mode === 'large') {
    return {
      peerName: 'find -size',
      peer: `find . -type f -size +50M -printf '%s %p\\n' | sort -rn | wc -l`,
      fresh: false,
      large: true,
      async prepare(app) {
        return () => scanCommand(app, 'find_large_files', { path: 'C:\\t', minimumBytes: largeBytes - 4096, refresh: true })
      },
      check: (answer) => answer.status === 200 && answer.body.entries?.length === 1 && answer.body.entries[0].path.endsWith('\\big.bin'),
      peerCheck: (_tree, output) => Number(output.trim()) === 1,
    }
  }
  if (mode === 'duplicates') {
    return {
      peerName: 'jdupes',
      peer: 'jdupes -r -q . | grep -c .',
      fresh: false,
      async prepare(app) {
        return () => scanCommand(app, 'find_duplicate_files', { roots: ['C:\\t'], minimumBytes: 1 })
      },
      async checkAsync(app, answer) {
        if (answer.status !== 200) return false
        const groups = await allGroups(app, answer.body)
        return groups.length === 1 && groups[0].entries.length === levels
      },
      // jdupes names each file by its whole path: past the host's 4,096 bytes it finds none.
      peerCheck: (_tree, output) => Number(output.trim()) === levels || `jdupes found ${Number(output.trim())} of ${levels} copies`,
    }
  }
  throw new Error(`unknown mode: ${mode}`)
}

/** The application's resident memory in MiB and the inotify watches it holds. */
function residentAndWatches(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8')
  const resident = Number(/^VmRSS:\s+(\d+) kB/m.exec(status)[1]) / 1024
  let watches = 0
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    let target = ''
    try {
      target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`)
    } catch {
      continue
    }
    if (target !== 'anon_inode:inotify') continue
    watches += fs.readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8').split('\n').filter((line) => line.startsWith('inotify wd:')).length
  }
  return { resident, watches }
}

/** The custom rule run after run over a fresh tree: the memory and watches held after each. */
async function measureMemory(levels, length) {
  const sandbox = createSandbox()
  const ourTree = path.join(sandbox.root, 'drives', 'C', 't')
  const plan = scenario('custom', levels)
  fs.mkdirSync(ourTree, { recursive: true })
  const app = await startApp(sandbox, {}, { program })
  try {
    const start = residentAndWatches(app.pid)
    console.log(`== memory, ${runs} rule runs over ${levels} levels of ${length}-character names`)
    console.log(`before: ${start.resident.toFixed(1)} MiB resident, ${start.watches} inotify watches`)
    const figures = []
    for (let run = 1; run <= runs; run += 1) {
      execFileSync('rm', ['-rf', ourTree])
      writeTree(ourTree, levels, length, false)
      const command = await plan.prepare(app, run)
      const started = process.hrtime.bigint()
      const answer = await command()
      const wall = Number(process.hrtime.bigint() - started) / 1e6
      if (!plan.check(answer, ourTree)) throw new Error(`ours failed: ${JSON.stringify(answer.body).slice(0, 600)}`)
      const now = residentAndWatches(app.pid)
      figures.push(now.resident)
      console.log(`run ${String(run).padStart(2)}: ${wall.toFixed(0).padStart(7)} ms, ${now.resident.toFixed(1)} MiB resident, ${now.watches} inotify watches`)
    }
    const growth = figures.length > 1 ? (figures.at(-1) - figures[0]) / (figures.length - 1) : 0
    console.log(`resident growth per run after the first: ${growth.toFixed(2)} MiB\n`)
  } finally {
    await app.stop()
    execFileSync('rm', ['-rf', ourTree])
    sandbox.remove()
  }
}

async function measure(mode, levels, length) {
  if (mode === 'memory') return measureMemory(levels, length)
  const sandbox = createSandbox()
  const ourTree = path.join(sandbox.root, 'drives', 'C', 't')
  const peerTree = path.join(sandbox.root, 'peer', 't')
  const plan = scenario(mode, levels)
  if (!fs.existsSync(ourTree)) fs.mkdirSync(ourTree, { recursive: true })
  const app = await startApp(sandbox, {}, { program })
  const ours = []
  const peer = []
  let runId = 0
  let top
  let peerNote = ''
  const fresh = (parent) => {
    execFileSync('rm', ['-rf', parent]) // what a run before left (the folders a custom rule keeps)
    const names = writeTree(parent, levels, length, plan.large)
    top = names[0]
  }
  if (!plan.fresh) {
    fresh(ourTree)
    fresh(peerTree)
  }
  const oursOnce = async () => {
    if (plan.fresh) fresh(ourTree)
    const command = await plan.prepare(app, (runId += 1), top)
    const started = process.hrtime.bigint()
    const answer = await command()
    const wall = Number(process.hrtime.bigint() - started) / 1e6
    const sound = plan.checkAsync ? await plan.checkAsync(app, answer) : plan.check(answer, ourTree)
    if (!sound) throw new Error(`ours failed: ${JSON.stringify(answer.body).slice(0, 600)}`)
    return wall
  }
  const peerOnce = () => {
    if (plan.fresh) fresh(peerTree)
    const line = plan.peer.replace('"$TOP"', JSON.stringify(top))
    const { wall, output } = timedShell(peerTree, line)
    const checked = plan.peerCheck(peerTree, output)
    if (!checked) throw new Error(`${plan.peerName} failed: ${output.slice(0, 200)}`)
    if (checked !== true) peerNote = checked
    return wall
  }
  const loadBefore = os.loadavg()[0]
  try {
    for (let run = 0; run < runs; run += 1) {
      const order = run % 2 === 0 ? ['ours', 'peer'] : ['peer', 'ours']
      for (const side of order) {
        if (side === 'ours') ours.push(await oursOnce())
        else peer.push(peerOnce())
      }
    }
    const hostBytes = ourTree.length + levels * (length + 1)
    const row = (name, side) => `${name.padEnd(14)} ${median(side).toFixed(0).padStart(9)}   ${side.map((v) => v.toFixed(0)).join(' ')}`
    console.log(`== ${mode}, ${levels} levels of ${length}-character names (${hostBytes} bytes of host path)`)
    console.log(`${'side'.padEnd(14)} ${'wall ms'.padStart(9)}   runs (wall ms)`)
    console.log(row('ours', ours))
    console.log(row(plan.peerName, peer))
    const ratio = median(ours) / Math.max(median(peer), 1)
    console.log(`ours / ${plan.peerName}: ${ratio.toFixed(2)}; ours per level ${((median(ours) * 1000) / levels).toFixed(0)} us`)
    if (peerNote) console.log(`${peerNote}: the ratio is not of the same work`)
    console.log(`load average: ${loadBefore.toFixed(2)} at the start, ${os.loadavg()[0].toFixed(2)} at the end; ${os.cpus().length} processors\n`)
    return ratio
  } finally {
    await app.stop()
    // The trees are removed by a remover that walks with descriptors.
    execFileSync('rm', ['-rf', ourTree, peerTree])
    sandbox.remove()
  }
}

if (list(options.mode).includes('duplicates') && spawnSync('bash', ['-c', 'command -v jdupes']).status !== 0)
  throw new Error('jdupes is missing: apt-get install jdupes')
for (const tree of list(options.trees)) {
  const [levels, length] = tree.split('x').map(Number)
  for (const mode of list(options.mode)) await measure(mode, levels, length)
}
