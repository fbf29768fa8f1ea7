// The duplicate screen at scale, measured in headless Chromium against the real executable: a
// sandbox with QF_GROUPS (default 5,000) groups of identical files (sparse copies of one size per
// group: two copies each, three in every fifth group; one group in five holds documents), scanned,
// then "Select all but one of each", a category tab, a group's box, "Show more" and clearing the
// selection. Then the documents' copies (one per document group, QF_GROUPS / 5 of them) are
// selected and deleted, and that deletion's history record is opened.
//
// Each action's time is from the click until the next frame was drawn; keep-one also until the
// selection line shows its count (loading the pages the screen did not hold yet included). Long
// tasks are the page's main thread blocked for 50 ms or more: their longest and their sum from the
// click until the action's answer showed.
//
// Runs `QF_PROGRAM` (default: the build's executable) and, when set, `QF_PEER_PROGRAM` (an earlier
// build) in turn, `QF_RUNS` times each (default 3), and prints each figure's median and the ratio.
//   node bench/duplicate_screen_scale.mjs          (from the repository, with QUILLFERN_BUILD_DIR set)
import fs from 'node:fs'
import path from 'node:path'
import { createSandbox, navigateTo, until } from '../tests/e2e/harness.mjs'
import { onScreen, runAlternating, timedAction, watchLongTasks } from './screen_runs.mjs'

const GROUPS = Number(process.env.QF_GROUPS ?? 5000)

const ROOT = 'C:\\Users\\alice\\Documents\\dups'
const KIB = 1024

/** Sparse copies: group i has its own size; names by category (every fifth group a document). */
function writeCorpus(sandbox) {
  const base = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'Documents', 'dups')
  const folders = ['one', 'two', 'three'].map((name) => path.join(base, name))
  for (const folder of folders) fs.mkdirSync(folder, { recursive: true })
  const names = ['report{i}.pdf', 'clip{i}.mp4', 'photo{i}.jpg', 'song{i}.mp3', 'data{i}.bin']
  for (let index = 0; index < GROUPS; index += 1) {
    const name = names[index % names.length].replace('{i}', String(index))
    const copies = index % 5 === 1 ? 3 : 2
    for (let copy = 0; copy < copies; copy += 1) {
      const descriptor = fs.openSync(path.join(folders[copy], name), 'w')
      fs.ftruncateSync(descriptor, 200 * KIB + index * 512)
      fs.closeSync(descriptor)
    }
  }
}

async function measure(browser, program) {
  const sandbox = createSandbox()
  writeCorpus(sandbox)
  return onScreen(browser, program, sandbox, { screen: 'duplicate-files', folder: ROOT }, async (page) => {
    const figures = {}
    const scanStart = Date.now()
    await page.locator('[data-action="find"]').click()
    await until(async () => (await page.locator('[data-action="find"]').isEnabled()) && (await page.locator('.qf-duplicates__table').count()) === 1, 'the scan', 300_000)
    figures.scanMs = Date.now() - scanStart
    const summary = await page.locator('[data-duplicate-files="summary"]').textContent()
    if (!summary.includes(GROUPS.toLocaleString('en-US'))) throw new Error(`the scan found other groups: ${summary}`)
    figures.allTabCount = Number((await page.locator('[data-category="all"]').textContent()).replace(/\D/g, ''))
    await watchLongTasks(page)

    const keepOne = await timedAction(page, '[data-action="smart-select"]', { selector: '[data-duplicate-files="selection"]' })
    figures.keepOneFrameMs = keepOne.frameMs
    figures.keepOneDoneMs = keepOne.doneMs
    figures.keepOneLongestTaskMs = keepOne.longestTaskMs
    figures.keepOneBlockedMs = keepOne.blockedMs
    const selection = await page.locator('[data-duplicate-files="selection"]').textContent()
    figures.selectedCopies = Number(/[\d,]+/.exec(selection)[0].replaceAll(',', ''))

    const actions = [
      ['videoTab', '[data-category="video"]'],
      ['allTab', '[data-category="all"]'],
      ['toggleGroup', '.qf-duplicates__group input[data-action="toggle-group"]'],
      ['showMore', '[data-action="show-more"]'],
      ['clearSelection', '[data-action="clear-selection"]'],
    ]
    for (const [name, selector] of actions) {
      const timed = await timedAction(page, selector)
      figures[`${name}Ms`] = timed.frameMs
      figures[`${name}LongestTaskMs`] = timed.longestTaskMs
    }

    // The documents: one copy of each of their groups, deleted, and the record of it opened.
    await page.locator('[data-category="document"]').click()
    await page.locator('[data-action="smart-select"]').click()
    await page.locator('[data-duplicate-files="selection"]').waitFor({ timeout: 120_000 })
    await page.locator('[data-action="delete-selected"]').click()
    await page.locator('.qf-dialog [data-action="confirm"]').click()
    await page.locator('.qf-toast[data-toast-id="duplicate-file-delete-result"]').waitFor({ timeout: 300_000 })
    await navigateTo(page, 'history')
    const record = page.locator('tr.qf-history__row[data-category="duplicateFileCleanup"]')
    await record.waitFor()
    figures.recordItems = Number((await record.locator('[data-column="items"]').textContent()).replace(/\D/g, ''))
    const opened = await timedAction(page, 'tr.qf-history__row[data-category="duplicateFileCleanup"] button', {
      selector: '.qf-dialog .qf-history__items li',
    })
    figures.historyOpenMs = opened.doneMs
    figures.historyOpenLongestTaskMs = opened.longestTaskMs
    const closed = await timedAction(page, '.qf-dialog__header button')
    figures.historyCloseMs = closed.frameMs
    return figures
  })
}

await runAlternating(measure, `${GROUPS} groups`)
