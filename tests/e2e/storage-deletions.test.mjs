// What the storage screens say around a deletion, in headless Chromium against the real executable
// in loopback mode on a sandbox machine, in en-US and ja-JP at 1280×800 and 1024×700: duplicate
// copies chosen on another category tab are named in the selection bar and in the confirmation,
// and the focus stays with the results after the deletion; a duplicate copy refused because the
// copy that stays changed after the scan is told so once, the changed copy is marked as changed and
// the chosen one unticked with its reason, and a new scan keeps the same copy; a large-file deletion refused because
// the file changed is titled as such, says to search again and cannot be repeated unchanged (one
// history record), and two names of one file are marked as such; the analysis after deleting one
// name of a file that keeps another shows what the back end measures.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import {
  browserSuite,
  callCommand,
  chooseStorageFolder,
  enUS,
  formatBytes,
  holdHistoryLock,
  inLanguage,
  jaJP,
  navigateTo,
  saveArtifact,
  until,
} from './harness.mjs'

const KIB = 1024
const MIB = 1024 * KIB
const SIZES = [
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
]
const MESSAGES = { 'en-US': enUS, 'ja-JP': jaJP }

/** The host file of a Windows path on drive C. */
const onDrive = (driveC, windowsPath) => path.join(driveC, ...windowsPath.slice(3).split('\\'))

/** A message of the locale with its named values filled in (the plural form `form` when it has several). */
function message(text, values = {}, form = 0) {
  const forms = text.split(' | ')
  let chosen = forms[Math.min(form, forms.length - 1)]
  for (const [name, value] of Object.entries(values)) chosen = chosen.replaceAll(`{${name}}`, value)
  return chosen
}

/** What the page's focus is on. */
const focused = (page) =>
  page.evaluate(() => {
    const active = document.activeElement
    return {
      inTable: Boolean(active?.closest('.qf-duplicates__table')),
      action: active?.getAttribute('data-action') ?? null,
      setting: active?.getAttribute('data-setting') ?? null,
      tag: active?.tagName ?? null,
    }
  })

describe('storage screens around a deletion', () => {
  const suite = browserSuite()

  for (const language of ['en-US', 'ja-JP']) {
    test(`duplicates: copies chosen on another tab are named before they are deleted (${language})`, { timeout: 120_000 }, async () => {
      const texts = MESSAGES[language]
      const { sandbox, app } = await suite.application()
      const driveC = path.join(sandbox.root, 'drives', 'C')
      const root = 'C:\\Users\\alice\\Pictures\\dups'
      const photos = [
        [`${root}\\beach.jpg`, `${root}\\backup\\beach.jpg`],
        [`${root}\\hill.png`, `${root}\\backup\\hill.png`],
        [`${root}\\sunset.jpg`, `${root}\\old\\sunset.jpg`],
      ]
      const songs = [`${root}\\song.mp3`, `${root}\\backup\\song.mp3`]
      for (const copies of [...photos, songs]) {
        const content = crypto.randomBytes(300 * KIB)
        for (const copy of copies) {
          fs.mkdirSync(path.dirname(onDrive(driveC, copy)), { recursive: true })
          fs.writeFileSync(onDrive(driveC, copy), content)
        }
      }
      const allocated = fs.statSync(onDrive(driveC, photos[0][1])).blocks * 512

      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      await navigateTo(page, 'duplicate-files')
      await chooseStorageFolder(page, root)
      await page.locator('[data-action="find"]').click()
      await until(async () => (await page.locator('.qf-duplicates__group').count()) === 4 && !(await page.locator('[data-duplicate-files="interim"]').count()), 'four groups', 60_000)

      // Images → keep one of each → Audio: no row on screen is ticked.
      await page.locator('.qf-category-tabs [data-category="image"]').click()
      await page.locator('[data-action="smart-select"]').click()
      await until(async () => (await page.locator('.qf-duplicates__row input[type="checkbox"]:checked').count()) === 3, 'three copies chosen')
      await page.locator('.qf-category-tabs [data-category="audio"]').click()
      assert.equal(await page.locator('.qf-duplicates__row input[type="checkbox"]:checked').count(), 0)

      const images = texts.fileCategories.image
      const elsewhere = message(texts.duplicateFiles.elsewhere.selection, { count: '3', categories: images })
      const selection = (await page.locator('[data-duplicate-files="selection"]').textContent()).trim()
      // "Selected: 3 · <size>", then where they are.
      const [before] = message(texts.duplicateFiles.selection, { count: '3' }).split('{size}')
      assert.ok(selection.startsWith(before) && selection.endsWith(` · ${elsewhere}`), selection)
      const size = selection.slice(before.length, selection.length - ` · ${elsewhere}`.length)
      assert.equal(size, formatBytes(3 * allocated))

      await page.locator('[data-action="delete-selected"]').click()
      const dialog = page.locator('.qf-dialog')
      await dialog.waitFor()
      const confirmation = (await dialog.locator('.qf-confirm-dialog__message').textContent()).trim()
      assert.ok(
        confirmation.startsWith(message(texts.duplicateFiles.elsewhere.confirm, { count: '3', size, categories: images }, 1)),
        confirmation,
      )
      for (const viewport of SIZES) {
        await page.setViewportSize(viewport)
        saveArtifact(`duplicates-elsewhere-confirm-${language}-${viewport.width}.png`, await page.screenshot())
      }
      await dialog.locator('[data-action="cancel"]').click()
      await dialog.waitFor({ state: 'detached' })
      for (const viewport of SIZES) {
        await page.setViewportSize(viewport)
        saveArtifact(`duplicates-elsewhere-selection-${language}-${viewport.width}.png`, await page.screenshot())
      }

      // Deleted from the Audio tab: the focus stays with the list, never on the options above it.
      await page.locator('[data-action="delete-selected"]').click()
      await dialog.waitFor()
      await dialog.locator('[data-action="confirm"]').click()
      await page.locator(`.qf-toast[data-toast-id="duplicate-file-delete-result"]`).waitFor()
      await dialog.waitFor({ state: 'detached' })
      for (const copies of photos) {
        assert.ok(fs.existsSync(onDrive(driveC, copies[0])), `${copies[0]} stays`)
        assert.equal(fs.existsSync(onDrive(driveC, copies[1])), false, `${copies[1]} is deleted`)
      }
      await until(async () => (await focused(page)).inTable, 'the focus in the list')

      // The last copy deleted from its row: with no list left, the focus goes to the scan button.
      await page.locator(`.qf-duplicates__row[data-path="${songs[1].replaceAll('\\', '\\\\')}"] [data-action="delete"]`).click()
      await dialog.waitFor()
      await dialog.locator('[data-action="confirm"]').click()
      await page.locator('[data-duplicate-files="all-deleted"]').waitFor()
      await until(async () => (await focused(page)).action === 'find', 'the focus on the scan button')
      assert.notEqual((await focused(page)).setting, 'duplicate-keeper-rule')
    })
  }

  for (const language of ['en-US', 'ja-JP']) {
    test(`duplicates: a copy whose kept copy changed after the scan is refused for that once, the changed copy marked, the chosen one unticked with its reason; a new scan keeps the same copy (${language})`, { timeout: 120_000 }, async () => {
      const texts = MESSAGES[language]
      const { sandbox, app } = await suite.application()
      const driveC = path.join(sandbox.root, 'drives', 'C')
      const root = 'C:\\Users\\alice\\Music'
      const [kept, chosen] = [`${root}\\AlbumA\\song.mp3`, `${root}\\AlbumB\\song.mp3`]
      const content = crypto.randomBytes(300 * KIB)
      for (const copy of [kept, chosen]) {
        fs.mkdirSync(path.dirname(onDrive(driveC, copy)), { recursive: true })
        fs.writeFileSync(onDrive(driveC, copy), content)
        // Each album holds a track of its own: the albums are no copies of each other.
        fs.writeFileSync(path.join(path.dirname(onDrive(driveC, copy)), 'own.mp3'), crypto.randomBytes(200 * KIB))
      }
      // The chosen copy is the older one: the copy kept is kept for its path, not its date.
      const earlier = new Date(Date.now() - 3_600_000)
      fs.utimesSync(onDrive(driveC, chosen), earlier, earlier)
      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      await navigateTo(page, 'duplicate-files')
      await chooseStorageFolder(page, root)
      await page.locator('[data-action="find"]').click()
      await until(async () => (await page.locator('.qf-duplicates__group').count()) === 1 && !(await page.locator('[data-duplicate-files="interim"]').count()), 'the group', 60_000)
      const rowOf = (copy) => page.locator(`.qf-duplicates__row[data-path="${copy.replaceAll('\\', '\\\\')}"]`)
      const row = rowOf(chosen)
      assert.equal(await rowOf(kept).getAttribute('data-keeper'), 'true')
      await row.locator('input[type="checkbox"]').check()

      // The copy that was to stay is touched after the scan.
      const later = new Date(Date.now() + 60_000)
      fs.utimesSync(onDrive(driveC, kept), later, later)
      await page.locator('[data-action="delete-selected"]').click()
      const dialog = page.locator('.qf-dialog')
      await dialog.waitFor()
      await dialog.locator('[data-action="confirm"]').click()
      const toast = page.locator('.qf-toast[data-toast-id="duplicate-file-delete-result"]')
      await toast.waitFor()
      const said = await toast.textContent()
      assert.ok(said.includes(texts.duplicateFiles.deleteResult.nothing), said)
      // The reason is said once, by the sentence that says what to do; the copy is not named again with it.
      assert.ok(said.includes(message(texts.duplicateFiles.deleteResult.keptChanged, { count: '1' })), said)
      assert.ok(!said.includes(texts.fileFailureReasons.keptCopyChanged) || said.split(texts.fileFailureReasons.keptCopyChanged).length === 2, said)
      assert.ok(!said.includes('song.mp3'), said)
      assert.ok(!said.includes(texts.fileFailureReasons.noCopyRemains), said)
      assert.ok(fs.existsSync(onDrive(driveC, kept)) && fs.existsSync(onDrive(driveC, chosen)))

      // The copy that changed is marked changed, not kept; the chosen one is unticked and says why,
      // and Delete cannot send it again before a new scan.
      await rowOf(kept).locator('[data-duplicate-files="changed"]').waitFor()
      assert.equal(await rowOf(kept).locator('[data-duplicate-files="kept"]').count(), 0)
      assert.equal(await row.locator('[data-duplicate-files="changed"]').count(), 0)
      assert.equal((await row.locator('[data-duplicate-files="kept-copy-changed"]').textContent()).trim(), texts.duplicateFiles.keptCopyChanged.badge)
      assert.equal(await row.locator('input[type="checkbox"]').isChecked(), false)
      assert.equal(await row.locator('input[type="checkbox"]').isDisabled(), true)
      assert.equal(await page.locator('[data-action="delete-selected"]').isDisabled(), true)
      for (const viewport of SIZES) {
        await page.setViewportSize(viewport)
        saveArtifact(`duplicates-kept-copy-changed-${language}-${viewport.width}.png`, await page.screenshot())
      }

      // Scan again: the marks are gone and the same copy is kept, though it is now the newer one.
      await page.locator('[data-action="find"]').click()
      await until(async () => (await page.locator('[data-duplicate-files="changed"]').count()) === 0 && !(await page.locator('[data-duplicate-files="interim"]').count()), 'the new scan', 60_000)
      await rowOf(kept).waitFor()
      assert.equal(await rowOf(kept).getAttribute('data-keeper'), 'true')
      assert.equal(await row.getAttribute('data-keeper'), 'false')
      assert.equal(await row.locator('input[type="checkbox"]').isDisabled(), false)
      saveArtifact(`duplicates-kept-copy-rescanned-${language}.png`, await page.screenshot())
    })
  }

  for (const language of ['en-US', 'ja-JP']) {
    test(`large files: a refused deletion says what happened and is not repeated; names of one file are marked (${language})`, { timeout: 120_000 }, async () => {
      const texts = MESSAGES[language]
      const { sandbox, app } = await suite.application()
      const driveC = path.join(sandbox.root, 'drives', 'C')
      const downloads = 'C:\\Users\\alice\\Downloads'
      const installer = `${downloads}\\installer-backup.iso`
      const movie = `${downloads}\\movie.mkv`
      const movieLink = `${downloads}\\kept\\movie.mkv`
      fs.mkdirSync(path.dirname(onDrive(driveC, movieLink)), { recursive: true })
      fs.writeFileSync(onDrive(driveC, installer), Buffer.alloc(110 * MIB, 1))
      fs.writeFileSync(onDrive(driveC, movie), Buffer.alloc(120 * MIB, 2))
      fs.linkSync(onDrive(driveC, movie), onDrive(driveC, movieLink))

      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      await navigateTo(page, 'large-files')
      await chooseStorageFolder(page, downloads)
      await page.locator('[data-action="find"]').click()
      const row = (windowsPath) => page.locator(`.qf-large-files__row[data-path="${windowsPath.replaceAll('\\', '\\\\')}"]`)
      await row(installer).waitFor({ timeout: 60_000 })

      // The two names of the movie are marked as one file; the installer is not.
      const sameFile = message(texts.largeFileNames.sameFile.badge, { count: '2' })
      for (const name of [movie, movieLink]) {
        assert.equal((await row(name).locator('[data-large-files="same-file"]').textContent()).trim(), sameFile)
      }
      assert.equal(await row(installer).locator('[data-large-files="same-file"]').count(), 0)

      // The installer changes after the search, then is ticked and deleted.
      const handle = fs.openSync(onDrive(driveC, installer), 'r+')
      fs.writeSync(handle, Buffer.from('other content'), 0, 13, 0)
      fs.closeSync(handle)
      fs.utimesSync(onDrive(driveC, installer), new Date(), new Date(Date.now() + 5_000))
      await row(installer).locator('input[type="checkbox"]').check()
      await page.locator('[data-action="delete-selected"]').click()
      const dialog = page.locator('.qf-dialog')
      await dialog.waitFor()
      await dialog.locator('[data-action="confirm"]').click()
      const toast = page.locator('.qf-toast[data-toast-id="large-file-delete-result"]')
      await toast.waitFor()
      assert.equal((await toast.locator('.qf-toast__title').textContent()).trim(), texts.largeFiles.deleteResult.nothing)
      assert.ok((await toast.textContent()).includes(message(texts.largeFiles.deleteResult.changed, { count: '1' })), await toast.textContent())
      // The change is said once, in the screen's word: the file is not named again with a reason of its own.
      assert.ok(!(await toast.textContent()).includes('installer-backup.iso'), await toast.textContent())
      assert.ok(!(await toast.textContent()).includes(texts.fileFailureReasons.itemChanged), await toast.textContent())
      assert.ok(fs.existsSync(onDrive(driveC, installer)))

      // The row says it changed and cannot be chosen or deleted again until a new search.
      await row(installer).locator('[data-large-files="changed"]').waitFor()
      assert.equal((await row(installer).locator('[data-large-files="changed"]').textContent()).trim(), texts.largeFiles.changedSinceSearch.badge)
      assert.equal(await row(installer).locator('input[type="checkbox"]').isChecked(), false)
      assert.equal(await row(installer).locator('input[type="checkbox"]').isDisabled(), true)
      assert.equal(await row(installer).locator('[data-action="delete"]').isDisabled(), true)
      assert.equal(await page.locator('[data-action="delete-selected"]').isDisabled(), true)
      for (const viewport of SIZES) {
        await page.setViewportSize(viewport)
        saveArtifact(`large-files-nothing-deleted-${language}-${viewport.width}.png`, await page.screenshot())
      }
      const history = await callCommand(app, 'list_history', {})
      assert.equal(history.body.filter((record) => record.category === 'largeFileCleanup').length, 1, 'one attempt, one record')

      // A new search lists it as it is now, and it can be chosen again.
      await page.locator('[data-action="find"]').click()
      await until(async () => (await row(installer).locator('[data-large-files="changed"]').count()) === 0, 'the mark gone after a new search', 60_000)
      assert.equal(await row(installer).locator('input[type="checkbox"]').isDisabled(), false)

      // Deleted while another program holds the history: the confirmation says the change runs and
      // waits for the history to record it, until the history is free and the answer comes.
      const [lock] = sandbox.findFiles('history.lock')
      const release = await holdHistoryLock(path.dirname(path.dirname(lock)))
      try {
        await row(installer).locator('input[type="checkbox"]').check()
        await page.locator('[data-action="delete-selected"]').click()
        await dialog.waitFor()
        await dialog.locator('[data-action="confirm"]').click()
        const busy = dialog.locator('[data-confirm="busy"]')
        await busy.waitFor()
        assert.equal((await busy.textContent()).trim(), texts.common.changeRunning)
        assert.equal(await dialog.locator('[data-action="confirm"]').isDisabled(), true)
        saveArtifact(`large-files-waiting-for-history-${language}.png`, await page.screenshot())
      } finally {
        await release()
      }
      await until(async () => (await dialog.count()) === 0, 'the confirmation closed once the deletion answered', 60_000)
      assert.equal(fs.existsSync(onDrive(driveC, installer)), false)
    })
  }

  for (const language of ['en-US', 'ja-JP']) {
    test(`analysis: deleting one name of a file that keeps another shows the back end's figures (${language})`, { timeout: 120_000 }, async () => {
      const texts = MESSAGES[language]
      const { sandbox, app } = await suite.application()
      const driveC = path.join(sandbox.root, 'drives', 'C')
      const root = 'C:\\Users\\alice\\Documents\\linked'
      const folder = onDrive(driveC, root)
      fs.mkdirSync(path.join(folder, 'd1'), { recursive: true })
      fs.mkdirSync(path.join(folder, 'd2'), { recursive: true })
      fs.writeFileSync(path.join(folder, 'd1', 'a'), crypto.randomBytes(3 * MIB))
      fs.linkSync(path.join(folder, 'd1', 'a'), path.join(folder, 'd2', 'b'))
      fs.writeFileSync(path.join(folder, 'other.bin'), crypto.randomBytes(MIB))
      const whole = fs.statSync(path.join(folder, 'd1', 'a')).blocks * 512 + fs.statSync(path.join(folder, 'other.bin')).blocks * 512
      const file = fs.statSync(path.join(folder, 'd1', 'a')).blocks * 512

      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      await navigateTo(page, 'analysis')
      await chooseStorageFolder(page, root)
      await page.locator('[data-action="analyze"]').click()
      const total = page.locator('[data-analysis="total"]')
      await total.waitFor({ timeout: 60_000 })
      const totalText = message(texts.analysis.total, { size: formatBytes(whole) })
      assert.equal((await total.textContent()).trim(), totalText)
      await page.locator('[data-view="table"]').click()
      const row = (name) => page.locator(`.qf-analysis__row[data-path="${`${root}\\${name}`.replaceAll('\\', '\\\\')}"]`)
      const sizeOf = async (name) => (await row(name).locator('[data-column="size"]').textContent()).trim()
      assert.equal(await sizeOf('d1'), formatBytes(file))

      // d2 opened and left, so that its result is cached too.
      await row('d2').click()
      await until(async () => (await page.locator('[data-analysis="root"]').textContent()).includes('d2'), 'd2 opened')
      await page.locator('[data-action="back"]').click()
      await row('d1').waitFor()

      await row('d1').locator('[data-action="delete"]').click()
      const dialog = page.locator('.qf-dialog')
      await dialog.waitFor()
      await dialog.locator('[data-action="confirm"]').click()
      await until(async () => (await row('d1').count()) === 0 && (await row('d2').count()) === 1, 'd1 gone', 60_000)
      assert.equal(fs.existsSync(path.join(folder, 'd2', 'b')), true)

      // The file lives on as d2\b: the folder still holds all of it, and d2 holds the file.
      await until(async () => (await total.textContent()).trim() === totalText, `the total to stay ${totalText}`, 60_000)
      assert.equal(await sizeOf('d2'), formatBytes(file))
      for (const viewport of SIZES) {
        await page.setViewportSize(viewport)
        saveArtifact(`analysis-linked-deleted-${language}-${viewport.width}.png`, await page.screenshot())
      }
      // d2 opened from the folder shows the file at its size too.
      await row('d2').click()
      await until(async () => (await page.locator('[data-analysis="root"]').textContent()).includes('d2'), 'd2 opened again')
      await until(async () => (await total.textContent()).trim() === message(texts.analysis.total, { size: formatBytes(file) }), 'd2 with the file', 60_000)
      assert.equal(await sizeOf('d2\\b'), formatBytes(file))
    })
  }
})
