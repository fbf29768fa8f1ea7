// The clean-up and history screens in headless Chromium, in English and in Japanese, against the
// real executable in loopback mode: a running application that keeps a rule from cleaning is named
// once on its row, warned of in the plan (which has a total) and given as the reason in the result,
// where its items are skipped, not failed;
// the focus stays on the page after the result closes; a user's rule cleaned and then forgotten is
// still named in the history, its size on one line; an interrupted uninstall shows nothing as
// released; the details list scrolls by keyboard; clearing the history keeps the focus on the page. Screenshots of the plan, the result and the history go to the artifacts folder.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { buildDir, browserSuite, callCommand, enUS, inLanguage, jaJP, navigateTo, saveArtifact, until } from './harness.mjs'

const linger = path.join(buildDir, 'tests', 'qf_cmd_linger')
const UNINSTALL_PLANNED = 915 * 1024 * 1024

function write(file, bytes) {
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, Buffer.alloc(bytes, 7))
}

const textOf = async (locator) => (await locator.textContent()).replace(/\s+/g, ' ').trim()
const occurrences = (text, word) => text.toLowerCase().split(word.toLowerCase()).length - 1
const fill = (text, values) => text.replace(/\{(\w+)\}/g, (_, name) => String(values[name]))

/** Where the page's focus is: the element's tag, marks and whether it is the title bar's. */
const focusOf = (page) =>
  page.evaluate(() => {
    const active = document.activeElement
    return {
      onBody: !active || active === document.body,
      inTitlebar: Boolean(active?.closest('.qf-window-titlebar')),
      inPage: Boolean(active?.closest('.qf-app-shell__page')),
      label: active?.getAttribute('aria-label') ?? active?.dataset?.action ?? active?.tagName ?? null,
    }
  })

/** A history record as the history file stores it: `fields` over a completed one of no size. */
function storedRecord(fields) {
  const now = Date.now()
  return {
    schemaVersion: 2,
    operationId: 'record',
    category: 'largeFileCleanup',
    startedAtMs: now - 60_000,
    finishedAtMs: now - 50_000,
    outcome: 'completed',
    dryRun: false,
    selectedItemCount: 0,
    affectedItemCount: 0,
    expectedBytes: 0,
    releasedBytes: 0,
    releasedBytesIsEstimate: false,
    failedItemCount: 0,
    ...fields,
  }
}

/** A history record of an uninstall whose program ended before it confirmed anything. */
const interruptedUninstall = () =>
  storedRecord({
    operationId: 'application-uninstall-interrupted',
    category: 'applicationUninstall',
    outcome: 'interrupted',
    selectedItemCount: 1,
    expectedBytes: UNINSTALL_PLANNED,
    releasedBytes: null,
    details: {
      type: 'applicationUninstall',
      payload: {
        batchId: 'batch-interrupted',
        applications: [
          {
            restartRequired: false,
            planId: 'plan-interrupted',
            applicationId: 'xenon-agent',
            applicationName: 'Xenon Agent',
            applicationIdentifier: 'XenonAgent',
            applicationVersion: '4.2.0',
            applicationPublisher: null,
            applicationPlatform: 'windowsRegistry',
            installerKind: null,
            componentIds: ['xenon-agent:application'],
            actions: [],
          },
        ],
        restartRequired: false,
      },
    },
  })

describe('the clean-up and history screens', () => {
  const suite = browserSuite()

  for (const [language, messages] of [
    ['en-US', enUS],
    ['ja-JP', jaJP],
  ]) {
    test(`${language}: an application kept running, a forgotten custom rule and an interrupted uninstall`, { timeout: 180_000 }, async () => {
      const { sandbox, app } = await suite.application()
      const call = (name, args) => callCommand(app, name, args)
      const driveC = path.join(sandbox.root, 'drives', 'C')
      const profile = path.join(driveC, 'Users', 'alice')
      write(path.join(profile, '.ollama', 'models', 'blobs', 'sha256-1'), 400 * 1024)
      write(path.join(profile, '.ollama', 'models', 'manifests', 'registry', 'library', 'm', 'latest'), 10)

      // A rule of the user's own, cleaned through the commands as the screen does and never saved
      // in the screen's preferences: the history knows it only from its record.
      const junk = path.join(driveC, 'Setup', 'leftovers')
      write(path.join(junk, 'a-very-long-installer-log-name-that-takes-the-whole-width-of-the-dialog.log'), 900 * 1024)
      write(path.join(junk, 'b.log'), 2048)
      const rule = {
        schemaVersion: 1,
        id: '3c5d461f-2d8a-4178-9b1e-5f0a6c2d7e90',
        name: 'Old setup leftovers',
        roots: ['C:\\Setup\\leftovers'],
        namePatterns: ['*.log'],
        minimumBytes: null,
        maximumBytes: null,
        modifiedTime: { mode: 'any' },
        recursive: true,
      }
      const scan = await call('scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
      assert.equal(scan.status, 200, JSON.stringify(scan.body))
      const custom = await call('execute_cleanup', {
        request: { ruleIds: [`custom.${rule.id}`], dryRun: false },
        scanScope: { mode: 'custom', rules: [rule], scanId: scan.body.customScanId },
        deepCleanupOperationId: 'custom-run',
      })
      assert.equal(custom.status, 200, JSON.stringify(custom.body))
      assert.deepEqual(custom.body.record.details.payload.cleanup.ruleNames, [{ ruleId: `custom.${rule.id}`, name: rule.name }])

      // The interrupted uninstall beside it in the stored history.
      const [lock] = sandbox.findFiles('history.lock')
      const historyFile = path.join(path.dirname(path.dirname(lock)), 'data', 'history.json')
      const stored = JSON.parse(fs.readFileSync(historyFile, 'utf8'))
      stored.records.unshift(interruptedUninstall())
      fs.writeFileSync(historyFile, JSON.stringify(stored, null, 2))

      // Ollama runs: its rule waits for it.
      const program = path.join(driveC, 'Tools', 'ollama.exe')
      fs.mkdirSync(path.dirname(program), { recursive: true })
      fs.copyFileSync(linger, program)
      fs.chmodSync(program, 0o755)
      const marker = `${program}.pid`
      const child = spawn(program, ['sleep', '120', marker], { stdio: 'ignore' })
      try {
        await until(() => fs.existsSync(marker), 'the ollama stand-in to start')
        const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
        await page.locator('[data-action="scan"]').click()
        await page.locator('[data-cleanup="summary"]').waitFor({ timeout: 60_000 })
        const row = page.locator('.qf-cleanup-rule[data-rule-id="special.ai-model-ollama"]')
        await row.waitFor()
        const rowText = await textOf(row)
        assert.equal(occurrences(rowText, 'ollama,'), 0, rowText)
        assert.ok(rowText.includes(fill(messages.cleanup.status.requiresClose, { processes: 'Ollama' })), rowText)

        // Only the Ollama models: the plan warns that they stay while Ollama runs and totals the rest.
        await page.locator('[data-cleanup="selection-mode"]').selectOption('none')
        await row.locator('.qf-cleanup-rule__row input[type="checkbox"]').check()
        await page.locator('[data-action="clean"]').click()
        const plan = page.locator('[data-cleanup="plan"]')
        await plan.waitFor()
        await page.locator('[data-plan="left-while-running"]').waitFor()
        const planRow = plan.locator('li[data-rule-id="special.ai-model-ollama"]')
        assert.equal(await planRow.getAttribute('data-left'), 'true')
        assert.ok((await textOf(planRow)).includes(fill(messages.cleanup.plan.leftWhileRunning, { applications: 'Ollama' })))
        assert.equal(await textOf(plan.locator('[data-row="total"] [data-column="size"]')), '0 B')
        saveArtifact(`cleanup-plan-application-running-${language}.png`, await page.screenshot())

        await page.locator('.qf-dialog [data-action="continue"]').click()
        const result = page.locator('[data-cleanup="result"]')
        await result.waitFor({ timeout: 60_000 })
        // The plan left the models while Ollama runs: the result expects what the plan totalled and
        // counts them as skipped, not failed, and so does the toast.
        assert.equal(await textOf(result.locator('[data-total="expected"]')), '0 B')
        assert.equal(await textOf(result.locator('[data-total="failed"]')), '0')
        // The store is one source (its blobs and manifests go together): one item left.
        assert.equal(await textOf(result.locator('[data-total="skipped"]')), '1')
        const toast = page.locator('.qf-toast[data-toast-id="deep-cleanup-result"]')
        await toast.waitFor()
        assert.equal(await textOf(toast.locator('.qf-toast__title')), messages.cleanup.toast.successTitle)
        assert.ok((await textOf(toast)).includes(fill(messages.cleanup.toast.skipped.split(' | ').at(0), { count: 1 })), await textOf(toast))
        const reason = await textOf(result.locator('[data-reason="runningProcesses"]'))
        const ruleName = messages.cleanupRules.entries['special.ai-model-ollama'].name
        const one = messages.cleanup.result.leftWhileRunning.split(' | ').at(0)
        assert.equal(reason, fill(one, { rule: ruleName, applications: 'Ollama', count: 1 }))
        const resultRow = await textOf(result.locator('li[data-rule-id="special.ai-model-ollama"]'))
        assert.equal(occurrences(resultRow, 'ollama,'), 0, resultRow)
        saveArtifact(`cleanup-result-application-running-${language}.png`, await page.screenshot())

        // Closing the result leaves the focus on the page, and Tab goes on from there.
        await page.keyboard.press('Escape')
        await result.waitFor({ state: 'detached' })
        await until(async () => (await focusOf(page)).inPage, 'the focus on the page after the result')
        await page.keyboard.press('Tab')
        const next = await focusOf(page)
        assert.ok(!next.onBody && !next.inTitlebar, JSON.stringify(next))

        // The history: the forgotten rule by its name, the interrupted uninstall with nothing released.
        await navigateTo(page, 'history')
        const header = page.locator('.qf-table th').nth(3)
        assert.equal(await textOf(header), messages.history.columns.items)
        const uninstall = page.locator('.qf-history__row[data-operation-id="application-uninstall-interrupted"]')
        await uninstall.waitFor()
        const size = await textOf(uninstall.locator('[data-column="size"]'))
        assert.ok(size.startsWith('—'), size)
        assert.ok(size.includes(fill(messages.history.planned, { size: '915 MB' })), size)
        assert.ok(!size.includes(messages.history.estimated), size)
        saveArtifact(`history-${language}.png`, await page.screenshot())

        const customRow = page.locator('.qf-history__row[data-operation-id="custom-run"]')
        await customRow.locator('button').click()
        const details = page.locator('.qf-dialog .qf-history__items')
        await details.waitFor()
        const names = await details.locator('.qf-history__name').allTextContents()
        assert.deepEqual(names.map((name) => name.trim()), ['Old setup leftovers'])
        // A size stays on one line with its unit.
        const figure = details.locator('.qf-history__figure').first()
        assert.equal(await figure.evaluate((element) => element.getClientRects().length), 1)
        saveArtifact(`history-details-custom-rule-${language}.png`, await page.screenshot())
        await page.keyboard.press('Escape')
        await details.waitFor({ state: 'detached' })
      } finally {
        child.kill('SIGKILL')
      }
    })
  }

  test('the history details scroll by keyboard', { timeout: 120_000 }, async () => {
    const { sandbox, app } = await suite.application()
    await callCommand(app, 'list_history', {})
    const [lock] = sandbox.findFiles('history.lock')
    const historyFile = path.join(path.dirname(path.dirname(lock)), 'data', 'history.json')
    // A large-file deletion of 60 files with long names.
    const items = Array.from({ length: 60 }, (_, index) => ({
      path: `C:\\Users\\alice\\Videos\\Holiday recordings from the summer in the mountains\\clip-${index}-with-a-long-descriptive-name.mp4`,
      status: 'deleted',
    }))
    const record = storedRecord({
      operationId: 'large-files-60',
      selectedItemCount: 60,
      affectedItemCount: 60,
      expectedBytes: 60 * 1024,
      releasedBytes: 60 * 1024,
      details: { type: 'largeFileCleanup', payload: { items, omittedItemCount: 0 } },
    })
    fs.writeFileSync(historyFile, JSON.stringify({ schemaVersion: 3, records: [record] }, null, 2))

    const page = await suite.openPage(app)
    await navigateTo(page, 'history')
    await page.locator('.qf-history__row[data-operation-id="large-files-60"] button').click()
    const body = page.locator('.qf-dialog .qf-dialog__body')
    await body.locator('.qf-history__items').waitFor()
    // The list is the first stop of the keyboard: the focus starts on it, and keys scroll it.
    await until(async () => body.evaluate((element) => element === document.activeElement), 'the details list focused')
    const scrollTop = () => body.evaluate((element) => element.scrollTop)
    await page.keyboard.press('PageDown')
    await until(async () => (await scrollTop()) > 0, 'Page Down to scroll')
    const afterPage = await scrollTop()
    await page.keyboard.press('ArrowDown')
    await until(async () => (await scrollTop()) > afterPage, 'the down arrow to scroll')
    await page.keyboard.press('End')
    await until(
      async () => body.evaluate((element) => element.scrollTop + element.clientHeight >= element.scrollHeight - 1),
      'End to reach the last item',
    )
    saveArtifact('history-details-keyboard.png', await page.screenshot())
    // Tab goes from the list to the close button and back: both are in the dialog's cycle.
    await page.keyboard.press('Tab')
    assert.equal(await page.evaluate(() => document.activeElement?.closest('.qf-dialog') !== null), true)
    await page.keyboard.press('Escape')
    await body.waitFor({ state: 'detached' })
    const focus = await focusOf(page)
    assert.ok(focus.inPage, JSON.stringify(focus))

    // Clearing the history disables the button that asked for it and leaves nothing else to
    // focus on the page: the focus goes to the page itself, not to the sidebar or the title bar.
    await page.locator('[data-action="clear-history"]').focus()
    await page.keyboard.press('Enter')
    const confirm = page.locator('.qf-dialog [data-action="confirm"]')
    await confirm.waitFor()
    await confirm.focus()
    await page.keyboard.press('Enter')
    await confirm.waitFor({ state: 'detached' })
    await page.locator('[data-history="empty"]').waitFor()
    assert.equal(await page.locator('[data-action="clear-history"]').isDisabled(), true)
    await until(async () => (await focusOf(page)).inPage, 'the focus on the page after clearing')
  })
})
