// The copy kept with its folder is the one inside the folder that stays, on the duplicate screen in
// headless Chromium against the real executable in loopback mode: one picture alone in
// Documents\Alpha, Beta and Gamma (a folder group) and a fourth copy in Downloads beside a note of
// its own (a file group). "Select all but one of each" keeps Beta, so the copy shown as kept is the
// one in Beta; after the deletion it is still on disk. Deleting a reference copy directly is
// refused with its reason.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import { describe, test } from 'node:test'
import { browserSuite, callCommand, chooseStorageFolder, enUS, hostPath, navigateTo, saveArtifact, until, writeOnDrive } from './harness.mjs'

const KIB = 1024
const HOME = 'C:\\Users\\alice'
const FOLDERS = ['Alpha', 'Beta', 'Gamma'].map((name) => `${HOME}\\Documents\\${name}`)
const [ALPHA, BETA, GAMMA] = FOLDERS
const LOOSE = `${HOME}\\Downloads\\x.jpg`

const rowFor = (windowsPath) => `.qf-duplicates__row[data-path="${windowsPath.replaceAll('\\', '\\\\')}"]`

describe('the copy kept with its folder', () => {
  const suite = browserSuite()

  test('is inside the folder that stays, smart selection deletes the others, and a reference is refused with its reason', { timeout: 180_000 }, async () => {
    const { sandbox, app } = await suite.application()
    const host = (windowsPath) => hostPath(sandbox, windowsPath)
    const write = (windowsPath, bytes) => writeOnDrive(sandbox, windowsPath, bytes)
    const picture = crypto.randomBytes(600 * KIB)
    for (const folder of FOLDERS) write(`${folder}\\x.jpg`, picture)
    write(LOOSE, picture)
    write(`${HOME}\\Downloads\\notes.txt`, crypto.randomBytes(3 * KIB))

    // The file group lists the copy inside every folder as a reference; one of them cannot be deleted.
    const scan = await callCommand(app, 'find_duplicate_files', { roots: [HOME], minimumBytes: 1 })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const loose = scan.body.groups.find((group) => group.kind === 'file')
    assert.deepEqual(
      loose.entries.map((entry) => [entry.path, entry.referenceFolder ?? null]),
      [...FOLDERS.map((folder) => [`${folder}\\x.jpg`, folder]), [LOOSE, null]],
    )
    const reference = loose.entries.find((entry) => entry.path === `${BETA}\\x.jpg`)
    const refused = await callCommand(app, 'delete_duplicate_files_permanently', {
      scanId: scan.body.scanId,
      candidates: [{ path: reference.path, expectedBytes: reference.bytes, expectedModifiedAtMs: reference.modifiedAtMs }],
    })
    assert.notEqual(refused.status, 200, JSON.stringify(refused.body))
    assert.equal(refused.body.code, 'operationFailed')
    assert.equal(refused.body.details.reason, 'referenceCopy')
    assert.equal(fs.existsSync(host(reference.path)), true)

    const page = await suite.openPage(app)
    await navigateTo(page, 'duplicate-files')
    await chooseStorageFolder(page, HOME)
    await page.locator('[data-action="find"]').click()
    await until(
      async () =>
        (await page.locator('.qf-duplicates__group').count()) === 2 && (await page.locator('[data-duplicate-files="interim"]').count()) === 0,
      'the folder group and the file group',
      60_000,
    )

    // The shortest path keeps Beta; the copy shown as kept with its folder is the one in Beta.
    assert.equal(await page.locator(rowFor(BETA)).getAttribute('data-keeper'), 'true')
    const kept = page.locator(rowFor(`${BETA}\\x.jpg`))
    assert.equal(await kept.getAttribute('data-reference'), 'true')
    assert.equal((await kept.locator('.qf-duplicates__kept').textContent()).trim(), enUS.duplicateFiles.keptWithFolder)
    for (const folder of [ALPHA, GAMMA]) assert.equal(await page.locator(rowFor(`${folder}\\x.jpg`)).count(), 0)
    saveArtifact('duplicate-kept-folder-groups.png', await page.screenshot())

    await page.locator('[data-action="smart-select"]').click()
    const ticked = async () =>
      page.locator('.qf-duplicates__row input[type="checkbox"]:checked').evaluateAll((boxes) =>
        boxes.map((box) => box.closest('.qf-duplicates__row').dataset.path).sort(),
      )
    await until(async () => (await ticked()).length === 3, 'three copies selected')
    assert.deepEqual(await ticked(), [ALPHA, GAMMA, LOOSE].sort())

    await page.locator('[data-action="delete-selected"]').click()
    await page.locator('.qf-dialog [data-action="confirm"]').click()
    const toast = page.locator('.qf-toast[data-toast-id="duplicate-file-delete-result"]')
    await toast.waitFor()
    assert.equal(await toast.getAttribute('data-kind'), 'success')
    await page.locator('[data-duplicate-files="all-deleted"]').waitFor()
    assert.equal(fs.existsSync(host(`${BETA}\\x.jpg`)), true, 'the copy shown as kept stays')
    for (const gone of [ALPHA, GAMMA, LOOSE]) assert.equal(fs.existsSync(host(gone)), false, gone)
    assert.equal(fs.existsSync(host(`${HOME}\\Downloads\\notes.txt`)), true)
    saveArtifact('duplicate-kept-folder-deleted.png', await page.screenshot())
  })
})
