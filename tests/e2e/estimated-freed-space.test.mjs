// What a deletion freed on a volume that stores files compressed, in headless Chromium against the
// real executable in loopback mode on a sandbox machine whose drive lies on a btrfs image mounted
// with compression: four large files deleted and one refused (held open by another program); the
// toast says "about" the figure it freed, and the History row says the same figure, never what the
// five files were expected to free. Skipped, saying why, where mkfs.btrfs or a loop mount is not
// available.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import {
  browserSuite,
  chooseStorageFolder,
  createSandbox,
  enUS,
  formatBytes,
  holdLock,
  inLanguage,
  jaJP,
  mountBtrfs,
  navigateTo,
  saveArtifact,
  startApp,
} from './harness.mjs'

const MiB = 1024 * 1024
const FILE_BYTES = 101 * MiB
const MESSAGES = { 'en-US': enUS, 'ja-JP': jaJP }
const squeeze = (text) => text.replace(/\s+/g, ' ').trim()

describe('freed space on a compressing volume', () => {
  const suite = browserSuite()

  for (const language of ['en-US', 'ja-JP']) {
    const probe = mountBtrfs('loop,compress=zstd')
    const skip = probe.mounted ? false : `skipped: ${probe.reason}`
    probe.remove()
    if (skip) console.log(`# estimated-freed-space ${skip}`)

    test(`is said as "about" the same figure in the toast and the History (${language})`, { timeout: 240_000, skip }, async () => {
      const texts = MESSAGES[language]
      const volume = mountBtrfs('loop,compress=zstd')
      suite.cleanups.push(async () => volume.remove())
      const previous = process.env.TMPDIR
      process.env.TMPDIR = volume.mountPoint
      let sandbox
      try {
        sandbox = createSandbox()
      } finally {
        if (previous === undefined) delete process.env.TMPDIR
        else process.env.TMPDIR = previous
      }
      suite.cleanups.push(async () => sandbox.remove())
      const app = await startApp(sandbox)
      suite.cleanups.push(async () => {
        await app.stop()
      })

      const folder = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'Downloads', 'logs')
      fs.mkdirSync(folder, { recursive: true })
      const names = ['a.log', 'b.log', 'c.log', 'd.log', 'held.log']
      for (const name of names) fs.writeFileSync(path.join(folder, name), Buffer.alloc(FILE_BYTES, `${name} line\n`))
      execFileSync('sync')
      const lock = await holdLock(path.join(folder, 'held.log'))
      suite.cleanups.push(async () => lock.release())

      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      await navigateTo(page, 'large-files')
      await chooseStorageFolder(page, 'C:\\Users\\alice\\Downloads\\logs')
      await page.locator('[data-action="find"]').click()
      const rows = page.locator('.qf-large-files__row')
      await page.locator('.qf-large-files__row[data-path$="held.log"]').waitFor({ timeout: 60_000 })
      assert.equal(await rows.count(), names.length)
      for (let index = 0; index < names.length; index++) await rows.nth(index).locator('input[type="checkbox"]').check()
      await page.locator('[data-action="delete-selected"]').click()
      await page.locator('.qf-dialog [data-action="confirm"]').click()

      const toast = page.locator('.qf-toast[data-toast-id="large-file-delete-result"]')
      await toast.waitFor({ timeout: 60_000 })
      const said = squeeze(await toast.textContent())
      // "4 files deleted, about 404 MB freed; 1 could not be deleted": the figure as the toast says it.
      const about = texts.common.aboutSize.replace('{size}', '')
      const figure = new RegExp(`${about.trim()}\\s?[\\d.,]+ [KMGT]?B`).exec(said)?.[0]
      assert.ok(figure, `no "about" figure in: ${said}`)
      assert.ok(!said.includes(formatBytes(names.length * FILE_BYTES)), said)
      saveArtifact(`estimated-freed-toast-${language}.png`, await page.screenshot())

      await navigateTo(page, 'history')
      const row = page.locator('.qf-history__row[data-category="largeFileCleanup"]')
      await row.waitFor({ timeout: 30_000 })
      const size = squeeze(await row.locator('[data-column="size"]').textContent())
      saveArtifact(`estimated-freed-history-${language}.png`, await page.screenshot())
      // Never the five files' expected bytes (the refused one included) as freed.
      assert.ok(!size.includes(formatBytes(names.length * FILE_BYTES)), size)
      const noSize = row.locator('[data-column="size"] .qf-history__no-size')
      if ((await noSize.count()) === 0) {
        // The record keeps the estimated figure: the same words as the toast.
        assert.equal(size, figure)
      } else {
        // A record written without the estimated figure shows none, and says it is not known.
        assert.equal(size, '—')
        assert.equal(await noSize.getAttribute('aria-label'), texts.history.sizeUnknown)
      }
    })
  }
})
