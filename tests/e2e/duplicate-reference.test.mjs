// A copy inside a kept folder, on the duplicate screen in headless Chromium against the real
// executable in loopback mode: one picture in Documents\Pics, in Documents\Desk (as
// "IMG_0001 (copy).jpg") and in Downloads beside a note of its own. Desk and Pics form a folder
// group (folders of the user's own, such as Desktop and Pictures, would both stay); the copy in
// Downloads keeps a file group whose other copy, the one in Desk, is marked as its reference.
// That copy stays with its folder: it is shown as kept, cannot be ticked, and "Select all but one
// of each" leaves it; the deletion then frees both other copies with no failure, and the list says
// everything was deleted. A deletion that fails gives its reason in the toast and in the history.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import { describe, test } from 'node:test'
import { browserSuite, chooseStorageFolder, enUS, hostPath, navigateTo, saveArtifact, until, writeOnDrive } from './harness.mjs'

const KIB = 1024
const HOME = 'C:\\Users\\alice'
const PICS = `${HOME}\\Documents\\Pics`
const DESK = `${HOME}\\Documents\\Desk`
const PICTURES = `${PICS}\\IMG_0001.jpg`
const DESKTOP = `${DESK}\\IMG_0001 (copy).jpg`
const DOWNLOADS = `${HOME}\\Downloads\\IMG_0001.jpg`

const rowFor = (windowsPath) => `.qf-duplicates__row[data-path="${windowsPath.replaceAll('\\', '\\\\')}"]`

describe('a duplicate copy inside a kept folder', () => {
  const suite = browserSuite()

  test('stays with its folder, smart selection leaves it, and failures keep their reasons', { timeout: 180_000 }, async () => {
    const { sandbox, app } = await suite.application()
    const host = (windowsPath) => hostPath(sandbox, windowsPath)
    const write = (windowsPath, bytes) => writeOnDrive(sandbox, windowsPath, bytes)
    const picture = crypto.randomBytes(600 * KIB)
    for (const copy of [PICTURES, DESKTOP, DOWNLOADS]) write(copy, picture)
    // A note of Downloads' own keeps that folder out of the folder group.
    write(`${HOME}\\Downloads\\notes.txt`, crypto.randomBytes(3 * KIB))

    const page = await suite.openPage(app)
    await navigateTo(page, 'duplicate-files')
    await chooseStorageFolder(page, HOME)
    const scan = async () => {
      await page.locator('[data-action="find"]').click()
      await until(
        async () =>
          (await page.locator('.qf-duplicates__group').count()) === 2 && (await page.locator('[data-duplicate-files="interim"]').count()) === 0,
        'the folder group and the file group',
        60_000,
      )
    }
    await scan()

    // The copy in Desk is the file group's reference: kept with its folder, not selectable,
    // and no delete button for it alone.
    const reference = page.locator(rowFor(DESKTOP))
    assert.equal(await reference.getAttribute('data-reference'), 'true')
    assert.equal(await reference.getAttribute('data-keeper'), 'true')
    assert.equal((await reference.locator('.qf-duplicates__kept').textContent()).trim(), enUS.duplicateFiles.keptWithFolder)
    assert.equal(await reference.locator('input[type="checkbox"]').isDisabled(), true)
    assert.equal(await reference.locator('input[type="checkbox"]').getAttribute('title'), enUS.duplicateFiles.referenceStays)
    assert.equal(await reference.locator('[data-action="delete"]').isDisabled(), true)
    const desktopFolder = page.locator(rowFor(DESK))
    assert.equal(await desktopFolder.getAttribute('data-keeper'), 'true')
    saveArtifact('duplicate-reference-groups.png', await page.screenshot())

    // "Select all but one of each": the copy in Downloads and the Pics folder.
    await page.locator('[data-action="smart-select"]').click()
    const ticked = async () =>
      page.locator('.qf-duplicates__row input[type="checkbox"]:checked').evaluateAll((boxes) =>
        boxes.map((box) => box.closest('.qf-duplicates__row').dataset.path).sort(),
      )
    await until(async () => (await ticked()).length === 2, 'two copies selected')
    assert.deepEqual(await ticked(), [DOWNLOADS, PICS].sort())

    await page.locator('[data-action="delete-selected"]').click()
    await page.locator('.qf-dialog [data-action="confirm"]').click()
    const toast = page.locator('.qf-toast[data-toast-id="duplicate-file-delete-result"]')
    await toast.waitFor()
    assert.equal(await toast.getAttribute('data-kind'), 'success')
    await page.locator('[data-duplicate-files="all-deleted"]').waitFor()
    assert.equal(fs.existsSync(host(DESKTOP)), true, 'the reference copy stays')
    assert.equal(fs.existsSync(host(PICTURES)), false)
    assert.equal(fs.existsSync(host(PICS)), false)
    assert.equal(fs.existsSync(host(DOWNLOADS)), false)
    assert.equal(fs.existsSync(host(`${HOME}\\Downloads\\notes.txt`)), true)
    saveArtifact('duplicate-reference-deleted.png', await page.screenshot())

    // The picture again in Pics and Downloads; then the Desk copy goes behind the application's
    // back, so the Desk folder kept no longer holds what Pics holds: the Pics folder cannot go,
    // and the screen says the kept folder changed since the scan.
    for (const copy of [PICTURES, DOWNLOADS]) write(copy, picture)
    await scan()
    fs.rmSync(host(DESKTOP))
    await page.locator(`${rowFor(PICS)} input[type="checkbox"]`).check()
    await page.locator('[data-action="delete-selected"]').click()
    await page.locator('.qf-dialog [data-action="confirm"]').click()
    await until(async () => (await toast.getAttribute('data-kind')) === 'warning', 'the warning toast')
    const description = (await toast.locator('.qf-toast__description').innerText()).split('\n')
    // Why the copy stays and what to do about it, said once.
    assert.deepEqual(description.slice(1), [enUS.duplicateFiles.deleteResult.keptChanged.split(' | ')[0].replace('{count}', '1')])
    assert.equal(fs.existsSync(host(PICTURES)), true)
    saveArtifact('duplicate-reference-failed.png', await page.screenshot())

    await navigateTo(page, 'history')
    const rows = page.locator('.qf-history__row[data-category="duplicateFileCleanup"]')
    await until(async () => (await rows.count()) === 2, 'two records')
    await rows.first().locator('button').click()
    const reason = page.locator('.qf-dialog [data-history="failure-reason"]')
    await reason.waitFor()
    assert.equal((await reason.textContent()).replace(/\s+/g, ' ').trim(), `${enUS.history.fileStatuses.failed} · ${enUS.fileFailureReasons.keptCopyChanged}`)
    saveArtifact('duplicate-reference-history.png', await page.screenshot())
  })
})
