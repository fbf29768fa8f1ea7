// Times the standard clean-up scan (scan_cleanup_candidates) of the real executable on a sandbox
// profile whose npm cache holds copies of the UI's node_modules, beside an earlier build on the
// same tree: the cost of measuring a large catalogue root and judging the repositories in it.
//
//   node bench/cleanup_scan_cache_root.mjs [--copies N] [--runs R]
//
// QF_PROGRAM (default: the build's executable) is ours; QF_PEER_PROGRAM, when set, an earlier
// build. The programs take turns run by run (ours first on even runs); each run starts the
// program, scans once to settle, then times one scan and ends the program. Printed: each run's
// scan wall time and the scan's file-system phase from its log record, then the medians and the
// ratio of the earlier build to ours.
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { callCommand, createSandbox, executable, startApp } from '../tests/e2e/harness.mjs'

const option = (name, fallback) => {
  const at = process.argv.indexOf(name)
  return at < 0 ? fallback : process.argv[at + 1]
}
const copies = Number(option('--copies', 20))
const runs = Number(option('--runs', 7))
const programs = [['ours', process.env.QF_PROGRAM ?? executable]]
if (process.env.QF_PEER_PROGRAM) programs.push(['earlier', path.resolve(process.env.QF_PEER_PROGRAM)])
const modules = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'ui', 'node_modules')

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b)
  const middle = sorted.length >> 1
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2
}

const sandbox = createSandbox()
try {
  const cache = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'AppData', 'Local', 'npm-cache')
  fs.mkdirSync(cache, { recursive: true })
  for (let copy = 0; copy < copies; copy += 1) execFileSync('cp', ['-r', modules, path.join(cache, `copy${copy}`)])
  const files = Number(execFileSync('sh', ['-c', 'find "$1" -type f | wc -l', 'sh', cache]).toString())
  console.log(`${files} files in ${copies} copies of node_modules under the npm cache; ${os.cpus().length} processors`)

  const results = Object.fromEntries(programs.map(([name]) => [name, { wall: [], filesystem: [] }]))
  for (let run = 0; run < runs; run += 1) {
    for (const [name, program] of run % 2 === 0 ? programs : [...programs].reverse()) {
      const app = await startApp(sandbox, {}, { program })
      try {
        const settle = await callCommand(app, 'scan_cleanup_candidates', {})
        if (settle.status !== 200) throw new Error(JSON.stringify(settle.body))
        const before = app.stdout.length
        const started = performance.now()
        const scan = await callCommand(app, 'scan_cleanup_candidates', {})
        const wall = performance.now() - started
        if (scan.status !== 200) throw new Error(JSON.stringify(scan.body))
        const record = /cleanup_scan_finished .*/.exec(app.stdout.slice(before))?.[0] ?? ''
        const filesystem = Number(/ filesystem_scan_elapsed_ms=(\d+)/.exec(record)?.[1] ?? NaN)
        const npm = scan.body.rules.find((rule) => rule.ruleId === 'dev.npm-cache')
        results[name].wall.push(wall)
        results[name].filesystem.push(filesystem)
        console.log(`run ${run} ${name}: scan ${wall.toFixed(0)} ms, file-system phase ${filesystem} ms, npm cache ${npm?.fileCount} files`)
      } finally {
        await app.stop()
      }
    }
  }
  for (const [name, { wall, filesystem }] of Object.entries(results))
    console.log(`${name}: median scan ${median(wall).toFixed(0)} ms, median file-system phase ${median(filesystem)} ms`)
  if (results.earlier)
    console.log(`earlier / ours (scan): ${(median(results.earlier.wall) / median(results.ours.wall)).toFixed(2)}`)
} finally {
  sandbox.remove()
}
