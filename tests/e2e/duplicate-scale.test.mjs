// The duplicate screen and the history at scale in headless Chromium, in English and in Japanese,
// against the real executable in loopback mode: a result of 5,000 groups (the duplicate commands
// answered by the test in the browser) counts all of them under "All" before they are loaded,
// "Select all but one of each" loads every remaining page and selects one copy less of each group,
// and the record of a deletion of 1,000 copies opens with every copy it lists. Screenshots of both
// go to the artifacts folder. (Speed is measured by bench/duplicate_screen_scale.mjs.)
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { browserSuite, callCommand, chooseStorageFolder, enUS, inLanguage, jaJP, makeFolderOnDrive, navigateTo, saveArtifact, until } from './harness.mjs'

const GROUPS = 5000
const KIB = 1024
const ROOT = 'C:\\Users\\alice\\Documents\\dups'
const EXTENSIONS = ['mp4', 'jpg', 'pdf', 'bin']

/** Group i: two copies (the shorter path is kept), of a size of its own. */
function scriptedGroup(index) {
  const name = `file${index}.${EXTENSIONS[index % EXTENSIONS.length]}`
  const bytes = 300 * KIB + index
  const copies = [`${ROOT}\\a\\${name}`, `${ROOT}\\copies\\${name}`]
  const hash = index.toString(16).padStart(64, '0')
  return {
    id: hash.slice(0, 16),
    hash,
    kind: 'file',
    bytesPerFile: bytes,
    fileCountPerEntry: 1,
    reclaimableBytes: 77 * 4096,
    entries: copies.map((copy) => ({
      name,
      path: copy,
      parentPath: copy.slice(0, copy.lastIndexOf('\\')),
      bytes,
      allocatedBytes: 77 * 4096,
      modifiedAtMs: 1_767_225_600_000,
    })),
  }
}

/** The leading number of a text, whatever the locale's grouping. */
const leadingNumber = (text) => Number(/[\d,]+/.exec(text)[0].replaceAll(',', ''))

describe('the duplicate screen and the history at scale', () => {
  const suite = browserSuite()
  const groups = Array.from({ length: GROUPS }, (_, index) => scriptedGroup(index))

  for (const [language, messages] of [
    ['en-US', enUS],
    ['ja-JP', jaJP],
  ]) {
    test(`${language}: 5,000 groups counted, one copy less of each selected, and a record of 1,000 copies opened`, { timeout: 120_000 }, async () => {
      const { sandbox, app } = await suite.application()
      // A duplicate deletion of 1,000 copies, as the history keeps it: its first 200 copies listed.
      await callCommand(app, 'list_history', {})
      const [lock] = sandbox.findFiles('history.lock')
      const historyFile = path.join(path.dirname(path.dirname(lock)), 'data', 'history.json')
      const now = Date.now()
      const items = Array.from({ length: 200 }, (_, index) => ({ path: `${ROOT}\\copies\\file${index}.pdf`, status: 'deleted' }))
      const record = {
        schemaVersion: 2,
        operationId: 'duplicates-1000',
        category: 'duplicateFileCleanup',
        startedAtMs: now - 60_000,
        finishedAtMs: now - 50_000,
        outcome: 'completed',
        dryRun: false,
        selectedItemCount: 1000,
        affectedItemCount: 1000,
        expectedBytes: 1000 * 77 * 4096,
        releasedBytes: 1000 * 77 * 4096,
        releasedBytesIsEstimate: false,
        failedItemCount: 0,
        details: { type: 'duplicateFileCleanup', payload: { items, omittedItemCount: 800 } },
      }
      fs.writeFileSync(historyFile, JSON.stringify({ schemaVersion: 3, records: [record] }, null, 2))

      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      const pages = []
      const answer = (route, body) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) })
      await page.route('**/ipc/*_duplicate_*', async (route) => {
        const command = new URL(route.request().url()).pathname.split('/').pop()
        const args = JSON.parse(route.request().postData() || '{}')
        if (command === 'find_duplicate_files') {
          return answer(route, {
            scanId: 11,
            roots: args.roots,
            scannedAtMs: now,
            scannedFileCount: 2 * GROUPS,
            skippedCount: 0,
            duplicateFileCount: 2 * GROUPS,
            totalDuplicateBytes: 2 * GROUPS * 77 * 4096,
            reclaimableBytes: GROUPS * 77 * 4096,
            totalGroupCount: GROUPS,
            returnedGroupCount: GROUPS,
            truncated: true,
            groups: groups.slice(0, 40),
          })
        }
        if (command === 'get_duplicate_file_groups') {
          pages.push([args.offset, args.limit])
          const end = Math.min(GROUPS, args.offset + Math.min(args.limit, 100))
          return answer(route, { scanId: 11, offset: args.offset, nextOffset: end < GROUPS ? end : null, totalCount: GROUPS, groups: groups.slice(args.offset, end) })
        }
        return route.fallback()
      })

      // The duplicate commands are answered by the test; the folder itself is checked by the executable.
      makeFolderOnDrive(sandbox, ROOT)
      await navigateTo(page, 'duplicate-files')
      await chooseStorageFolder(page, ROOT)
      await page.locator('[data-action="find"]').click()
      await page.locator('.qf-duplicates__group').first().waitFor()
      const allTab = page.locator('[data-category="all"]')
      // "All" counts every group of the result, not the 40 loaded so far.
      assert.equal((await allTab.textContent()).trim(), `${messages.fileCategories.all} (5,000)`)

      await page.locator('[data-action="smart-select"]').click()
      const selection = page.locator('[data-duplicate-files="selection"]')
      await selection.waitFor()
      assert.equal(leadingNumber(await selection.textContent()), GROUPS)
      // Every remaining page was loaded first, 100 groups at a time.
      assert.deepEqual(pages, Array.from({ length: 50 }, (_, index) => [40 + index * 100, 100]))
      assert.equal(await page.locator('[data-duplicate-files="loaded-only"]').count(), 0)
      assert.equal((await allTab.textContent()).trim(), `${messages.fileCategories.all} (5,000)`)
      assert.equal((await page.locator('[data-category="document"]').textContent()).trim(), `${messages.fileCategories.document} (1,250)`)
      // The kept copy of a group stays unselected, the other is selected.
      const firstGroup = page.locator(`.qf-duplicates__row[data-group-hash="${groups[0].hash}"] input[type="checkbox"]`)
      assert.deepEqual(await firstGroup.evaluateAll((boxes) => boxes.map((box) => box.checked)), [false, true])
      saveArtifact(`duplicates-5000-${language}.png`, await page.screenshot())

      await navigateTo(page, 'history')
      await page.locator('.qf-history__row[data-operation-id="duplicates-1000"] button').click()
      const listed = page.locator('.qf-dialog .qf-history__items li[data-status="deleted"]')
      // The list is drawn a part at a time; all 200 copies it keeps are there in the end.
      await until(async () => (await listed.count()) === 200, 'every listed copy')
      assert.match(await page.locator('.qf-dialog .qf-history__omitted').textContent(), /800/)
      saveArtifact(`history-1000-copies-${language}.png`, await page.screenshot())
      await page.keyboard.press('Escape')
      await page.locator('.qf-dialog').waitFor({ state: 'detached' })
    })
  }
})
