// The clean-up screen in headless Chromium against the real executable in loopback mode on a
// sandbox machine whose profile holds caches of several standard rules: the scan with its rules and
// sizes, a selection that is cleaned (files gone on disk, the record on the history screen), a
// custom rule from the rule dialog to the clean-up, and a scan cancelled half-way. Screenshots of
// every step go to the artifacts folder.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import {
  browserSuite,
  commandRefusal,
  enUS,
  expectPageErrors,
  formatBytes,
  inLanguage,
  jaJP,
  saveArtifact,
  until,
  writeRandom,
} from './harness.mjs'

const KIB = 1024
const DAY_MS = 86_400_000

/** Writes `files` ({relative path: bytes}) below `folder`, dated `ageDays` back; returns their total size. */
function writeFiles(folder, files, ageDays = 0) {
  const when = new Date(Date.now() - ageDays * DAY_MS)
  let total = 0
  for (const [name, bytes] of Object.entries(files)) {
    const file = path.join(folder, name)
    writeRandom(file, bytes)
    fs.utimesSync(file, when, when)
    total += bytes
  }
  return total
}

describe('the clean-up screen', () => {
  const suite = browserSuite()
  const { openPage } = suite

  async function application() {
    const { sandbox, app } = await suite.application()
    const driveC = path.join(sandbox.root, 'drives', 'C')
    return { sandbox, app, driveC, local: path.join(driveC, 'Users', 'alice', 'AppData', 'Local') }
  }

  const ruleRow = (page, ruleId) => page.locator(`.qf-cleanup-rule[data-rule-id="${ruleId}"]`)
  const ruleSize = async (page, ruleId) =>
    (await ruleRow(page, ruleId).locator('.qf-cleanup-rule__row [data-column="size"]').textContent()).replace(/\s+/g, ' ').trim()

  async function scanAndWait(page) {
    await page.locator('[data-action="scan"]').click()
    await page.locator('[data-cleanup="summary"]').waitFor({ timeout: 60_000 })
  }


  /**
   * Profile caches of three standard rules (old temporary files beside a recent one, an error report,
   * the pip cache), scanned from the page; checks each rule's name, size and default selection.
   */
  async function scanProfileCaches() {
    const { app, local } = await application()
    const temp = path.join(local, 'Temp')
    const oldTemp = writeFiles(temp, { 'setup-1.tmp': 64 * KIB, 'unpacked/part.bin': 128 * KIB }, 10)
    writeFiles(temp, { 'fresh.tmp': 32 * KIB })
    const reports = path.join(local, 'Microsoft', 'Windows', 'WER', 'ReportArchive')
    const reportBytes = writeFiles(reports, { 'AppCrash_1/Report.wer': 16 * KIB })
    const pipCache = path.join(local, 'pip', 'Cache')
    const pipBytes = writeFiles(pipCache, { 'http/a/b/entry': 256 * KIB, 'wheels/x.whl': 96 * KIB })

    const page = await openPage(app)
    await scanAndWait(page)
    // Each rule with the size the test wrote, under its translated name, recommended ones selected.
    const expected = {
      'system.user-temp': [oldTemp, 'Temporary files'],
      'system.error-reports': [reportBytes, 'Windows error reports'],
      'dev.pip-cache': [pipBytes, 'pip cache'],
    }
    for (const [ruleId, [bytes, name]] of Object.entries(expected)) {
      assert.equal(await ruleSize(page, ruleId), formatBytes(bytes), ruleId)
      assert.equal((await ruleRow(page, ruleId).locator('.qf-cleanup-rule__name').textContent()).trim(), name)
    }
    assert.equal(await ruleRow(page, 'system.user-temp').getAttribute('data-level'), 'all')
    assert.equal(await ruleRow(page, 'system.error-reports').getAttribute('data-level'), 'all')
    assert.equal(await ruleRow(page, 'dev.pip-cache').getAttribute('data-level'), 'none')
    assert.equal(await page.locator('[data-cleanup="selection-mode"]').inputValue(), 'smart')
    return { page, temp, reports, pipCache, oldTemp, reportBytes, pipBytes }
  }

  test('scans the profile caches and shows their rules, sizes, sources and default selection', { timeout: 180_000 }, async () => {
    const { page, temp } = await scanProfileCaches()
    saveArtifact('cleanup-scan.png', await page.screenshot({ fullPage: true }))
    // The old temporary entries are the rule's sources, largest first; the recent file is not one.
    const tempRule = ruleRow(page, 'system.user-temp')
    await tempRule.locator('[data-action="sources"]').click()
    const sources = tempRule.locator('.qf-cleanup-rule__sources li[data-path]')
    await sources.first().waitFor()
    assert.deepEqual(
      await sources.evaluateAll((rows) =>
        rows.map((row) => [row.dataset.path, row.querySelector('.qf-cleanup-rule__size').textContent.trim()]),
      ),
      [
        ['C:\\Users\\alice\\AppData\\Local\\Temp\\unpacked', formatBytes(128 * KIB)],
        ['C:\\Users\\alice\\AppData\\Local\\Temp\\setup-1.tmp', formatBytes(64 * KIB)],
      ],
    )
    // Leaving one source out makes the selection partial and the control manual.
    await sources.first().locator('input[type="checkbox"]').uncheck()
    assert.equal(await tempRule.getAttribute('data-level'), 'partial')
    assert.equal(await page.locator('[data-cleanup="selection-mode"]').inputValue(), 'manual')
    assert.ok(fs.existsSync(path.join(temp, 'setup-1.tmp')), 'a scan changes nothing')
    saveArtifact('cleanup-scan-sources.png', await page.screenshot({ fullPage: true }))
  })

  test('cleans a selection: files gone on disk, the result, and the record on the history screen', { timeout: 180_000 }, async () => {
    const { page, temp, reports, pipCache, oldTemp, reportBytes, pipBytes } = await scanProfileCaches()

    // From nothing, take the old temporary files and the pip cache; leave the error reports.
    await page.locator('[data-cleanup="selection-mode"]').selectOption('none')
    assert.equal(await page.locator('.qf-cleanup-rule[data-level="all"]').count(), 0)
    for (const ruleId of ['system.user-temp', 'dev.pip-cache']) {
      await ruleRow(page, ruleId).locator('.qf-cleanup-rule__row input[type="checkbox"]').check()
    }
    assert.equal(await page.locator('[data-cleanup="selection-mode"]').inputValue(), 'manual')
    const summary = (await page.locator('[data-summary="selected"]').textContent()).trim()
    assert.ok(summary.includes(formatBytes(oldTemp + pipBytes)), summary)
    // The sizes offered are estimates: a file with another name frees nothing when one goes.
    assert.match(await page.locator('[data-summary="estimate"]').textContent(), /estimated before cleaning/)
    saveArtifact('cleanup-selection.png', await page.screenshot({ fullPage: true }))

    await page.locator('[data-action="clean"]').click()
    await page.locator('[data-cleanup="plan"]').waitFor()
    saveArtifact('cleanup-plan.png', await page.screenshot())
    await page.locator('.qf-dialog [data-action="continue"]').click()
    const result = page.locator('[data-cleanup="result"]')
    await result.waitFor({ timeout: 60_000 })
    assert.equal((await result.locator('[data-total="released"]').textContent()).trim(), formatBytes(oldTemp + pipBytes))
    assert.equal((await result.locator('[data-total="failed"]').textContent()).trim(), '0')
    assert.deepEqual(
      await result.locator('li[data-rule-id]').evaluateAll((rows) => rows.map((row) => [row.dataset.ruleId, row.dataset.status]).sort()),
      [
        ['dev.pip-cache', 'completed'],
        ['system.user-temp', 'completed'],
      ],
    )
    await page.locator('.qf-toast[data-toast-id="deep-cleanup-result"]').waitFor()
    saveArtifact('cleanup-result.png', await page.screenshot())

    // On disk: the old temporary files and the pip cache's contents are gone, their roots and
    // everything else stay.
    assert.ok(!fs.existsSync(path.join(temp, 'setup-1.tmp')) && !fs.existsSync(path.join(temp, 'unpacked', 'part.bin')))
    assert.ok(fs.existsSync(path.join(temp, 'fresh.tmp')), 'a recent temporary file stays')
    assert.ok(fs.existsSync(pipCache) && !fs.existsSync(path.join(pipCache, 'http', 'a', 'b', 'entry')))
    assert.ok(!fs.existsSync(path.join(pipCache, 'wheels', 'x.whl')))
    assert.ok(fs.existsSync(path.join(reports, 'AppCrash_1', 'Report.wer')), 'the unselected rule was not run')

    // The screen shows what is left: the cleaned rules are gone from the list.
    await page.locator('.qf-dialog [data-action="close-result"]').click()
    await until(async () => (await ruleRow(page, 'dev.pip-cache').count()) === 0, 'the cleaned rule to leave the list')
    assert.equal(await ruleSize(page, 'system.error-reports'), formatBytes(reportBytes))
    saveArtifact('cleanup-after-run.png', await page.screenshot({ fullPage: true }))

    await page.locator('nav.qf-sidebar button[data-page="history"]').click()
    const record = page.locator('.qf-history__row[data-category="deepCleanup"]')
    await record.waitFor()
    assert.equal(await record.count(), 1)
    assert.equal(
      (await record.locator('[data-column="size"]').textContent()).replace(/\s+/g, ' ').trim(),
      `${formatBytes(oldTemp + pipBytes)} ${enUS.history.actual}`,
    )
    saveArtifact('cleanup-history.png', await page.screenshot())
  })

  test('a custom rule made in the rule dialog is scanned and cleaned', { timeout: 180_000 }, async () => {
    const { sandbox, app, driveC } = await application()
    const logs = path.join(driveC, 'Users', 'alice', 'Documents', 'logs')
    const logBytes = writeFiles(logs, { 'a.log': 10 * KIB, 'b.log': 20 * KIB, 'nested/c.log': 30 * KIB })
    writeFiles(logs, { 'keep.txt': 5 * KIB })

    const page = await openPage(app)
    await page.locator('[data-action="scan-scope"]').click()
    await page.locator('[data-scope="custom"]').click()
    const dialog = page.locator('[data-cleanup="custom-rules"]')
    await dialog.waitFor()
    await dialog.locator('[data-action="add-rule"]').click()
    await dialog.locator('[data-custom="name"]').fill('Old logs')
    // A folder that does not exist is refused; the real one is taken.
    await dialog.locator('[data-custom="folder"]').fill('C:\\Users\\alice\\Documents\\missing')
    await dialog.locator('[data-action="add-folder"]').click()
    await dialog.locator('[data-custom="folder-error"]').waitFor()
    await dialog.locator('[data-custom="folder"]').fill('C:\\Users\\alice\\Documents\\logs')
    await dialog.locator('[data-action="add-folder"]').click()
    await dialog.locator('.qf-custom-rules__folders li').waitFor()
    await dialog.locator('[data-custom="patterns"]').fill('*.log')
    await page.locator('[data-custom="include-standard"]').uncheck()
    saveArtifact('cleanup-custom-dialog.png', await page.screenshot())
    await page.locator('[data-action="save-and-scan"]').click()

    await page.locator('[data-cleanup="summary"]').waitFor({ timeout: 60_000 })
    const group = page.locator('.qf-cleanup-group[data-group="custom"]')
    const row = group.locator('.qf-cleanup-rule')
    assert.equal(await row.count(), 1)
    assert.match(await row.getAttribute('data-rule-id'), /^custom\./)
    assert.equal((await row.locator('.qf-cleanup-rule__name').textContent()).trim(), 'Old logs')
    assert.equal((await row.locator('.qf-cleanup-rule__row [data-column="size"]').textContent()).trim(), formatBytes(logBytes))
    assert.equal(await page.locator('.qf-cleanup-group:not([data-group="custom"])').count(), 0, 'no standard rules')
    if ((await row.getAttribute('data-level')) !== 'all') await row.locator('.qf-cleanup-rule__row input[type="checkbox"]').check()
    saveArtifact('cleanup-custom-scan.png', await page.screenshot())

    await page.locator('[data-action="clean"]').click()
    await page.locator('.qf-dialog [data-action="continue"]').click()
    const result = page.locator('[data-cleanup="result"]')
    await result.waitFor({ timeout: 60_000 })
    assert.equal((await result.locator('[data-total="released"]').textContent()).trim(), formatBytes(logBytes))
    assert.equal((await result.locator('li[data-rule-id] strong').textContent()).trim(), 'Old logs')
    saveArtifact('cleanup-custom-result.png', await page.screenshot())
    for (const name of ['a.log', 'b.log', path.join('nested', 'c.log')]) assert.ok(!fs.existsSync(path.join(logs, name)), name)
    assert.ok(fs.existsSync(path.join(logs, 'keep.txt')), 'a file the patterns do not match stays')

    // The rule was stored with the UI's preferences.
    const [settings] = sandbox.findFiles('settings.json')
    const stored = JSON.parse(fs.readFileSync(settings, 'utf8')).customCleanupPreferences
    assert.equal(stored.includeStandardRules, false)
    assert.deepEqual(
      stored.rules.map((rule) => [rule.name, rule.roots, rule.namePatterns]),
      [['Old logs', ['C:\\Users\\alice\\Documents\\logs'], ['*.log']]],
    )
  })

  test('the background leftover scan answers unsupported after every standard scan and raises no error', { timeout: 120_000 }, async () => {
    const { app } = await application()
    const leftoverAnswers = []
    const page = await openPage(app, {
      beforeLoad: (page) =>
        page.on('response', async (response) => {
          if (response.url().endsWith('/ipc/scan_application_leftovers')) leftoverAnswers.push({ status: response.status(), body: await response.json() })
        }),
    })
    for (let scan = 0; scan < 2; scan += 1) {
      await scanAndWait(page)
      await until(async () => (await page.locator('[data-cleanup="leftover-progress"]').count()) === 0, 'the leftover scan to end')
    }
    await until(() => leftoverAnswers.length === 2, 'both leftover answers')
    for (const answer of leftoverAnswers) {
      assert.equal(answer.status, 200)
      assert.equal(answer.body.supported, false)
      assert.deepEqual(answer.body.candidates, [])
    }
    await app.waitForOutput('application_leftover_scan_finished supported=false')
    assert.equal(await page.locator('[data-group="leftovers"]').count(), 0)
    assert.equal(await page.locator('.qf-toast[data-toast-id="application-error"]').count(), 0)
    saveArtifact('cleanup-scan-no-leftover-error.png', await page.screenshot())
  })

  test('the dedicated cleaners are listed by their names in Japanese, with description and impact', { timeout: 180_000 }, async () => {
    const { app, driveC } = await application()
    const profile = path.join(driveC, 'Users', 'alice')
    writeFiles(path.join(profile, '.cache', 'huggingface', 'hub', 'models--org--alpha', 'blobs'), { a: 64 * KIB })
    writeFiles(path.join(profile, '.cache', 'whisper'), { 'base.pt': 32 * KIB })
    const page = await openPage(app, { beforeLoad: inLanguage('ja-JP', 'ja') })
    await scanAndWait(page)
    const entries = jaJP.cleanupRules.entries
    const shown = await page
      .locator('.qf-cleanup-rule[data-rule-id^="special."]')
      .evaluateAll((rows) => rows.map((row) => [row.dataset.ruleId, row.querySelector('.qf-cleanup-rule__name').textContent.trim()]))
    assert.ok(shown.some(([ruleId]) => ruleId === 'special.ai-model-hugging-face'), JSON.stringify(shown))
    // Every dedicated cleaner on screen carries its Japanese name, never one made from its id.
    for (const [ruleId, name] of shown) assert.equal(name, entries[ruleId]?.name, ruleId)
    const hub = ruleRow(page, 'special.ai-model-hugging-face')
    const text = (await hub.textContent()).replace(/\s+/g, ' ')
    assert.ok(text.includes(entries['special.ai-model-hugging-face'].description), text)
    saveArtifact('cleanup-special-cleaners-ja-JP.png', await page.screenshot({ fullPage: true }))
  })

  test('a scan cancelled half-way leaves no result and reports no error', { timeout: 180_000 }, async () => {
    const { app, local } = await application()
    // Enough old temporary files that the scan is still measuring when the cancel arrives.
    const temp = path.join(local, 'Temp')
    const when = new Date(Date.now() - 30 * DAY_MS)
    for (let folder = 0; folder < 60; folder += 1) {
      const dir = path.join(temp, `batch-${folder}`)
      fs.mkdirSync(dir, { recursive: true })
      for (let index = 0; index < 500; index += 1) {
        const file = path.join(dir, `f${index}.tmp`)
        fs.writeFileSync(file, 'x')
        fs.utimesSync(file, when, when)
      }
    }

    const page = await openPage(app)
    // The cancelled scan answers operationCancelled, which the screen takes as the user's cancel.
    expectPageErrors(page, commandRefusal('scan_cleanup_candidates'))
    await page.locator('[data-action="scan"]').click()
    // Cancel as soon as measurement is under way (the card shows the folder being measured), from
    // the page itself so that no round trip of the test lets the scan finish first.
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          const check = () => {
            const card = document.querySelector('[data-cleanup="scan-progress"]')
            if (card?.querySelector('.qf-operation-progress__path .qf-middle-ellipsis')) {
              card.querySelector('button').click()
              resolve()
            } else requestAnimationFrame(check)
          }
          check()
        }),
    )
    const progress = page.locator('[data-cleanup="scan-progress"]')
    await progress.waitFor({ state: 'detached', timeout: 60_000 })
    await app.waitForOutput('command_cancelled operation=scan_cleanup_candidates')
    assert.equal(await page.locator('[data-cleanup="summary"]').count(), 0)
    // The user's cancel is not a failure, and the screen says what happened instead of starting over.
    assert.equal((await page.locator('[data-scan="cancelled"]').textContent()).trim(), enUS.common.scanCancelled)
    assert.equal(await page.locator('[data-cleanup="intro"]').count(), 0)
    assert.equal(await page.locator('.qf-toast[data-toast-id="application-error"]').count(), 0)
    assert.ok(fs.existsSync(path.join(temp, 'batch-0', 'f0.tmp')), 'nothing was removed')
    saveArtifact('cleanup-scan-cancelled.png', await page.screenshot())
  })
})
