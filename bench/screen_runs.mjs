// The run loop of the screen-scale benchmarks: `QF_PROGRAM` (default: the build's executable) and,
// when set, `QF_PEER_PROGRAM` (an earlier build) take turns, `QF_RUNS` times each (default 3), one
// headless Chromium for all runs; each run's figures are printed as they come, then each figure's
// median per program and the ratio of the earlier build to ours.
import path from 'node:path'
import { chooseStorageFolder, executable, launchBrowser, navigateTo, startApp } from '../tests/e2e/harness.mjs'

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

/**
 * One run on a sandbox machine: `program` started on it, a page at 1280×800 opened on `screen` (with
 * `folder` chosen in its folder field, when given) and handed to `work(page)`, whose answer this
 * answers; the page, the application and the sandbox are gone afterwards however the run ended.
 * `watch(page)` is called before the page loads (to follow its requests); `prepare(app)` once the
 * application runs and before the page opens (to write what the screen will read).
 */
export async function onScreen(browser, program, sandbox, { screen, folder, watch, prepare }, work) {
  try {
    const app = await startApp(sandbox, {}, { program })
    try {
      await prepare?.(app)
      const page = await browser.context.newPage()
      try {
        watch?.(page)
        await page.setViewportSize({ width: 1280, height: 800 })
        await page.goto(app.url)
        await page.locator('#app .qf-app-shell').waitFor()
        await navigateTo(page, screen)
        if (folder) await chooseStorageFolder(page, folder)
        return await work(page)
      } finally {
        await page.close()
      }
    } finally {
      await app.stop()
    }
  } finally {
    sandbox.remove()
  }
}

/** Watches the page's long tasks from now on. */
export const watchLongTasks = (page) =>
  page.evaluate(() => {
    window.__qfLongTasks = []
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__qfLongTasks.push({ start: entry.startTime, duration: entry.duration })
    }).observe({ type: 'longtask', buffered: false })
  })

/**
 * Clicks the element and answers the milliseconds until the next frame was drawn (`frameMs`) and,
 * when `doneSelector` is given, until an element matching it (whose text passes `doneText`) showed
 * (`doneMs`), with the long tasks of that span (`longestTaskMs`, `blockedMs`).
 */
export async function timedAction(page, selector, done) {
  return page.evaluate(
    async ({ target, doneSelector, doneText }) => {
      const element = document.querySelector(target)
      if (!element) throw new Error(`nothing matches ${target}`)
      const start = performance.now()
      element.click()
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)))
      const frameMs = performance.now() - start
      let doneMs = frameMs
      if (doneSelector) {
        const matches = () => {
          const shown = document.querySelector(doneSelector)
          return shown !== null && (!doneText || new RegExp(doneText).test(shown.textContent))
        }
        while (!matches()) {
          if (performance.now() - start > 120_000) throw new Error(`${doneSelector} did not show`)
          await new Promise((resolve) => requestAnimationFrame(resolve))
        }
        doneMs = performance.now() - start
      }
      // Long tasks are reported after they end: one more frame lets the last one in.
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)))
      const tasks = window.__qfLongTasks.filter((task) => task.start + task.duration >= start && task.start <= start + doneMs)
      return {
        frameMs,
        doneMs,
        longestTaskMs: tasks.reduce((longest, task) => Math.max(longest, task.duration), 0),
        blockedMs: tasks.reduce((total, task) => total + task.duration, 0),
      }
    },
    { target: selector, doneSelector: done?.selector, doneText: done?.text?.source },
  )
}

/**
 * Opens a history record by clicking `selector` and answers the time until its first items showed
 * (`doneMs`) with that span's longest task, and the longest task of the frames that draw the rest of
 * its items while the dialog stays open (`afterLongestTaskMs`).
 */
export async function timedRecordOpen(page, selector) {
  const since = await page.evaluate(() => performance.now())
  const opened = await timedAction(page, selector, { selector: '.qf-dialog .qf-history__items li' })
  await page.waitForTimeout(1500)
  const afterLongestTaskMs = await page.evaluate(
    (from) => window.__qfLongTasks.filter((task) => task.start >= from).reduce((longest, task) => Math.max(longest, task.duration), 0),
    since,
  )
  return { doneMs: opened.doneMs, longestTaskMs: opened.longestTaskMs, afterLongestTaskMs }
}
