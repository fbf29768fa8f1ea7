// Figures that agree with what happened and messages that keep out of the way, in headless Chromium
// against the real executable in loopback mode, in English and Japanese: a name of a hard-linked
// large file whose other name stays frees nothing, and the screen says so before and after; a
// deletion from the analysis that stopped part-way reports what went as the table counts it, in a
// message that can be closed, that leaves the page and the dialogs their controls and that goes with
// its page; Tab never leaves the window's controls; the clean-up summary's selection label stays on
// one line.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { browserSuite, chooseStorageFolder, enUS, formatBytes, holdLock, inLanguage, jaJP, navigateTo, saveArtifact, startApp } from './harness.mjs'
import { seededMachine } from './uninstall-sandbox.mjs'

const MIB = 1024 * 1024
const fill = (text, values) => text.replace(/\{(\w+)\}/g, (_, key) => String(values[key]))
const plural = (text, count) => (count === 1 ? text.split(' | ')[0] : text.split(' | ').at(-1))
const textOf = async (locator) => (await locator.textContent()).replace(/\s+/g, ' ').trim()
const LANGUAGES = [
  ['en-US', enUS],
  ['ja-JP', jaJP],
]

/** Whether the element's centre is its own (nothing drawn over it). */
const uncovered = (locator) =>
  locator.evaluate((element) => {
    const box = element.getBoundingClientRect()
    const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)
    return top !== null && (top === element || element.contains(top))
  })

/** Where the focus is. */
const focusOf = (page) =>
  page.evaluate(() => {
    const active = document.activeElement
    return {
      onBody: !active || active === document.body,
      inTitlebar: Boolean(active?.closest('.qf-window-titlebar')),
      inShell: Boolean(active?.closest('.qf-app-shell__body, .qf-toaster')),
      label: active?.getAttribute('aria-label') ?? active?.dataset?.action ?? active?.tagName ?? null,
    }
  })

describe('figures and messages on the screens', () => {
  const suite = browserSuite()

  for (const [language, texts] of LANGUAGES) {
    test(`large files: a name whose file keeps another name frees nothing (${language})`, { timeout: 120_000 }, async () => {
      const { sandbox, app } = await suite.application()
      const videos = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'Videos')
      fs.mkdirSync(videos, { recursive: true })
      const concert = path.join(videos, 'concert.mkv')
      fs.writeFileSync(concert, Buffer.alloc(100 * MIB + 4096, 7))
      fs.linkSync(concert, path.join(videos, 'concert (copy).mkv'))
      const size = formatBytes(100 * MIB + 4096)
      const local = texts.largeFiles

      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      await navigateTo(page, 'large-files')
      await chooseStorageFolder(page, 'C:\\Users\\alice\\Videos')
      await page.locator('[data-action="find"]').click()
      const row = (name) => page.locator(`.qf-large-files__row[data-path$="\\\\${name}"]`)
      await row('concert.mkv').waitFor({ timeout: 60_000 })
      // Two names of one file: the line counts names, the size counts the file once.
      assert.equal(await textOf(page.locator('[data-large-files="totals"]')), fill(local.totals, { count: 2, size }))

      await row('concert (copy).mkv').locator('input[type="checkbox"]').check()
      const selection = page.locator('.qf-large-files__selection')
      assert.equal(
        await textOf(selection),
        fill(plural(texts.largeFileNames.selection, 1), { count: 1, size: formatBytes(0), kept: 1 }),
      )
      await page.locator('[data-action="delete-selected"]').click()
      const message = page.locator('.qf-confirm-dialog__message')
      await message.waitFor()
      assert.equal(await textOf(message), fill(plural(texts.largeFileNames.confirmDelete, 1), { size: formatBytes(0), kept: 1 }))
      saveArtifact(`large-files-hard-link-confirm-${language}.png`, await page.screenshot())
      await page.locator('.qf-dialog [data-action="confirm"]').click()

      const toast = page.locator('.qf-toast[data-toast-id="large-file-delete-result"]')
      await toast.waitFor({ timeout: 30_000 })
      assert.ok((await textOf(toast)).includes(fill(plural(local.deleteResult.removed, 1), { count: 1, size: formatBytes(0) })), await textOf(toast))
      assert.deepEqual(fs.readdirSync(videos), ['concert.mkv'])

      // The name left is the file's last: deleting it would free the file.
      await row('concert (copy).mkv').waitFor({ state: 'detached' })
      await row('concert.mkv').locator('input[type="checkbox"]').check()
      assert.equal(await textOf(selection), fill(local.selection, { count: 1, size }))
      assert.equal(await textOf(page.locator('[data-large-files="totals"]')), fill(local.totals, { count: 1, size }))
      saveArtifact(`large-files-hard-link-left-${language}.png`, await page.screenshot())
    })
  }

  for (const [language, texts] of LANGUAGES) {
    test(`analysis: a deletion that stopped part-way says what went as the table counts it, out of the way (${language})`, { timeout: 120_000 }, async () => {
      const { sandbox, app } = await suite.application()
      const data = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'Documents', 'Data')
      const held = path.join(data, 'held')
      fs.mkdirSync(held, { recursive: true })
      for (let i = 0; i < 5; i += 1) fs.writeFileSync(path.join(held, `f${i}.bin`), Buffer.alloc(5000, 'h'))
      fs.mkdirSync(path.join(data, 'other'))
      fs.writeFileSync(path.join(data, 'other', 'note.txt'), 'kept')
      const lock = await holdLock(path.join(held, 'f4.bin'))
      suite.cleanups.push(async () => lock.release())

      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      await page.setViewportSize({ width: 1024, height: 700 })
      await navigateTo(page, 'analysis')
      await chooseStorageFolder(page, 'C:\\Users\\alice\\Documents\\Data')
      await page.locator('[data-action="analyze"]').click()
      await page.locator('[data-analysis="total"]').waitFor({ timeout: 60_000 })
      await page.locator('[data-view="table"]').click()
      const row = page.locator('.qf-analysis__row[data-path$="held"]')
      await row.locator('[data-action="delete"]').click()
      const answered = page.waitForResponse((response) => response.url().includes('delete_analysis_entry_permanently'))
      await page.locator('[role="dialog"] [data-action="confirm"]').click()
      const answer = await (await answered).json()
      assert.equal(answer.complete, false)
      // What went, as the analysis counts it (what the files occupied), differs from their lengths.
      assert.notEqual(formatBytes(answer.removedBytes), formatBytes(answer.releasedBytes))

      const toast = page.locator('.qf-toast[data-toast-id="analysis-partial-delete"]')
      await toast.waitFor({ timeout: 30_000 })
      const name = 'held'
      const said = fill(texts.analysis.partialDelete.message, { removed: 4, total: 5, size: formatBytes(answer.removedBytes), name })
      assert.ok((await textOf(toast)).includes(said), await textOf(toast))
      assert.equal((await row.locator('[data-column="size"]').textContent()).trim(), formatBytes(answer.remainingBytes))

      // It stays until closed, and the page and a dialog end above it.
      const toaster = await page.locator('.qf-toaster').boundingBox()
      const pageArea = await page.locator('.qf-page-shell__content').boundingBox()
      assert.ok(pageArea.y + pageArea.height <= toaster.y + 1, JSON.stringify({ pageArea, toaster }))
      await page.locator('.qf-analysis__row[data-path$="other"] [data-action="delete"]').click()
      const dialog = page.locator('.qf-dialog')
      await dialog.waitFor()
      const box = await dialog.boundingBox()
      assert.ok(box.y + box.height <= toaster.y + 1, JSON.stringify({ box, toaster }))
      for (const button of await dialog.locator('.qf-dialog__footer button').all()) assert.ok(await uncovered(button))
      saveArtifact(`analysis-partial-delete-dialog-${language}.png`, await page.screenshot())
      await page.keyboard.press('Escape')
      await dialog.waitFor({ state: 'detached' })

      // Closed by its button; shown again, it goes with its page.
      await toast.locator('.qf-toast__close').click()
      await toast.waitFor({ state: 'detached' })
      assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--qf-toast-reserve').trim()), '0px')
      saveArtifact(`analysis-partial-delete-closed-${language}.png`, await page.screenshot())
    })
  }

  test('analysis: the partial-deletion message goes with its page', { timeout: 120_000 }, async () => {
    const { sandbox, app } = await suite.application()
    const held = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'Documents', 'Data', 'held')
    fs.mkdirSync(held, { recursive: true })
    for (let i = 0; i < 3; i += 1) fs.writeFileSync(path.join(held, `f${i}.bin`), Buffer.alloc(5000, 'h'))
    const lock = await holdLock(path.join(held, 'f2.bin'))
    suite.cleanups.push(async () => lock.release())

    const page = await suite.openPage(app)
    await navigateTo(page, 'analysis')
    await chooseStorageFolder(page, 'C:\\Users\\alice\\Documents\\Data')
    await page.locator('[data-action="analyze"]').click()
    await page.locator('[data-analysis="total"]').waitFor({ timeout: 60_000 })
    await page.locator('[data-view="table"]').click()
    await page.locator('.qf-analysis__row[data-path$="held"] [data-action="delete"]').click()
    await page.locator('[role="dialog"] [data-action="confirm"]').click()
    const toast = page.locator('.qf-toast[data-toast-id="analysis-partial-delete"]')
    await toast.waitFor({ timeout: 30_000 })
    await navigateTo(page, 'settings')
    await toast.waitFor({ state: 'detached' })
    await navigateTo(page, 'analysis')
    await page.locator('[data-analysis="total"]').waitFor()
    assert.equal(await toast.count(), 0)
  })

  test('Tab out of the scan options menu stays among the window\'s controls', { timeout: 60_000 }, async () => {
    const { app } = await suite.application()
    const page = await suite.openPage(app)
    await page.locator('[data-action="scan-scope"]').click()
    await page.locator('.qf-cleanup__scope-menu [role="menuitem"]').first().waitFor()
    for (const key of ['Tab', 'Shift+Tab']) {
      if (key === 'Shift+Tab') {
        await page.locator('[data-action="scan-scope"]').click()
        await page.locator('.qf-cleanup__scope-menu [role="menuitem"]').first().waitFor()
      }
      await page.keyboard.press(key)
      const focus = await focusOf(page)
      assert.ok(!focus.onBody && !focus.inTitlebar && focus.inShell, `${key}: ${JSON.stringify(focus)}`)
      assert.equal(await page.locator('.qf-cleanup__scope-menu').count(), 0, 'the menu closed')
    }
    // Round the whole window: from the page's last control Tab comes to the sidebar, never the title bar.
    for (let i = 0; i < 30; i += 1) {
      await page.keyboard.press('Tab')
      const focus = await focusOf(page)
      assert.ok(!focus.onBody && !focus.inTitlebar, JSON.stringify(focus))
    }
    saveArtifact('tab-cycle-cleanup.png', await page.screenshot())
  })

  test('Tab past the uninstall list stays among the window\'s controls', { timeout: 90_000 }, async () => {
    const sandbox = seededMachine()
    suite.cleanups.push(async () => sandbox.remove())
    const app = await startApp(sandbox)
    suite.cleanups.push(async () => app.stop())
    const page = await suite.openPage(app)
    await navigateTo(page, 'application-uninstall')
    await page.locator('button[data-action="scan"]').click()
    const list = page.locator('[data-uninstall="list"]')
    await list.waitFor({ timeout: 60_000 })
    await page.locator('.qf-uninstall__list').focus()
    await page.keyboard.press('Tab')
    const after = await focusOf(page)
    assert.ok(!after.onBody && !after.inTitlebar && after.inShell, JSON.stringify(after))
    await page.locator('.qf-uninstall__list').focus()
    await page.keyboard.press('Shift+Tab')
    const before = await focusOf(page)
    assert.ok(!before.onBody && !before.inTitlebar && before.inShell, JSON.stringify(before))
    saveArtifact('tab-past-uninstall-list.png', await page.screenshot())
  })

  for (const [language, texts] of LANGUAGES) {
    test(`the clean-up summary's selection label stays on one line (${language})`, { timeout: 120_000 }, async () => {
      const { app } = await suite.application()
      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      await page.locator('[data-action="scan"]').click()
      const label = page.locator('.qf-cleanup__mode > span')
      await label.waitFor({ timeout: 60_000 })
      assert.equal(await textOf(label), texts.cleanup.selection.label)
      for (const [width, height] of [
        [1280, 800],
        [1024, 700],
      ]) {
        await page.setViewportSize({ width, height })
        const lines = await label.evaluate((element) => {
          const range = document.createRange()
          range.selectNodeContents(element)
          return new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size
        })
        assert.equal(lines, 1, `${width}×${height}`)
        saveArtifact(`cleanup-selection-label-${language}-${width}x${height}.png`, await page.screenshot())
      }
    })
  }
})
