// The large-file and history screens at scale, measured in headless Chromium against the real
// executable: the first page load (its long tasks until the Large files screen holds its folder), a
// sandbox with one file of 100 MiB under QF_NAMES (default 10,000) names (hard links), found on the
// Large files screen (the list of the names appearing), all listed names selected and
// deleted, then the History page shown for the first time and the deletion's record opened.
//
// Each action's time is from the click until what it shows appeared; its long tasks (the page's
// main thread blocked for 50 ms or more) are the longest and their sum over that span.
//
// Runs `QF_PROGRAM` (default: the build's executable) and, when set, `QF_PEER_PROGRAM` (an earlier
// build) in turn, `QF_RUNS` times each (default 3), and prints each figure's median and the ratio.
//   node bench/large_files_screen_scale.mjs          (from the repository, with QUILLFERN_BUILD_DIR set)
import fs from 'node:fs'
import path from 'node:path'
import { createSandbox, until } from '../tests/e2e/harness.mjs'
import { onScreen, runAlternating, timedAction, timedRecordOpen, watchLongTasks } from './screen_runs.mjs'

const NAMES = Number(process.env.QF_NAMES ?? 10000)
const ROOT = 'C:\\Users\\alice\\Videos\\names'
const MIB = 1024 * 1024

function writeCorpus(sandbox) {
  const folder = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'Videos', 'names')
  fs.mkdirSync(folder, { recursive: true })
  const first = path.join(folder, 'film 00000.mkv')
  fs.writeFileSync(first, Buffer.alloc(100 * MIB + 4096, 5))
  for (let index = 1; index < NAMES; index += 1) fs.linkSync(first, path.join(folder, `film ${String(index).padStart(5, '0')}.mkv`))
}

async function measure(browser, program) {
  const sandbox = createSandbox()
  writeCorpus(sandbox)
  const watch = (page) =>
    page.addInitScript(() => {
      window.__qfLoadTasks = []
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) window.__qfLoadTasks.push(entry.duration)
      }).observe({ type: 'longtask', buffered: true })
    })
  return onScreen(browser, program, sandbox, { screen: 'large-files', folder: ROOT, watch }, async (page) => {
    const figures = {}
    // Long tasks are reported after they end: one more frame lets the last one of the load in.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))))
    figures.loadLongestTaskMs = await page.evaluate(() => Math.max(0, ...window.__qfLoadTasks))
    await watchLongTasks(page)

    const found = await timedAction(page, '[data-action="find"]', { selector: '.qf-large-files__row' })
    figures.listShownMs = found.doneMs
    figures.listLongestTaskMs = found.longestTaskMs
    figures.listBlockedMs = found.blockedMs
    await until(async () => page.locator('[data-action="find"]').isEnabled(), 'the search', 300_000)

    const selected = await timedAction(page, 'input[data-action="select-all"]', { selector: '.qf-large-files__selection' })
    figures.selectAllMs = selected.doneMs
    figures.selectAllLongestTaskMs = selected.longestTaskMs
    await page.locator('[data-action="delete-selected"]').click()
    await page.locator('.qf-dialog [data-action="confirm"]').click()
    await page.locator('.qf-toast[data-toast-id="large-file-delete-result"]').waitFor({ timeout: 300_000 })

    const shown = await timedAction(page, 'nav.qf-sidebar button[data-page="history"]', {
      selector: 'tr.qf-history__row[data-category="largeFileCleanup"]',
    })
    figures.historyFirstShowMs = shown.doneMs
    figures.historyFirstShowLongestTaskMs = shown.longestTaskMs
    const record = page.locator('tr.qf-history__row[data-category="largeFileCleanup"]')
    figures.recordItems = Number((await record.locator('[data-column="items"]').textContent()).replace(/\D/g, ''))
    const opened = await timedRecordOpen(page, 'tr.qf-history__row[data-category="largeFileCleanup"] button')
    figures.historyOpenMs = opened.doneMs
    figures.historyOpenLongestTaskMs = opened.longestTaskMs
    figures.historyOpenAfterLongestTaskMs = opened.afterLongestTaskMs
    return figures
  })
}

await runAlternating(measure, `${NAMES} names`)
