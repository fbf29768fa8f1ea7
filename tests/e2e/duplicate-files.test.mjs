// The duplicate screen in headless Chromium against the real executable in loopback mode on a
// sandbox machine: the screen's controls, and a scan of a folder that has gone failing visibly with
// the command's own answer; the groups, paging, the keep-one selection and a deletion with the
// duplicate commands answered by the test in the browser; and the whole flow against the
// executable: scan a corpus, see its groups, select and delete a copy, see it gone from the disk and
// in the history.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { browserSuite, chooseStorageFolder, commandRefusal, enUS, expectPageErrors, navigateTo, saveArtifact, until } from './harness.mjs'

const KIB = 1024
const DOCUMENTS = 'C:\\Users\\alice\\Documents'

/** Writes `content` at every Windows path of `copies` below drive C. */
function writeCopies(driveC, content, copies) {
  for (const windowsPath of copies) {
    const file = path.join(driveC, ...windowsPath.slice(3).split('\\'))
    fs.mkdirSync(path.dirname(file), { recursive: true })
    fs.writeFileSync(file, content)
  }
}

const onDisk = (driveC, windowsPath) => fs.existsSync(path.join(driveC, ...windowsPath.slice(3).split('\\')))

/** A scripted group of `copies` (Windows paths) of `bytes` each, as the duplicate commands answer it. */
function scriptedGroup(hash, copies, { bytes = 300 * KIB, kind = 'file', fileCountPerEntry = 1 } = {}) {
  const allocated = Math.ceil(bytes / 4096) * 4096
  return {
    id: hash.slice(0, 16),
    hash,
    kind,
    bytesPerFile: bytes,
    fileCountPerEntry,
    reclaimableBytes: allocated * (copies.length - 1),
    entries: copies.map((copy) => ({
      name: copy.slice(copy.lastIndexOf('\\') + 1),
      path: copy,
      parentPath: copy.slice(0, copy.lastIndexOf('\\')),
      bytes,
      allocatedBytes: allocated,
      modifiedAtMs: 1_767_225_600_000,
    })),
  }
}

/** The CSS selector of the copy row of a Windows path. */
const rowFor = (windowsPath) => `.qf-duplicates__row[data-path="${windowsPath.replaceAll('\\', '\\\\')}"]`

/** How many groups the list holds (it draws only those in view). */
async function groupCount(page) {
  const table = page.locator('.qf-duplicates__table')
  return (await table.count()) === 0 ? 0 : Number(await table.getAttribute('data-group-count'))
}

describe('the duplicate screen', () => {
  const suite = browserSuite()

  async function application() {
    const { sandbox, app } = await suite.application()
    return { app, driveC: path.join(sandbox.root, 'drives', 'C') }
  }

  test(
    'shows its controls, and a scan of a folder that has gone fails visibly with the command\'s answer',
    { timeout: 60_000 },
    async () => {
      const { app, driveC } = await application()
      const page = await suite.openPage(app)
      // The scan of the folder that has gone is refused on purpose, and the screen reports it.
      expectPageErrors(page, commandRefusal('find_duplicate_files'), '[application-shell] operation_failed')
      await navigateTo(page, 'duplicate-files')

      assert.equal((await page.locator('.qf-page-shell h1').textContent()).trim(), enUS.navigation['duplicate-files'])
      assert.equal((await page.locator('[data-duplicate-files="intro"]').textContent()).trim(), enUS.duplicateFiles.intro)
      assert.equal(await page.locator('[data-setting="duplicate-threshold"]').inputValue(), String(200 * KIB))
      assert.equal(await page.locator('[data-setting="duplicate-keeper-rule"]').inputValue(), 'shortestPath')
      const find = page.locator('[data-action="find"]')
      assert.equal((await find.textContent()).trim(), enUS.duplicateFiles.start)
      saveArtifact('duplicate-files.png', await page.screenshot())

      // The folder is there when it is chosen and gone when the scan starts.
      const gone = path.join(driveC, 'Users', 'alice', 'Documents', 'gone')
      fs.mkdirSync(gone, { recursive: true })
      await chooseStorageFolder(page, `${DOCUMENTS}\\gone`)
      await until(async () => find.isEnabled(), 'the chosen folder taken')
      fs.rmdirSync(gone)
      await find.click()
      await page.locator('[data-duplicate-files="failed"]').waitFor()
      const toast = page.locator('.qf-toast[data-toast-id="application-error"]')
      await toast.waitFor()
      assert.match(await toast.textContent(), new RegExp(enUS.errorReasons.folderNotFound.title))
      // The failure is the command's own answer, not something the screen made up.
      await app.waitForOutput('command_failed operation=find_duplicate_files code=InvalidInput')
      assert.equal(await page.locator('.qf-duplicates__group').count(), 0)
      await until(async () => find.isEnabled(), 'the find button to be enabled again')
      saveArtifact('duplicate-files-failed.png', await page.screenshot())
    },
  )

  test('draws groups, pages, keeps one copy of each and deletes a chosen one (duplicate commands scripted)', { timeout: 60_000 }, async () => {
    const { app, driveC } = await application()
    const root = `${DOCUMENTS}\\dups`
    // The duplicate commands are answered by the test; the folder itself is checked by the executable.
    fs.mkdirSync(path.join(driveC, 'Users', 'alice', 'Documents', 'dups'), { recursive: true })
    const photos = [`${root}\\photo.jpg`, `${root}\\backup\\photo.jpg`, `${root}\\old\\copy of photo.jpg`]
    const groups = [
      scriptedGroup('a'.repeat(64), photos),
      scriptedGroup('directory:' + 'b'.repeat(64), [`${root}\\albums\\2024`, `${root}\\old\\2024`], { bytes: 2048 * KIB, kind: 'directory', fileCountPerEntry: 12 }),
      ...Array.from({ length: 48 }, (_, index) =>
        scriptedGroup(`c${String(index).padStart(63, '0')}`, [`${root}\\a\\clip${index}.mp4`, `${root}\\b\\clip${index}.mp4`], { bytes: 250 * KIB }),
      ),
    ]
    const requests = []
    const answer = (route, body) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) })
    const page = await suite.openPage(app)
    await page.route('**/ipc/*_duplicate_*', async (route) => {
      const command = new URL(route.request().url()).pathname.split('/').pop()
      const args = JSON.parse(route.request().postData() || '{}')
      requests.push({ command, args })
      if (command === 'find_duplicate_files') {
        return answer(route, {
          scanId: 7,
          roots: args.roots,
          scannedAtMs: Date.now(),
          scannedFileCount: 321,
          skippedCount: 0,
          duplicateFileCount: 100,
          totalDuplicateBytes: 0,
          reclaimableBytes: groups.reduce((sum, group) => sum + group.reclaimableBytes, 0),
          totalGroupCount: groups.length,
          returnedGroupCount: groups.length,
          truncated: false,
          groups: groups.slice(0, 40),
        })
      }
      if (command === 'get_duplicate_file_groups') {
        const end = Math.min(groups.length, args.offset + args.limit)
        return answer(route, { scanId: 7, offset: args.offset, nextOffset: end < groups.length ? end : null, totalCount: groups.length, groups: groups.slice(args.offset, end) })
      }
      if (command === 'delete_duplicate_files_permanently') {
        return answer(route, { removedPaths: args.candidates.map((candidate) => candidate.path), failed: [], releasedBytes: 307_200 })
      }
      return route.fallback()
    })

    await navigateTo(page, 'duplicate-files')
    await chooseStorageFolder(page, root)
    await page.locator('[data-action="find"]').click()
    const sections = page.locator('.qf-duplicates__group')
    await until(async () => (await groupCount(page)) === 40, 'the first 40 groups')
    assert.deepEqual(requests[0], { command: 'find_duplicate_files', args: { roots: [root], minimumBytes: 200 * KIB } })
    assert.equal(await sections.nth(1).getAttribute('data-kind'), 'directory')
    assert.equal(await page.locator(`${rowFor(photos[0])}`).getAttribute('data-keeper'), 'true')
    saveArtifact('duplicate-files-scripted-groups.png', await page.screenshot())

    // The next page on request: 10 more groups, and no further page.
    await page.locator('[data-action="show-more"]').click()
    await until(async () => (await groupCount(page)) === 50, 'the second page')
    assert.deepEqual(requests[1], { command: 'get_duplicate_file_groups', args: { scanId: 7, offset: 40, limit: 40 } })
    assert.equal(await page.locator('[data-action="show-more"]').count(), 0)

    // The category filter: a folder group counts as "other", a file group by its first copy's name.
    assert.equal((await page.locator('[data-category="video"]').textContent()).trim(), `${enUS.fileCategories.video} (48)`)
    await page.locator('[data-category="other"]').click()
    await until(async () => (await groupCount(page)) === 1, 'the folder group alone')
    assert.equal(await sections.first().getAttribute('data-kind'), 'directory')
    await page.locator('[data-category="all"]').click()
    await until(async () => (await groupCount(page)) === 40, 'every category again')

    // The group's box selects every copy but the kept one; the kept one cannot be chosen as well.
    const photoGroup = sections.first()
    await photoGroup.locator('[data-action="toggle-group"]').check()
    assert.deepEqual(
      await page
        .locator(`.qf-duplicates__row[data-group-hash="${'a'.repeat(64)}"] input[type="checkbox"]`)
        .evaluateAll((boxes) => boxes.map((box) => [box.checked, box.disabled])),
      [
        [false, true],
        [true, false],
        [true, false],
      ],
    )
    await page.locator(`${rowFor(photos[1])} input[type="checkbox"]`).uncheck()
    await page.locator('[data-action="delete-selected"]').click()
    await page.locator('.qf-dialog [data-action="confirm"]').click()
    await until(async () => (await page.locator(rowFor(photos[2])).count()) === 0, 'the deleted copy to go')
    assert.deepEqual(requests.at(-1), {
      command: 'delete_duplicate_files_permanently',
      args: { scanId: 7, candidates: [{ path: photos[2], expectedBytes: 300 * KIB, expectedModifiedAtMs: 1_767_225_600_000 }] },
    })
    await page.locator('.qf-toast[data-toast-id="duplicate-file-delete-result"]').waitFor()
    assert.equal(await page.locator(`${rowFor(photos[0])}`).count(), 1)
    saveArtifact('duplicate-files-scripted-deleted.png', await page.screenshot())
  })

  test(
    'scans a corpus, shows its groups, deletes a chosen copy from the disk and records it',
    { timeout: 120_000 },
    async () => {
      const { app, driveC } = await application()
      const root = `${DOCUMENTS}\\dups`
      const photos = [`${root}\\photo.jpg`, `${root}\\backup\\photo.jpg`, `${root}\\old\\copy of photo.jpg`]
      const movies = [`${root}\\movie.mp4`, `${root}\\archive\\movie.mp4`]
      writeCopies(driveC, crypto.randomBytes(300 * KIB), photos)
      writeCopies(driveC, crypto.randomBytes(512 * KIB), movies)
      // No group: a file without a copy, and copies below the 200 KB threshold.
      writeCopies(driveC, crypto.randomBytes(400 * KIB), [`${root}\\backup\\unique.bin`])
      writeCopies(driveC, crypto.randomBytes(10 * KIB), [`${root}\\old\\small.txt`, `${root}\\small.txt`])

      const page = await suite.openPage(app)
      await navigateTo(page, 'duplicate-files')
      await chooseStorageFolder(page, root)
      await page.locator('[data-action="find"]').click()
      await until(async () => (await groupCount(page)) === 2 && !(await page.locator('[data-duplicate-files="interim"]').count()), 'two groups', 60_000)

      // Most space to gain first; the copies of each group as the test wrote them, the keeper first.
      const shown = await page.locator('.qf-duplicates__group').evaluateAll((headers) =>
        headers.map((header) =>
          [...document.querySelectorAll(`.qf-duplicates__row[data-group-hash="${header.dataset.groupHash}"]`)].map((row) => [
            row.dataset.path,
            row.dataset.keeper,
          ]),
        ),
      )
      assert.deepEqual(
        shown.map((rows) => rows.map(([copy]) => copy).sort()),
        [[...photos].sort(), [...movies].sort()],
      )
      assert.deepEqual(shown[0][0], [photos[0], 'true'])
      saveArtifact('duplicate-files-groups.png', await page.screenshot())

      // Keep one: with both other copies chosen, the kept copy cannot be chosen too.
      await page.locator(`${rowFor(photos[1])} input[type="checkbox"]`).check()
      await page.locator(`${rowFor(photos[2])} input[type="checkbox"]`).check()
      assert.equal(await page.locator(`${rowFor(photos[0])} input[type="checkbox"]`).isDisabled(), true)
      await page.locator(`${rowFor(photos[1])} input[type="checkbox"]`).uncheck()

      await page.locator('[data-action="delete-selected"]').click()
      const dialog = page.locator('.qf-dialog')
      await dialog.waitFor()
      saveArtifact('duplicate-files-delete-confirmation.png', await page.screenshot())
      await dialog.locator('[data-action="confirm"]').click()
      await until(async () => (await page.locator(rowFor(photos[2])).count()) === 0, 'the deleted copy to go')
      await page.locator('.qf-toast[data-toast-id="duplicate-file-delete-result"]').waitFor()
      assert.equal(onDisk(driveC, photos[2]), false, 'the chosen copy is gone from the disk')
      for (const kept of [photos[0], photos[1], ...movies]) assert.ok(onDisk(driveC, kept), `${kept} stays`)
      assert.equal(await page.locator('.qf-toast[data-toast-id="application-error"]').count(), 0)
      saveArtifact('duplicate-files-deleted.png', await page.screenshot())

      await navigateTo(page, 'history')
      await until(async () => (await page.locator('.qf-history__row[data-category="duplicateFileCleanup"]').count()) === 1, 'the record')
    },
  )
})
