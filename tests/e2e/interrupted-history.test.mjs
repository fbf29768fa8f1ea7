// What History says of a deletion that ended with its process, in headless Chromium against the real
// executable in loopback mode, in English and Japanese at 1280×800 and 1024×700: eight 50 MiB files
// deleted with each delete slowed, the program killed (SIGKILL) part-way and started again. The row
// reads "<done> of 8" beside what it freed (where the record says) and what it planned, and each file reads as the record
// settled it: "Deleted" for each one gone, never for one still on disk.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { browserSuite, callCommand, createSandbox, enUS, formatBytes, inLanguage, jaJP, killWhileRunning, navigateTo, saveArtifact, settledDeletionRecord, startApp } from './harness.mjs'

const fill = (text, values) => text.replace(/\{(\w+)\}/g, (_, key) => String(values[key]))
const SIZES = [
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
]

describe('History of an interrupted deletion', () => {
  const suite = browserSuite()

  test('shows what was done against what was planned, and each file as it was found', { timeout: 180_000 }, async () => {
    const slow = ['delete_file', 'delete_by_handle'].map((operation) => ({ operation, path: 'C:\\big', subtree: true, code: 0, delayMs: 400 }))
    const sandbox = createSandbox({ faults: slow })
    suite.cleanups.push(async () => sandbox.remove())
    const folder = path.join(sandbox.root, 'drives', 'C', 'big')
    fs.mkdirSync(folder, { recursive: true })
    const names = Array.from({ length: 8 }, (_, index) => `film${String(index).padStart(2, '0')}.mkv`)
    for (const name of names) fs.writeFileSync(path.join(folder, name), Buffer.alloc(52_428_800, name))

    const first = await startApp(sandbox)
    suite.cleanups.push(async () => {
      await first.stop()
    })
    const listing = await callCommand(first, 'find_large_files', { path: 'C:\\big', minimumBytes: 0, refresh: true })
    assert.equal(listing.status, 200, JSON.stringify(listing.body))
    const begun = await killWhileRunning(
      sandbox,
      first,
      'delete_files_permanently',
      { scanId: listing.body.scanId, selectedPaths: names.map((name) => `C:\\big\\${name}`) },
      'largeFileCleanup',
      (record) => record.details.payload.items.filter((item) => item.status === 'deleted').length >= 3,
    )

    const app = await startApp(sandbox)
    suite.cleanups.push(async () => {
      await app.stop()
    })
    // The start settles the record behind itself: it is read once its freed figure is known.
    const record = await settledDeletionRecord(app, (each) => each.operationId === begun.operationId)
    assert.equal(record.outcome, 'interrupted')
    const onDisk = new Set(fs.readdirSync(folder).filter((name) => !name.startsWith('.')))
    const gone = names.filter((name) => !onDisk.has(name))
    assert.ok(gone.length >= 3 && gone.length < names.length, `${gone.length} gone`)
    assert.equal(record.affectedItemCount, gone.length)

    for (const [language, texts] of [
      ['en-US', enUS],
      ['ja-JP', jaJP],
    ]) {
      const page = await suite.openPage(app, language === 'en-US' ? {} : { beforeLoad: inLanguage(language) })
      await navigateTo(page, 'history')
      const row = page.locator(`.qf-history__row[data-operation-id="${record.operationId}"]`)
      await row.waitFor()
      assert.equal((await row.locator('[data-column="items"]').textContent()).trim(), fill(texts.history.doneOfPlanned, { done: gone.length, planned: 8 }))
      const size = (await row.locator('[data-column="size"]').textContent()).replace(/\s+/g, ' ').trim()
      // What it freed, as the settling measured it: never the plan.
      assert.ok(size.startsWith(formatBytes(record.releasedBytes)), size)
      assert.ok(size.includes(fill(texts.history.planned, { size: formatBytes(record.expectedBytes) })), size)
      assert.equal((await row.locator('[data-outcome]').textContent()).trim(), texts.history.outcomes.interrupted)
      for (const viewport of SIZES) {
        await page.setViewportSize(viewport)
        saveArtifact(`history-interrupted-${language}-${viewport.width}.png`, await page.screenshot())
      }
      await page.setViewportSize(SIZES[0])

      // Each file as the record has it: one still on disk never reads "Deleted".
      await row.locator('button.qf-button--link').click()
      const items = page.locator('.qf-history__items li[data-status]')
      await items.first().waitFor()
      assert.equal(await items.count(), 8)
      for (let index = 0; index < 8; index += 1) {
        const item = items.nth(index)
        const status = await item.getAttribute('data-status')
        const name = await item.locator('.qf-history__name').getAttribute('title')
        const file = names.find((each) => name.includes(each))
        assert.ok(file, name)
        assert.equal(status === 'deleted', !onDisk.has(file), `${file}: ${status}`)
        assert.equal((await item.locator('.qf-history__result').textContent()).trim(), texts.history.fileStatuses[status])
      }
      for (const viewport of SIZES) {
        await page.setViewportSize(viewport)
        saveArtifact(`history-interrupted-details-${language}-${viewport.width}.png`, await page.screenshot())
      }
    }
  })
})
