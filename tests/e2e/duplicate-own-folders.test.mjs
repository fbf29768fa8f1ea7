// The user's own folders among duplicate folders, on the duplicate screen in headless Chromium against
// the real executable in loopback mode, in English and Japanese. Documents and a backup of it in
// C:\Old hold the same files; so do Videos (moved to C:\Medien\Filme) and C:\Old\Filme; Desktop and
// Downloads hold the same pictures. A scan of C: groups each pair. Whatever the keep rule, the
// user's folders stay: "Select all but one of each" ticks only the backups (and a loose copy), each
// user folder's box is disabled with the disk analysis' sentence, the group of Desktop and Downloads
// offers nothing and says so, and the deletion takes the backups while every user folder stays. A
// request for Documents itself is refused as a protected folder.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import { describe, test } from 'node:test'
import {
  browserSuite,
  callCommand,
  chooseStorageFolder,
  createSandbox,
  editDocument,
  enUS,
  hostPath,
  inLanguage,
  jaJP,
  navigateTo,
  saveArtifact,
  startApp,
  until,
  writeOnDrive,
} from './harness.mjs'

const KIB = 1024
const HOME = 'C:\\Users\\alice'
const DOCS = `${HOME}\\Documents`
const OLD_DOCS = 'C:\\Old\\Documents'
const VIDEOS = 'C:\\Medien\\Filme'
const OLD_VIDEOS = 'C:\\Old\\Filme'
const DESKTOP = `${HOME}\\Desktop`
const DOWNLOADS = `${HOME}\\Downloads`
const LOOSE = 'C:\\Stick\\letter (copy).txt'
const rowFor = (windowsPath) => `.qf-duplicates__row[data-path="${windowsPath.replaceAll('\\', '\\\\')}"]`
const fill = (text, values) => text.replace(/\{(\w+)\}/g, (_, key) => String(values[key]))

describe("the user's own folders among duplicate folders", () => {
  const suite = browserSuite()

  for (const [language, texts] of [
    ['en-US', enUS],
    ['ja-JP', jaJP],
  ]) {
    test(`stay under every keep rule, say why, and only the backups go (${language})`, { timeout: 240_000 }, async () => {
      const sandbox = createSandbox()
      suite.cleanups.push(async () => sandbox.remove())
      // The user moved Videos out of the profile, into a folder of another language's name.
      editDocument(sandbox, (document) => {
        document.knownFolders = { videos: VIDEOS }
      })
      const write = (windowsPath, bytes) => writeOnDrive(sandbox, windowsPath, bytes)
      const letter = crypto.randomBytes(380 * KIB)
      const papers = [letter, crypto.randomBytes(400 * KIB), crypto.randomBytes(390 * KIB)]
      for (const folder of [DOCS, OLD_DOCS]) papers.forEach((bytes, index) => write(`${folder}\\${['letter.txt', 'tax.pdf', 'trip\\map.png'][index]}`, bytes))
      const clips = [crypto.randomBytes(700 * KIB), crypto.randomBytes(650 * KIB)]
      for (const folder of [VIDEOS, OLD_VIDEOS]) clips.forEach((bytes, index) => write(`${folder}\\clip${index}.mp4`, bytes))
      const pictures = [crypto.randomBytes(300 * KIB), crypto.randomBytes(280 * KIB)]
      for (const folder of [DESKTOP, DOWNLOADS]) pictures.forEach((bytes, index) => write(`${folder}\\IMG_000${index}.jpg`, bytes))
      write(LOOSE, letter)
      // Files of their own keep C:\Old, C:\Medien and C:\Stick out of the folder groups.
      write('C:\\Old\\readme.txt', crypto.randomBytes(2 * KIB))
      write('C:\\Medien\\readme.txt', crypto.randomBytes(2 * KIB))
      write('C:\\Stick\\notes.txt', crypto.randomBytes(2 * KIB))
      const app = await startApp(sandbox)
      suite.cleanups.push(async () => app.stop())

      // The scan marks the user's folders as the disk analysis names them; the backups are ordinary.
      const scan = await callCommand(app, 'find_duplicate_files', { roots: ['C:\\'], minimumBytes: 1 })
      assert.equal(scan.status, 200, JSON.stringify(scan.body))
      const folders = scan.body.groups.filter((group) => group.kind === 'directory')
      const marked = Object.fromEntries(folders.flatMap((group) => group.entries.map((entry) => [entry.path, entry.userFolder === true])))
      assert.deepEqual(marked, { [DOCS]: true, [OLD_DOCS]: false, [VIDEOS]: true, [OLD_VIDEOS]: false, [DESKTOP]: true, [DOWNLOADS]: true })
      const own = folders.find((group) => group.entries.some((entry) => entry.path === DESKTOP))
      assert.equal(own.reclaimableBytes, 0)

      // Documents itself is refused as a protected folder, whatever the screen sends.
      const documents = folders.flatMap((group) => group.entries).find((entry) => entry.path === DOCS)
      const refused = await callCommand(app, 'delete_duplicate_files_permanently', {
        scanId: scan.body.scanId,
        candidates: [{ path: DOCS, expectedBytes: documents.bytes, expectedModifiedAtMs: documents.modifiedAtMs }],
      })
      assert.equal(refused.status, 200, JSON.stringify(refused.body))
      assert.deepEqual(refused.body.removedPaths, [])
      assert.deepEqual(
        refused.body.failed.map((failure) => [failure.path, failure.reason]),
        [[DOCS, 'protectedItem']],
      )
      assert.equal(fs.existsSync(hostPath(sandbox, `${DOCS}\\trip\\map.png`)), true)

      const page = await suite.openPage(app, language === 'en-US' ? {} : { beforeLoad: inLanguage(language) })
      await navigateTo(page, 'duplicate-files')
      await chooseStorageFolder(page, 'C:\\')
      await page.locator('[data-action="find"]').click()
      await until(
        async () => (await page.locator('.qf-duplicates__group').count()) === 4 && (await page.locator('[data-duplicate-files="interim"]').count()) === 0,
        'three folder groups and the loose copy',
        90_000,
      )
      const strings = texts.duplicateFiles
      const ticked = async () =>
        page.locator('.qf-duplicates__row input[type="checkbox"]:checked').evaluateAll((boxes) =>
          boxes.map((box) => box.closest('.qf-duplicates__row').dataset.path).sort(),
        )
      // Every keep rule keeps the user's folders, though the backups have the shorter paths.
      for (const rule of ['shortestPath', 'shortestName', 'oldestModified', 'newestModified']) {
        await page.locator('[data-setting="duplicate-keeper-rule"]').selectOption(rule)
        for (const folder of [DOCS, VIDEOS]) assert.equal(await page.locator(rowFor(folder)).getAttribute('data-keeper'), 'true', `${rule} ${folder}`)
        await page.locator('[data-action="smart-select"]').click()
        await until(async () => (await ticked()).length === 3, `three copies selected under ${rule}`)
        assert.deepEqual(await ticked(), [LOOSE, OLD_DOCS, OLD_VIDEOS].sort())
        await page.locator('[data-action="clear-selection"]').click()
      }
      await page.locator('[data-setting="duplicate-keeper-rule"]').selectOption('shortestPath')
      await page.locator('[data-action="smart-select"]').click()
      await until(async () => (await ticked()).length === 3, 'three copies selected')

      // Each user folder's box is disabled with the analysis' sentence; so is the delete button.
      for (const [folder, name] of [
        [DOCS, 'Documents'],
        [VIDEOS, 'Filme'],
        [DESKTOP, 'Desktop'],
        [DOWNLOADS, 'Downloads'],
      ]) {
        const row = page.locator(rowFor(folder))
        const box = row.locator('input[type="checkbox"]')
        assert.equal(await box.isDisabled(), true, folder)
        assert.equal(await box.getAttribute('title'), fill(texts.analysis.userFolder, { name }))
        assert.equal(await row.locator('[data-action="delete"]').isDisabled(), true, folder)
        assert.equal((await row.locator('.qf-duplicates__kept').textContent()).trim(), strings.kept)
      }
      // The copy of the letter inside Documents stays with it.
      assert.equal((await page.locator(rowFor(`${DOCS}\\letter.txt`)).locator('.qf-duplicates__kept').textContent()).trim(), strings.keptWithFolder)
      // The group of Desktop and Downloads offers nothing and says so.
      const ownGroup = page.locator('.qf-duplicates__group', { has: page.locator(`[data-own-folders="true"]`) })
      assert.equal(await ownGroup.count(), 1)
      assert.equal(await ownGroup.locator('input[data-action="toggle-group"]').isDisabled(), true)
      assert.equal(await ownGroup.locator('input[data-action="toggle-group"]').getAttribute('title'), strings.ownFolder.group)
      assert.equal((await ownGroup.locator('[data-column="reclaimable"]').textContent()).trim(), strings.ownFolder.group)

      // The badges read whole at 1280 and at 1024 px.
      for (const viewport of [
        { width: 1280, height: 800 },
        { width: 1024, height: 700 },
      ]) {
        await page.setViewportSize(viewport)
        for (const badge of await page.locator('.qf-duplicates__kept').all()) {
          assert.ok(await badge.evaluate((element) => element.scrollWidth <= element.clientWidth), `${viewport.width}: ${await badge.textContent()}`)
        }
        saveArtifact(`duplicate-own-folders-${language}-${viewport.width}.png`, await page.screenshot())
      }

      await page.locator('[data-action="delete-selected"]').click()
      await page.locator('.qf-dialog [data-action="confirm"]').click()
      const toast = page.locator('.qf-toast[data-toast-id="duplicate-file-delete-result"]')
      await toast.waitFor()
      assert.equal(await toast.getAttribute('data-kind'), 'success')
      for (const gone of [OLD_DOCS, OLD_VIDEOS, LOOSE]) assert.equal(fs.existsSync(hostPath(sandbox, gone)), false, gone)
      for (const kept of [`${DOCS}\\letter.txt`, `${DOCS}\\trip\\map.png`, `${VIDEOS}\\clip0.mp4`, `${DESKTOP}\\IMG_0000.jpg`, `${DOWNLOADS}\\IMG_0000.jpg`])
        assert.equal(fs.existsSync(hostPath(sandbox, kept)), true, kept)
      // Only the group of Desktop and Downloads is left, with nothing to choose.
      await until(async () => (await page.locator('.qf-duplicates__group').count()) === 1, 'the group of own folders alone')
      const smart = page.locator('[data-action="smart-select"]')
      assert.equal(await smart.isDisabled(), true)
      assert.equal(await smart.getAttribute('title'), strings.ownFolder.nothingToChoose)
      saveArtifact(`duplicate-own-folders-${language}-deleted.png`, await page.screenshot())
    })
  }
})
