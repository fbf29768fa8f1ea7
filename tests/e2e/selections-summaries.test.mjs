// Selections and summaries that mean what they say, in headless Chromium against the real executable
// in loopback mode, in English and Japanese: "select all" of the large files takes every listed name
// and the selection and the confirmation count the data of one file (with many hard-link names)
// once; the duplicate summary counts the copies it lists, and the "kept with its folder" badge follows the member
// folder its group keeps, beside a readable name at 1024×700.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { browserSuite, chooseStorageFolder, enUS, formatBytes, inLanguage, jaJP, navigateTo, saveArtifact, until } from './harness.mjs'

const MIB = 1024 * 1024
const fill = (text, values) => text.replace(/\{(\w+)\}/g, (_, key) => String(values[key]))
const plural = (text, count) => (count === 1 ? text.split(' | ')[0] : text.split(' | ').at(-1))
const textOf = async (locator) => (await locator.textContent()).replace(/\s+/g, ' ').trim()
const rowFor = (windowsPath) => `.qf-duplicates__row[data-path="${windowsPath.replaceAll('\\', '\\\\')}"]`
const LANGUAGES = [
  ['en-US', enUS],
  ['ja-JP', jaJP],
]

describe('selections and summaries', () => {
  const suite = browserSuite()

  test('large files: select all takes every name, and one file counts once', { timeout: 120_000 }, async () => {
    const { sandbox, app } = await suite.application()
    // One film of 100 MiB under 90 names: more than the 80 rows drawn at first.
    const folder = path.join(sandbox.root, 'drives', 'C', 'media')
    fs.mkdirSync(folder)
    const film = path.join(folder, 'film 00.mkv')
    fs.writeFileSync(film, Buffer.alloc(100 * MIB + 4096, 3))
    for (let index = 1; index < 90; index += 1) fs.linkSync(film, path.join(folder, `film ${String(index).padStart(2, '0')}.mkv`))
    const size = formatBytes(100 * MIB + 4096)

    for (const [language, texts] of LANGUAGES) {
      const local = texts.largeFiles
      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      await navigateTo(page, 'large-files')
      await chooseStorageFolder(page, 'C:\\media')
      await page.locator('[data-action="find"]').click()
      await page.locator('.qf-large-files__row').first().waitFor({ timeout: 60_000 })
      assert.equal(await textOf(page.locator('[data-large-files="totals"]')), fill(local.totals, { count: 90, size }))

      const all = page.locator('input[data-action="select-all"]')
      assert.equal(await all.getAttribute('aria-label'), fill(plural(local.selectAll, 90), { count: 90 }))
      await all.check()
      await until(async () => (await page.locator('.qf-large-files__selection').count()) === 1, 'the selection line')
      assert.equal(await textOf(page.locator('.qf-large-files__selection')), fill(local.selection, { count: 90, size }))
      assert.equal(await all.isChecked(), true)

      await page.locator('[data-action="delete-selected"]').click()
      const message = page.locator('.qf-confirm-dialog__message')
      await message.waitFor()
      assert.equal(await textOf(message), fill(plural(local.confirmDelete.message, 90), { count: 90, size }))
      saveArtifact(`large-files-select-all-${language}.png`, await page.screenshot())
      await page.locator('.qf-dialog [data-action="cancel"]').click()
      assert.equal(fs.readdirSync(folder).length, 90, 'nothing was deleted')
    }
  })

  for (const [language, texts] of LANGUAGES) {
    test(`duplicates: the summary counts files and the kept badge follows the kept folder (${language})`, { timeout: 120_000 }, async () => {
      const local = texts.duplicateFiles
      const { sandbox, app } = await suite.application()
      const HOME = 'C:\\Users\\alice'
      const DESK = `${HOME}\\Documents\\Desk`
      const DESKTOP = `${DESK}\\IMG_0001 (copy).jpg`
      const driveC = path.join(sandbox.root, 'drives', 'C')
      const host = (windowsPath) => path.join(driveC, ...windowsPath.slice(3).split('\\'))
      const write = (windowsPath, bytes) => {
        fs.mkdirSync(path.dirname(host(windowsPath)), { recursive: true })
        fs.writeFileSync(host(windowsPath), bytes)
      }
      // Documents\Desk and Documents\Pics hold the same picture (a folder group; the user's own
      // folders, such as Desktop and Pictures, would both stay); Downloads holds it beside a note.
      const picture = crypto.randomBytes(600 * 1024)
      for (const copy of [`${HOME}\\Documents\\Pics\\IMG_0001.jpg`, DESKTOP, `${HOME}\\Downloads\\IMG_0001.jpg`]) write(copy, picture)
      write(`${HOME}\\Downloads\\notes.txt`, crypto.randomBytes(3 * 1024))

      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      await page.setViewportSize({ width: 1024, height: 700 })
      await navigateTo(page, 'duplicate-files')
      await chooseStorageFolder(page, HOME)
      await page.locator('[data-action="find"]').click()
      await until(
        async () =>
          (await page.locator('.qf-duplicates__group').count()) === 2 && (await page.locator('[data-duplicate-files="interim"]').count()) === 0,
        'the folder group and the file group',
        60_000,
      )

      // Two groups and the four copies listed: the two folders, the copy in Downloads and the one inside Desk.
      const summary = await textOf(page.locator('[data-duplicate-files="summary"]'))
      const counted = [fill(plural(local.groupCount, 2), { count: 2 }), fill(plural(local.copies, 4), { count: 4 })].join(' · ')
      assert.ok(summary.startsWith(`${counted} · `), summary)
      assert.equal(await page.locator('.qf-duplicates__row[data-path]').count(), 4)

      // The Desk folder is kept, so the copy inside it stays with it; its name stays readable.
      const reference = page.locator(rowFor(DESKTOP))
      const badge = reference.locator('[data-duplicate-files="kept"]')
      assert.equal(await textOf(badge), local.keptWithFolder)
      const nameWidth = await reference.locator('.qf-duplicates__name .qf-middle-ellipsis').evaluate((name) => name.getBoundingClientRect().width)
      assert.ok(nameWidth >= 80, `the name is ${nameWidth}px wide`)
      saveArtifact(`duplicates-kept-with-folder-${language}.png`, await page.screenshot())

      // The user keeps Pics instead: the copy in Desk goes with its folder and is not kept.
      await page.locator(`${rowFor(DESK)} input[type="checkbox"]`).check()
      await until(async () => (await badge.count()) === 0, 'the badge to leave the copy in Desk')
      saveArtifact(`duplicates-kept-folder-changed-${language}.png`, await page.screenshot())
      await page.locator(`${rowFor(DESK)} input[type="checkbox"]`).uncheck()
      await badge.waitFor()
    })
  }
})
