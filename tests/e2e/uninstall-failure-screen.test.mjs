// A failed uninstall on the uninstall screen and in the history, in headless Chromium against the
// real executable, in English and Japanese: of two registered applications one uninstaller removes
// its key, the other ends with 1603. The final overlay marks the failed row with the uninstaller's
// code, the summary line and the toast count the uninstalled and the failed application apart, the
// toast separating its parts, and the history counts
// only what was removed and marks the failed application with its reason.
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import {
  browserSuite,
  createSandbox,
  editDocument,
  enUS,
  formatBytes,
  inLanguage,
  jaJP,
  navigateTo,
  saveArtifact,
  startApp,
  until,
} from './harness.mjs'
import { installStandIn, UNINSTALL } from './uninstall-sandbox.mjs'

const fill = (text, values) => text.replace(/\{(\w+)\}/g, (_, key) => String(values[key]))
const plural = (text, count) => (count === 1 ? text.split(' | ')[0] : text.split(' | ').at(-1))
const GOOD_KB = 15 * 1024
const BROKEN_KB = 4 * 1024

function machine() {
  const sandbox = createSandbox()
  installStandIn(sandbox, 'C:\\Apps\\Good\\uninst.exe')
  installStandIn(sandbox, 'C:\\Apps\\Broken\\broken.exe')
  editDocument(sandbox, (document) => {
    document.registry = {
      HKCU: {
        subkeys: {
          [`${UNINSTALL}\\Good`]: { values: { DisplayName: 'Good Tool', EstimatedSize: GOOD_KB, UninstallString: '"C:\\Apps\\Good\\uninst.exe" /S' } },
          [`${UNINSTALL}\\Broken`]: { values: { DisplayName: 'Broken Tool', EstimatedSize: BROKEN_KB, UninstallString: '"C:\\Apps\\Broken\\broken.exe" /S' } },
        },
      },
    }
    document.packages = {
      commands: {
        'uninst.exe': [{ arguments: ['/S'], exitCode: 0, effects: { deleteRegistryKeys: [`HKEY_CURRENT_USER\\${UNINSTALL}\\Good`] } }],
        'broken.exe': [{ arguments: ['/S'], exitCode: 1603 }],
      },
    }
  })
  return sandbox
}

describe('a failed uninstall', () => {
  const suite = browserSuite()

  for (const [language, strings] of [
    ['en-US', enUS],
    ['ja-JP', jaJP],
  ]) {
    test(`says why on the result and in the history, in ${language}`, { timeout: 90_000 }, async () => {
      const local = strings.applicationUninstall
      const sandbox = machine()
      suite.cleanups.push(async () => sandbox.remove())
      const app = await startApp(sandbox)
      suite.cleanups.push(async () => {
        await app.stop()
      })
      const shot = (name, png) => saveArtifact(`uninstall-failed-${name}-${language}.png`, png)
      const page = await suite.openPage(app, language === 'en-US' ? {} : { beforeLoad: inLanguage(language) })
      await navigateTo(page, 'application-uninstall')
      await page.locator('button[data-action="scan"]').click()
      await page.locator('[data-uninstall="list"]').waitFor()
      for (const name of ['Good Tool', 'Broken Tool']) {
        await page.locator('[data-uninstall="list"] > li', { has: page.locator('strong', { hasText: name }) }).locator('input[data-action="select"]').check()
      }
      await page.locator('button[data-action="uninstall"]').click()
      await page.locator('[data-uninstall="plan"]').waitFor()
      await page.locator('button[data-action="execute"]').click()
      await page.locator('[role="dialog"] button[data-action="done"]').waitFor()

      // The failed row says Failed and why: the uninstaller's code.
      const overlay = page.locator('[data-uninstall="execution"]')
      const broken = overlay.locator('li', { hasText: 'Broken Tool' })
      assert.equal(await broken.getAttribute('data-status'), 'failed')
      assert.equal((await broken.locator('[data-uninstall="reason"]').textContent()).replace(/^\s*·\s*/, '').trim(), fill(local.native.nativeFailure, { code: 1603 }))
      assert.equal(await overlay.locator('li', { hasText: 'Good Tool' }).getAttribute('data-status'), 'completed')
      // The toast: what was removed, then the failed application, each part separated.
      const size = fill(local.toast.estimate, { size: formatBytes(GOOD_KB * 1024) })
      const expected = [fill(plural(local.toast.affected, 1), { count: 1, size }), fill(plural(local.toast.failed, 1), { count: 1 })].join(' · ')
      await until(async () => (await page.locator('.qf-toaster').allTextContents()).join(' ').includes(expected), `the toast "${expected}"`)
      // The summary line counts what was uninstalled and what failed, as the toast does.
      const summary = [
        fill(local.progress.finishedCounts, { completed: 1, total: 2 }),
        fill(local.progress.failedCount, { count: 1 }),
        fill(local.progress.releasedSize, { size }),
      ].join(' · ')
      assert.equal((await overlay.locator('[data-uninstall="summary"]').textContent()).trim(), summary)
      shot('result', await page.screenshot())

      // The history: only the removed application's size, the failed one marked with its reason.
      await page.locator('[role="dialog"] button[data-action="done"]').click()
      await navigateTo(page, 'history')
      const record = page.locator('tr.qf-history__row[data-category="applicationUninstall"]')
      await record.waitFor()
      assert.equal(await record.locator('[data-outcome]').getAttribute('data-outcome'), 'completedWithWarnings')
      assert.ok((await record.locator('[data-column="size"]').textContent()).includes(formatBytes(GOOD_KB * 1024)))
      await record.locator('button').click()
      const details = page.locator('[role="dialog"] .qf-history__items')
      await details.waitFor()
      const failedRow = details.locator('li[data-status="failed"]')
      assert.equal(await failedRow.count(), 1)
      const failedText = await failedRow.textContent()
      assert.ok(failedText.includes('Broken Tool'), failedText)
      assert.ok(failedText.includes(local.progress.status.failed), failedText)
      assert.ok(failedText.includes(fill(local.native.nativeFailure, { code: 1603 })), failedText)
      assert.ok((await details.locator('li[data-status="completed"]').textContent()).includes(formatBytes(GOOD_KB * 1024)))
      shot('history', await page.screenshot())
    })
  }
})
