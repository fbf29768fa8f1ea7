// The uninstall screen at scale, measured in headless Chromium against the real executable: a
// sandbox with 2,000 registered applications (each with an icon), scanned, then Select all,
// unticking one application, sorting by size and by name, and opening and closing a row. Each
// action's time is from the click until the next frame was drawn; the icon phase is the time the
// page's main thread was blocked (long tasks) while the 63 icon batches came in (watched for at
// most QF_ICON_WINDOW_MS, default 60 s; iconBatches says how many were answered by then).
//
// Runs `QF_PROGRAM` (default: the build's executable) and, when set, `QF_PEER_PROGRAM` (an earlier
// build) in turn, `QF_RUNS` times each (default 3), and prints each figure's median and the ratio.
//   node bench/uninstall_screen_scale.mjs          (from the repository, with QUILLFERN_BUILD_DIR set)
import { createSandbox, until } from '../tests/e2e/harness.mjs'
import { addManyApplications } from '../tests/e2e/uninstall-sandbox.mjs'
import { onScreen, runAlternating, timedAction, watchLongTasks } from './screen_runs.mjs'

const COUNT = Number(process.env.QF_COUNT ?? 2000)
const ICON_WINDOW_MS = Number(process.env.QF_ICON_WINDOW_MS ?? 60_000)

/** Clicks the element in the page and answers the milliseconds until the frame after the change was drawn. */
const timedClick = async (page, selector) => (await timedAction(page, selector)).frameMs

async function measure(browser, program) {
  const sandbox = createSandbox()
  addManyApplications(sandbox, COUNT)
  let iconAnswers = 0
  const watch = (page) =>
    page.on('requestfinished', (request) => {
      if (request.url().includes('get_application_icons')) iconAnswers += 1
    })
  return onScreen(browser, program, sandbox, { screen: 'application-uninstall', watch }, async (page) => {
    await watchLongTasks(page)
    const scanStart = Date.now()
    await page.locator('button[data-action="scan"]').click()
    await page.locator('[data-uninstall="list"]').waitFor({ timeout: 300_000 })
    const listShown = await page.evaluate(() => performance.now())
    const figures = { listMs: Date.now() - scanStart }
    // The icon batches (one per 32 applications, one at a time): watched until all are answered or
    // QF_ICON_WINDOW_MS has passed; the actions below are then measured as the user meets them.
    const batches = Math.ceil(COUNT / 32)
    const windowEnd = Date.now() + ICON_WINDOW_MS
    while (iconAnswers < batches && Date.now() < windowEnd) await page.waitForTimeout(250)
    const icons = await page.evaluate((from) => {
      const tasks = window.__qfLongTasks.filter((task) => task.start >= from)
      const last = tasks.reduce((end, task) => Math.max(end, task.start + task.duration), from)
      return { blockedMs: tasks.reduce((total, task) => total + task.duration, 0), spanMs: last - from }
    }, listShown)
    figures.iconBatches = iconAnswers
    figures.blockedUntilMs = icons.spanMs
    figures.iconBlockedMs = icons.blockedMs
    figures.elements = await page.evaluate(() => document.querySelectorAll('*').length)
    figures.selectAllMs = await timedClick(page, 'button[data-action="select-all"]')
    await until(async () => !(await page.locator('[data-uninstall="selected"]').textContent()).startsWith('0 '), 'the selection')
    figures.untickMs = await timedClick(page, '[data-uninstall="list"] > li input[data-action="select"]')
    figures.sortSizeMs = await timedClick(page, 'button[data-sort="size"]')
    figures.sortNameMs = await timedClick(page, 'button[data-sort="name"]')
    figures.openRowMs = await timedClick(page, '[data-uninstall="list"] > li .qf-uninstall__name')
    figures.closeRowMs = await timedClick(page, '[data-uninstall="list"] > li .qf-uninstall__name')
    figures.clearMs = await timedClick(page, 'button[data-action="clear-selection"]')
    return figures
  })
}

await runAlternating(measure, `${COUNT} applications`)
