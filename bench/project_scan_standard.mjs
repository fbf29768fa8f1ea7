// Times the standard clean-up scan (scan_cleanup_candidates, every catalogue rule and the project
// artefacts of the projects under the profile) of the real executable on a sandbox profile holding
// generated projects, plain or each a git repository, beside an earlier build on the same tree.
//
//   node bench/project_scan_standard.mjs [--projects N] [--git] [--runs R]
//
// QF_PROGRAM (default: the build's executable) is ours; QF_PEER_PROGRAM, when set, an earlier
// build. The tree is project_artifacts_bench's (Node, Cargo, Python and Maven projects with their
// output, in folders of 50), made once below the sandbox profile's code folder; with --git each
// project is a repository committing its sources, its output ignored. The programs take turns run
// by run; each run starts the program, scans once to settle (the project-root index is written),
// then times one scan and ends the program. Each program keeps its own application data between
// its runs. Printed: each run's scan wall time and the project scan's own phases from its log
// record, then the medians and the ratio of the earlier build to ours.
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { buildDir, callCommand, createSandbox, executable, startApp } from '../tests/e2e/harness.mjs'

const option = (name, fallback) => {
  const at = process.argv.indexOf(name)
  return at < 0 ? fallback : process.argv[at + 1]
}
const projects = Number(option('--projects', 1000))
const runs = Number(option('--runs', 5))
const asRepositories = process.argv.includes('--git')
const programs = [['ours', process.env.QF_PROGRAM ?? executable]]
if (process.env.QF_PEER_PROGRAM) programs.push(['earlier', path.resolve(process.env.QF_PEER_PROGRAM)])

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b)
  const middle = sorted.length >> 1
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2
}

const sandbox = createSandbox()
try {
  const profile = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice')
  const code = path.join(profile, 'code')
  execFileSync(path.join(buildDir, 'bench', 'project_artifacts_bench'), ['generate', code, '--projects', String(projects)])
  if (asRepositories) {
    const script = [
      'cd "$1"',
      "printf 'node_modules/\\ntarget/\\n__pycache__/\\n' > .gitignore",
      'git init -q && git add -A && git -c user.name=b -c user.email=b@example.com commit -q -m sources',
    ].join(' && ')
    const folders = fs.readdirSync(code).flatMap((group) => fs.readdirSync(path.join(code, group)).map((name) => path.join(code, group, name)))
    execFileSync('xargs', ['-0', '-P', '3', '-n', '1', 'sh', '-c', `${script}`, 'sh'], { input: folders.join('\0') })
  }
  console.log(`${projects} projects${asRepositories ? ', each a git repository' : ''}; ${os.cpus().length} processors`)

  // Each program's application data, moved into place for its runs.
  const local = path.join(profile, 'AppData', 'Local', 'app.quillfern.desktop')
  const roaming = path.join(profile, 'AppData', 'Roaming', 'app.quillfern.desktop')
  const kept = (name) => [path.join(sandbox.root, 'kept', name, 'local'), path.join(sandbox.root, 'kept', name, 'roaming')]
  const move = (from, to) => {
    if (!fs.existsSync(from)) return
    fs.mkdirSync(path.dirname(to), { recursive: true })
    fs.renameSync(from, to)
  }

  const results = Object.fromEntries(programs.map(([name]) => [name, []]))
  for (let run = 0; run < runs; run += 1) {
    for (const [name, program] of run % 2 === 0 ? programs : [...programs].reverse()) {
      const [keptLocal, keptRoaming] = kept(name)
      move(keptLocal, local)
      move(keptRoaming, roaming)
      const app = await startApp(sandbox, {}, { program })
      try {
        const settle = await callCommand(app, 'scan_cleanup_candidates', {})
        if (settle.status !== 200) throw new Error(JSON.stringify(settle.body))
        const before = app.stdout.length
        const started = performance.now()
        const scan = await callCommand(app, 'scan_cleanup_candidates', {})
        const wall = performance.now() - started
        if (scan.status !== 200) throw new Error(JSON.stringify(scan.body))
        const record = /project_artifact_plan_built .*/.exec(app.stdout.slice(before))?.[0] ?? ''
        const field = (key) => Number(new RegExp(` ${key}=(\\d+)`).exec(record)?.[1] ?? NaN)
        const offered = scan.body.rules.filter((rule) => rule.group === 'project').reduce((sum, rule) => sum + rule.sourceCount, 0)
        const figures = {
          scan_ms: wall,
          project_scan_ms: field('elapsed_ms'),
          draft_collection_ms: field('draft_collection_elapsed_ms'),
          measurement_ms: field('measurement_elapsed_ms'),
          offered_sources: offered,
        }
        results[name].push(figures)
        console.log(`run ${run + 1} ${name}: ${JSON.stringify(Object.fromEntries(Object.entries(figures).map(([k, v]) => [k, Math.round(v)])))}`)
      } finally {
        await app.stop()
        move(local, keptLocal)
        move(roaming, keptRoaming)
      }
    }
  }

  console.log(`\nmedians over ${runs} runs`)
  console.log(['figure', ...programs.map(([name]) => name), programs.length > 1 ? 'earlier / ours' : ''].join('\t'))
  for (const key of Object.keys(results.ours[0])) {
    const medians = programs.map(([name]) => median(results[name].map((figures) => figures[key])))
    const ratio = medians.length > 1 && medians[0] > 0 ? (medians[1] / medians[0]).toFixed(2) : ''
    console.log([key, ...medians.map((value) => Math.round(value)), ratio].join('\t'))
  }
} finally {
  sandbox.remove()
}
