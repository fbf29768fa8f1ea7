// A clean-up result toast shown just before the language is switched, in headless Chromium against
// the real executable in loopback mode: once the new language shows, every word of the toast is in
// it (its title and its description, counts and sizes included), none left in the one it was shown in.
import assert from 'node:assert/strict'
import path from 'node:path'
import fs from 'node:fs'
import { describe, test } from 'node:test'
import { browserSuite, enUS, formatBytes, jaJP, navigateTo, saveArtifact, until, writeRandom } from './harness.mjs'

const KIB = 1024
const squeeze = (text) => text.replace(/\s+/g, ' ').trim()
const form = (text, count) => text.split(' | ')[Math.min(count === 1 ? 0 : 1, text.split(' | ').length - 1)]
const fill = (text, values) => text.replace(/\{(\w+)\}/g, (_, name) => String(values[name]))

describe('a toast across a language switch', () => {
  const suite = browserSuite()

  test('is written again whole in the language switched to', { timeout: 180_000 }, async () => {
    const { sandbox, app } = await suite.application()
    const temp = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'AppData', 'Local', 'Temp')
    const old = new Date(Date.now() - 10 * 86_400_000)
    for (const name of ['setup-1.tmp', 'setup-2.tmp', 'setup-3.tmp']) {
      writeRandom(path.join(temp, name), 64 * KIB)
      fs.utimesSync(path.join(temp, name), old, old)
    }
    const page = await suite.openPage(app)
    const language = page.locator('select[data-setting="language"]')
    const lang = () => page.evaluate(() => document.documentElement.lang)
    // The Japanese table is loaded once before, so that the switch below takes no longer than the toast stays.
    await navigateTo(page, 'settings')
    await language.selectOption('ja-JP')
    await until(async () => (await lang()) === 'ja-JP', 'Japanese')
    await language.selectOption('en-US')
    await until(async () => (await lang()) === 'en-US', 'English')

    await navigateTo(page, 'cleanup')
    await page.locator('[data-action="scan"]').click()
    await page.locator('[data-cleanup="summary"]').waitFor({ timeout: 60_000 })
    await page.locator('[data-cleanup="selection-mode"]').selectOption('none')
    await page.locator('.qf-cleanup-rule[data-rule-id="system.user-temp"] .qf-cleanup-rule__row input[type="checkbox"]').check()
    await page.locator('[data-action="clean"]').click()
    await page.locator('[data-cleanup="plan"]').waitFor()
    await page.locator('.qf-dialog [data-action="continue"]').click()
    await page.locator('[data-cleanup="result"]').waitFor({ timeout: 60_000 })
    const toast = page.locator('.qf-toast[data-toast-id="deep-cleanup-result"]')
    await toast.waitFor()
    const size = formatBytes(3 * 64 * KIB)
    const english = fill(form(enUS.cleanup.toast.description, 3), { count: 3, size, failed: 0 })
    assert.equal(squeeze(await toast.locator('.qf-toast__title').textContent()), enUS.cleanup.toast.successTitle)
    assert.ok(squeeze(await toast.textContent()).includes(english), await toast.textContent())
    await page.locator('.qf-dialog [data-action="close-result"]').click()

    await navigateTo(page, 'settings')
    await language.selectOption('ja-JP')
    await until(async () => (await lang()) === 'ja-JP', 'Japanese')
    const japanese = fill(form(jaJP.cleanup.toast.description, 3), { count: 3, size, failed: 0 })
    assert.equal(squeeze(await toast.locator('.qf-toast__title').textContent()), jaJP.cleanup.toast.successTitle)
    const said = squeeze(await toast.textContent())
    assert.ok(said.includes(japanese), said)
    assert.ok(!/items|removed|released|failed/i.test(said), said)
    saveArtifact('toast-language-switched-ja.png', await page.screenshot())
  })
})
