// The History page at scale, measured in headless Chromium against the real executable: a history of
// QF_RECORDS (default 38) startup records of QF_ITEMS (default 1,000) items each (about 9.5 MB),
// the page shown for the first time (from the click until its rows appeared), then the newest record
// opened (until its first items showed) and the frames that draw the rest of its items.
//
// Each action's figures are its time and the longest task (the page's main thread blocked for 50 ms
// or more) of that span.
//
// Runs `QF_PROGRAM` (default: the build's executable) and, when set, `QF_PEER_PROGRAM` (an earlier
// build) in turn, `QF_RUNS` times each (default 3), and prints each figure's median and the ratio.
//   node bench/history_screen_scale.mjs          (from the repository, with QUILLFERN_BUILD_DIR set)
import fs from 'node:fs'
import path from 'node:path'
import { callCommand, createSandbox } from '../tests/e2e/harness.mjs'
import { onScreen, runAlternating, timedAction, timedRecordOpen, watchLongTasks } from './screen_runs.mjs'

const RECORDS = Number(process.env.QF_RECORDS ?? 38)
const ITEMS = Number(process.env.QF_ITEMS ?? 1000)

function startupRecord(index) {
  const items = Array.from({ length: ITEMS }, (_, item) => ({
    itemId: `registry:HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Updater ${index}-${item}`,
    displayName: `Background updater ${index}-${item} for a program with a long name`,
    previousState: 'enabled',
    desiredState: 'disabled',
    status: 'changed',
    failureReason: null,
  }))
  return {
    schemaVersion: 2,
    operationId: `startup-${index}`,
    category: 'startupManagement',
    startedAtMs: 1_760_000_000_000 - index * 60_000,
    finishedAtMs: 1_760_000_001_000 - index * 60_000,
    outcome: 'completed',
    dryRun: false,
    selectedItemCount: ITEMS,
    affectedItemCount: ITEMS,
    expectedBytes: 0,
    releasedBytes: null,
    releasedBytesIsEstimate: false,
    failedItemCount: 0,
    details: { type: 'startupManagement', payload: { planId: `plan-${index}`, items } },
  }
}

async function measure(browser, program) {
  const sandbox = createSandbox()
  let historyFile
  // The history is written once the application made its folders, before the page reads it.
  const prepare = async (app) => {
    if ((await callCommand(app, 'list_history', {})).status !== 200) throw new Error('list_history failed')
    const [lock] = sandbox.findFiles('history.lock')
    historyFile = path.join(path.dirname(path.dirname(lock)), 'data', 'history.json')
    const records = Array.from({ length: RECORDS }, (_, index) => startupRecord(index))
    fs.writeFileSync(historyFile, JSON.stringify({ schemaVersion: 3, records }))
  }
  return onScreen(browser, program, sandbox, { screen: 'settings', prepare }, async (page) => {
    await watchLongTasks(page)
    const figures = { historyBytes: fs.statSync(historyFile).size / 1024 / 1024 }
    const shown = await timedAction(page, 'nav.qf-sidebar button[data-page="history"]', { selector: 'tr.qf-history__row' })
    figures.firstShowMs = shown.doneMs
    figures.firstShowLongestTaskMs = shown.longestTaskMs
    const opened = await timedRecordOpen(page, 'tr.qf-history__row[data-operation-id="startup-0"] button')
    figures.recordOpenMs = opened.doneMs
    figures.recordOpenLongestTaskMs = opened.longestTaskMs
    figures.recordOpenAfterLongestTaskMs = opened.afterLongestTaskMs
    figures.itemsDrawn = await page.locator('.qf-dialog .qf-history__items li').count()
    return figures
  })
}

await runAlternating(measure, `${RECORDS} startup records of ${ITEMS} items`)
