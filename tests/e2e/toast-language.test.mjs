// A result toast shown just before the language is switched, in headless Chromium against the real
// executable in loopback mode: once the new language shows, every word of the toast is in it (its
// title and its description, figures and counts included), none left in the one it was shown in.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { browserSuite, chooseStorageFolder, enUS, formatBytes, jaJP, navigateTo, saveArtifact, until } from './harness.mjs'

const KIB = 1024
const squeeze = (text) => text.replace(/\s+/g, ' ').trim()
const form = (text, count) => text.split(' | ')[Math.min(count === 1 ? 0 : 1, text.split(' | ').length - 1)]
const fill = (text, values) => text.replace(/\{(\w+)\}/g, (_, name) => String(values[name]))

describe('a toast across a language switch', () => {
  const suite = browserSuite()

  test('is written again whole in the language switched to', { timeout: 120_000 }, async () => {
    const { sandbox, app } = await suite.application()
    const music = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'Music')
    const content = crypto.randomBytes(300 * KIB)
    for (const album of ['AlbumA', 'AlbumB']) {
      fs.mkdirSync(path.join(music, album), { recursive: true })
      fs.writeFileSync(path.join(music, album, 'song.mp3'), content)
      // A track of its own: the albums are no copies of each other.
      fs.writeFileSync(path.join(music, album, 'own.mp3'), crypto.randomBytes(200 * KIB))
    }
    const page = await suite.openPage(app)
    const language = page.locator('select[data-setting="language"]')
    // The Japanese table is loaded once before, so that the switch below takes no longer than the toast stays.
    await navigateTo(page, 'settings')
    await language.selectOption('ja-JP')
    await until(async () => (await page.evaluate(() => document.documentElement.lang)) === 'ja-JP', 'Japanese')
    await language.selectOption('en-US')
    await until(async () => (await page.evaluate(() => document.documentElement.lang)) === 'en-US', 'English')

    await navigateTo(page, 'duplicate-files')
    await chooseStorageFolder(page, 'C:\\Users\\alice\\Music')
    await page.locator('[data-action="find"]').click()
    await until(async () => (await page.locator('.qf-duplicates__group').count()) === 1 && !(await page.locator('[data-duplicate-files="interim"]').count()), 'the group', 60_000)
    await page.locator('[data-action="smart-select"]').click()
    await page.locator('[data-action="delete-selected"]').click()
    await page.locator('.qf-dialog [data-action="confirm"]').click()
    const toast = page.locator('.qf-toast[data-toast-id="duplicate-file-delete-result"]')
    await toast.waitFor()
    const size = formatBytes(300 * KIB)
    const english = fill(form(enUS.duplicateFiles.deleteResult.removed, 1), { count: 1, size })
    assert.equal(squeeze(await toast.locator('.qf-toast__title').textContent()), enUS.duplicateFiles.deleteResult.title)
    assert.ok(squeeze(await toast.textContent()).includes(english), await toast.textContent())

    await navigateTo(page, 'settings')
    await language.selectOption('ja-JP')
    await until(async () => (await page.evaluate(() => document.documentElement.lang)) === 'ja-JP', 'Japanese')
    const japanese = fill(form(jaJP.duplicateFiles.deleteResult.removed, 1), { count: 1, size })
    assert.equal(squeeze(await toast.locator('.qf-toast__title').textContent()), jaJP.duplicateFiles.deleteResult.title)
    const said = squeeze(await toast.textContent())
    assert.ok(said.includes(japanese), said)
    assert.ok(!said.includes(english) && !/copy|deleted|freed/i.test(said), said)
    saveArtifact('toast-language-switched-ja.png', await page.screenshot())
  })
})
