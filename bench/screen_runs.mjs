// The run loop of the screen-scale benchmarks: `QF_PROGRAM` (default: the build's executable) and,
// when set, `QF_PEER_PROGRAM` (an earlier build) take turns, `QF_RUNS` times each (default 3), one
// headless Chromium for all runs; each run's figures are printed as they come, then each figure's
// median per program and the ratio of the earlier build to ours.
import path from 'node:path'
import { executable, launchBrowser } from '../tests/e2e/harness.mjs'

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b)
  const middle = sorted.length >> 1
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2
}

/** `measure(browser, program)` answers one run's figures (name → milliseconds); `scale` names the data set in the summary. */
export async function runAlternating(measure, scale) {
  const runs = Number(process.env.QF_RUNS ?? 3)
  const programs = [['ours', process.env.QF_PROGRAM ?? executable]]
  if (process.env.QF_PEER_PROGRAM) programs.push(['earlier', path.resolve(process.env.QF_PEER_PROGRAM)])

  const browser = await launchBrowser()
  const results = Object.fromEntries(programs.map(([name]) => [name, []]))
  try {
    for (let run = 0; run < runs; run += 1) {
      for (const [name, program] of run % 2 === 0 ? programs : [...programs].reverse()) {
        const figures = await measure(browser, program)
        results[name].push(figures)
        console.log(`run ${run + 1} ${name}: ${JSON.stringify(Object.fromEntries(Object.entries(figures).map(([key, value]) => [key, Math.round(value)])))}`)
      }
    }
  } finally {
    await browser.close()
  }

  const keys = Object.keys(results.ours[0])
  console.log(`\nmedians over ${runs} runs, ${scale}`)
  console.log(['figure', ...programs.map(([name]) => name), programs.length > 1 ? 'earlier / ours' : ''].join('\t'))
  for (const key of keys) {
    const medians = programs.map(([name]) => median(results[name].map((figures) => figures[key] ?? NaN)))
    const ratio = medians.length > 1 && medians[0] > 0 ? (medians[1] / medians[0]).toFixed(1) : ''
    console.log([key, ...medians.map((value) => Math.round(value)), ratio].join('\t'))
  }
}
