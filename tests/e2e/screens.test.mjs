// The storage, history and settings screens in headless Chromium against the real executable in
// loopback mode on a sandbox machine with a generated tree: analysis with navigation and deletion,
// the large-file finder, the history listing and clearing, the settings rows. Screenshots of every
// screen go to the artifacts folder.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import {
  appendHistoryRecords,
  browserSuite,
  chooseStorageFolder,
  commandRefusal,
  enUS,
  expectPageErrors,
  formatBytes,
  navigateTo,
  saveArtifact,
  until,
  writeRandom,
} from './harness.mjs'

const KIB = 1024
const MIB = 1024 * KIB

/** Bytes the files below `target` take on disk (what the analysis measures). */
function allocatedBytes(target) {
  const stat = fs.lstatSync(target)
  if (stat.isFile()) return stat.blocks * 512
  if (!stat.isDirectory()) return 0
  return fs.readdirSync(target).reduce((sum, name) => sum + allocatedBytes(path.join(target, name)), 0)
}

/** The CSS selector of a table row whose path ends in `\name`. */
const rowOf = (table, name) => `${table} [role="row"][data-path$="\\\\${name}"]`

describe('the storage, history and settings screens', () => {
  const suite = browserSuite()
  const { openPage } = suite

  async function application() {
    const { sandbox, app } = await suite.application()
    return { sandbox, app, driveC: path.join(sandbox.root, 'drives', 'C') }
  }

  test('analyses a folder, opens a subfolder and comes back, and deletes an entry', { timeout: 90_000 }, async () => {
    const { app, driveC } = await application()
    const tree = path.join(driveC, 'Users', 'alice', 'Documents', 'tree')
    writeRandom(path.join(tree, 'big', 'a.bin'), 3 * MIB)
    writeRandom(path.join(tree, 'big', 'b.bin'), MIB + 3 * KIB)
    writeRandom(path.join(tree, 'big', 'deeper', 'c.bin'), 200 * KIB)
    writeRandom(path.join(tree, 'small', 'd.bin'), 64 * KIB)
    writeRandom(path.join(tree, 'loose.bin'), 512 * KIB)
    const expected = Object.fromEntries(['big', 'small', 'loose.bin'].map((name) => [name, allocatedBytes(path.join(tree, name))]))

    const page = await openPage(app)
    await navigateTo(page, 'analysis')
    await chooseStorageFolder(page, 'C:\\Users\\alice\\Documents\\tree')
    await page.locator('[data-action="analyze"]').click()
    const root = page.locator('[data-analysis="root"]')
    await until(async () => (await root.count()) > 0 && (await root.textContent()).trim().endsWith('\\tree'), 'the tree analysed')
    await page.locator('.qf-treemap__tile[data-kind="directory"]').first().waitFor()
    assert.equal(
      (await page.locator('[data-analysis="total"]').textContent()).trim(),
      enUS.analysis.total.replace('{size}', formatBytes(allocatedBytes(tree))),
    )
    saveArtifact('analysis-treemap.png', await page.screenshot())

    // The details table shows every entry with the size the test measured.
    await page.locator('[data-view="table"]').click()
    const table = '.qf-analysis__table'
    for (const [name, bytes] of Object.entries(expected)) {
      assert.equal((await page.locator(`${rowOf(table, name)} [data-column="size"]`).textContent()).trim(), formatBytes(bytes), name)
    }
    assert.deepEqual(
      await page.locator(`${table} [role="row"][data-path]`).evaluateAll((rows) => rows.map((row) => row.dataset.path.split('\\').pop())),
      ['big', 'loose.bin', 'small'],
      'largest first',
    )
    saveArtifact('analysis-table.png', await page.screenshot())

    // Into a subfolder and back.
    await page.locator(rowOf(table, 'big')).click()
    await until(async () => (await root.textContent()).trim().endsWith('\\big'), 'the subfolder')
    for (const name of ['a.bin', 'b.bin', 'deeper']) {
      assert.equal(
        (await page.locator(`${rowOf(table, name)} [data-column="size"]`).textContent()).trim(),
        formatBytes(allocatedBytes(path.join(tree, 'big', name))),
        name,
      )
    }
    await page.locator('[data-action="back"]').click()
    await until(async () => (await root.textContent()).trim().endsWith('\\tree'), 'back to the tree')
    assert.equal(await page.locator(`${table} [role="row"][data-path]`).count(), 3)

    // Delete the small folder: gone from the screen and from the disk, and the total shrinks.
    await page.locator(`${rowOf(table, 'small')} [data-action="delete"]`).click()
    const dialog = page.locator('.qf-dialog')
    await dialog.waitFor()
    saveArtifact('analysis-delete-confirmation.png', await page.screenshot())
    await dialog.locator('[data-action="confirm"]').click()
    await until(async () => (await page.locator(rowOf(table, 'small')).count()) === 0, 'the deleted row to go')
    assert.ok(!fs.existsSync(path.join(tree, 'small')), 'the folder is gone from the disk')
    assert.ok(fs.existsSync(path.join(tree, 'big', 'a.bin')), 'nothing else changed')
    assert.equal(
      (await page.locator('[data-analysis="total"]').textContent()).trim(),
      enUS.analysis.total.replace('{size}', formatBytes(allocatedBytes(tree))),
    )
    assert.equal(await page.locator('.qf-toast[data-toast-id="application-error"]').count(), 0)
  })

  test('the history lists appended records and clearing empties it', { timeout: 60_000 }, async () => {
    const { sandbox, app } = await application()
    // The first listing creates the lock file beside the data folder: that is the storage root.
    assert.equal((await app.post('ipc/list_history', '{}')).text, '[]')
    const storageRoot = path.dirname(path.dirname(sandbox.findFiles('history.lock')[0]))
    await appendHistoryRecords(storageRoot, 'from-test', 2)

    const page = await openPage(app)
    await navigateTo(page, 'history')
    const rows = page.locator('.qf-history__row')
    assert.deepEqual(
      await rows.evaluateAll((list) => list.map((row) => [row.dataset.operationId, row.dataset.category])),
      [
        ['from-test-1', 'largeFileCleanup'],
        ['from-test-0', 'largeFileCleanup'],
      ],
    )
    const first = rows.first()
    assert.match(await first.textContent(), new RegExp(enUS.history.categories.largeFileCleanup))
    assert.equal(
      (await first.locator('[data-column="size"]').textContent()).replace(/\s+/g, ' ').trim(),
      `1.00 KB ${enUS.history.actual}`,
    )
    saveArtifact('history.png', await page.screenshot())
    await first.locator('button').click()
    const item = page.locator('.qf-dialog .qf-history__items .qf-middle-ellipsis')
    await item.first().waitFor()
    assert.deepEqual(await item.evaluateAll((list) => list.map((entry) => entry.title)), ['C:\\Users\\alice\\from-test-1.bin'])
    saveArtifact('history-details.png', await page.screenshot())
    await page.keyboard.press('Escape')

    await page.locator('[data-action="clear-history"]').click()
    await page.locator('.qf-dialog [data-action="confirm"]').click()
    await page.locator('[data-history="empty"]').waitFor()
    assert.ok(!fs.existsSync(path.join(storageRoot, 'data', 'history.json')), 'the history file is gone')
    saveArtifact('history-cleared.png', await page.screenshot())
  })

  test('the settings page offers the log folder and the feedback dialog', { timeout: 60_000 }, async () => {
    const { app } = await application()
    const page = await openPage(app)
    await navigateTo(page, 'settings')
    for (const row of ['language', 'theme', 'logs', 'feedback', 'about']) {
      assert.equal(await page.locator(`[data-setting="${row}"]`).count(), 1, row)
    }
    saveArtifact('settings.png', await page.screenshot())
    await page.locator('[data-setting="feedback"] button').click()
    const dialog = page.locator('.qf-dialog')
    await dialog.waitFor()
    assert.equal((await dialog.locator('.qf-dialog__title').textContent()).trim(), enUS.settings.feedbackDialog.title)
    saveArtifact('settings-feedback.png', await page.screenshot())
  })

  test(
    'shows the failure of a large-file query of a folder that has gone',
    { timeout: 60_000 },
    async () => {
      const { app, driveC } = await application()
      const page = await openPage(app)
      // The query of the missing folder fails, and the shell reports it.
      expectPageErrors(page, commandRefusal('find_large_files'), '[application-shell] operation_failed')
      await navigateTo(page, 'large-files')
      // The folder is there when it is chosen and gone when the query starts.
      const gone = path.join(driveC, 'Users', 'alice', 'gone')
      fs.mkdirSync(gone, { recursive: true })
      await chooseStorageFolder(page, 'C:\\Users\\alice\\gone')
      const find = page.locator('[data-action="find"]')
      await until(async () => find.isEnabled(), 'the chosen folder taken')
      fs.rmdirSync(gone)
      await find.click()
      await page.locator('[data-large-files="failed"]').waitFor()
      await page.locator('.qf-toast[data-toast-id="application-error"]').waitFor()
      await app.waitForOutput('command_failed operation=find_large_files')
      saveArtifact('large-files-failed.png', await page.screenshot())
    },
  )

  test('finds large files and deletes two; the history lists the record', { timeout: 120_000 }, async () => {
    const { app, driveC } = await application()
    const folder = path.join(driveC, 'Users', 'alice', 'Downloads')
    const sizes = { 'one.iso': 70 * MIB, 'two.iso': 60 * MIB, 'three.iso': 55 * MIB, 'small.bin': MIB }
    for (const [name, bytes] of Object.entries(sizes)) writeRandom(path.join(folder, name), bytes)

    const page = await openPage(app)
    await navigateTo(page, 'large-files')
    await chooseStorageFolder(page, 'C:\\Users\\alice\\Downloads')
    await page.locator('[data-setting="large-file-threshold"]').selectOption(String(50 * MIB))
    await page.locator('[data-action="find"]').click()
    const table = '.qf-large-files__table'
    await page.locator(`${table} [role="row"][data-path]`).first().waitFor({ timeout: 60_000 })
    assert.deepEqual(
      await page.locator(`${table} [role="row"][data-path]`).evaluateAll((rows) => rows.map((row) => row.dataset.path.split('\\').pop())),
      ['one.iso', 'two.iso', 'three.iso'],
    )
    saveArtifact('large-files.png', await page.screenshot())

    for (const name of ['one.iso', 'three.iso']) await page.locator(`${rowOf(table, name)} input[type="checkbox"]`).check()
    await page.locator('[data-action="delete-selected"]').click()
    await page.locator('.qf-dialog [data-action="confirm"]').click()
    await until(async () => (await page.locator(`${table} [role="row"][data-path]`).count()) === 1, 'two rows to go')
    assert.ok(!fs.existsSync(path.join(folder, 'one.iso')) && !fs.existsSync(path.join(folder, 'three.iso')))
    assert.ok(fs.existsSync(path.join(folder, 'two.iso')) && fs.existsSync(path.join(folder, 'small.bin')))
    await page.locator('.qf-toast[data-toast-id="large-file-delete-result"]').waitFor()
    saveArtifact('large-files-deleted.png', await page.screenshot())

    await navigateTo(page, 'history')
    await until(async () => (await page.locator('.qf-history__row[data-category="largeFileCleanup"]').count()) === 1, 'the record')
  })
})
