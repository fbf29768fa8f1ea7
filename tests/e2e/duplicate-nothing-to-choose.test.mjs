// Duplicate folders that change after the scan, on the duplicate screen in headless Chromium against
// the real executable in loopback mode, in English and Japanese at 1280×800 and 1024×700. A folder
// copy chosen for deletion whose file is rewritten is refused, and the result says so once, in the
// screen's word; a folder copy whose kept twin has a file rewritten is refused for that, once. Then neither
// group has anything to choose before a new scan: the page counts no space to free for them and
// says they wait, their group boxes and "Select all but one of each" are disabled with the reason,
// and the badges read whole at both sizes.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import { describe, test } from 'node:test'
import { browserSuite, chooseStorageFolder, enUS, formatBytes, hostPath, inLanguage, jaJP, navigateTo, saveArtifact, until, writeOnDrive } from './harness.mjs'

const KIB = 1024
const ROOT = 'C:\\Users\\alice\\Documents\\Twins'
const SIZES = [
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
]
const rowFor = (windowsPath) => `.qf-duplicates__row[data-path="${windowsPath.replaceAll('\\', '\\\\')}"]`
/** A message with its named values filled in, in the plural form `form` where it has several. */
const message = (text, values = {}, form = 0) => {
  const forms = text.split(' | ')
  return forms[Math.min(form, forms.length - 1)].replace(/\{(\w+)\}/g, (_, key) => String(values[key]))
}

describe('duplicate folders changed after the scan', () => {
  const suite = browserSuite()

  for (const [language, texts] of [
    ['en-US', enUS],
    ['ja-JP', jaJP],
  ]) {
    const strings = texts.duplicateFiles
    test(`are told once each, and a group with nothing to choose is neither freeable nor selectable (${language})`, { timeout: 180_000 }, async () => {
      const { sandbox, app } = await suite.application()
      // Two pairs of identical folders: A and Backup (A stays: the shorter path), H1 and Hcopy (H1 stays).
      const pairs = [
        ['A', 'Backup'],
        ['H1', 'Hcopy'],
      ]
      for (const pair of pairs) {
        const files = [crypto.randomBytes(300 * KIB), crypto.randomBytes(250 * KIB)]
        for (const folder of pair) files.forEach((bytes, index) => writeOnDrive(sandbox, `${ROOT}\\${folder}\\part${index}.bin`, bytes))
      }
      const page = await suite.openPage(app, language === 'en-US' ? {} : { beforeLoad: inLanguage(language) })
      await navigateTo(page, 'duplicate-files')
      await chooseStorageFolder(page, ROOT)
      await page.locator('[data-action="find"]').click()
      await until(
        async () => (await page.locator('.qf-duplicates__group').count()) === 2 && (await page.locator('[data-duplicate-files="interim"]').count()) === 0,
        'the two folder groups',
        60_000,
      )
      const groupOf = (folder) => page.locator('.qf-duplicates__group', { has: page.locator('strong', { hasText: folder }) })
      assert.equal(await page.locator(rowFor(`${ROOT}\\A`)).getAttribute('data-keeper'), 'true')
      assert.equal(await page.locator(rowFor(`${ROOT}\\H1`)).getAttribute('data-keeper'), 'true')
      const toast = page.locator('.qf-toast[data-toast-id="duplicate-file-delete-result"]')
      const deleteChosen = async () => {
        await page.locator('[data-action="delete-selected"]').click()
        await page.locator('.qf-dialog [data-action="confirm"]').click()
        await toast.waitFor()
        const said = await toast.textContent()
        await toast.locator('.qf-toast__close').click()
        await toast.waitFor({ state: 'detached' })
        return said
      }

      // Hcopy's file is rewritten after the scan: refused, said once, by the folder sentence.
      await page.locator(`${rowFor(`${ROOT}\\Hcopy`)} input[type="checkbox"]`).check()
      fs.writeFileSync(hostPath(sandbox, `${ROOT}\\Hcopy\\part0.bin`), crypto.randomBytes(300 * KIB))
      let said = await deleteChosen()
      assert.ok(said.includes(message(strings.deleteResult.folderChanged, { count: 1 })), said)
      assert.ok(!said.includes('Hcopy'), said)
      assert.ok(!said.includes(texts.fileFailureReasons.folderChanged), said)
      assert.ok(!said.includes(message(strings.deleteResult.changed, { count: 1 })), said)

      // A file of A is rewritten after the scan, then Backup deleted: refused for the kept copy, said once.
      await page.locator(`${rowFor(`${ROOT}\\Backup`)} input[type="checkbox"]`).check()
      fs.writeFileSync(hostPath(sandbox, `${ROOT}\\A\\part1.bin`), crypto.randomBytes(250 * KIB))
      said = await deleteChosen()
      assert.ok(said.includes(message(strings.deleteResult.keptChanged, { count: 1 })), said)
      assert.ok(!said.includes('Backup'), said)
      assert.ok(fs.existsSync(hostPath(sandbox, `${ROOT}\\Backup\\part0.bin`)) && fs.existsSync(hostPath(sandbox, `${ROOT}\\Hcopy\\part0.bin`)))

      // Nothing to choose in either group: no space counted as freeable, both said to wait.
      const summary = (await page.locator('[data-duplicate-files="summary"]').textContent()).trim()
      const counted = message(strings.summary, {
        groups: message(strings.groupCount, { count: 2 }, 1),
        files: message(strings.copies, { count: 4 }, 1),
        size: formatBytes(0),
      })
      assert.equal(summary.replace(/\s+/g, ' '), counted)
      assert.equal((await page.locator('[data-duplicate-files="waiting"]').textContent()).trim(), message(strings.waitingGroups, { count: 2 }, 1))
      for (const folder of ['A', 'H1']) {
        const header = groupOf(folder)
        assert.equal(await header.locator('input[data-action="toggle-group"]').isDisabled(), true)
        assert.equal(await header.locator('input[data-action="toggle-group"]').getAttribute('title'), strings.groupWaits)
        assert.equal((await header.locator('[data-column="reclaimable"]').textContent()).trim(), strings.groupWaits)
      }
      // Not even the copy that stays can be chosen alone: its twin is no longer known to be its copy.
      const keeperBox = page.locator(`${rowFor(`${ROOT}\\H1`)} input[type="checkbox"]`)
      assert.equal(await keeperBox.isDisabled(), true)
      assert.equal(await keeperBox.getAttribute('title'), strings.groupWaits)
      const smart = page.locator('[data-action="smart-select"]')
      assert.equal(await smart.isDisabled(), true)
      assert.equal(await smart.getAttribute('title'), strings.nothingToChoose)

      // The badges read whole at 1280 and at 1024 px: the name gives way first.
      for (const viewport of SIZES) {
        await page.setViewportSize(viewport)
        for (const badge of await page.locator('.qf-duplicates__kept').all()) {
          assert.ok(await badge.evaluate((element) => element.scrollWidth <= element.clientWidth), `${viewport.width}: ${await badge.textContent()}`)
        }
        saveArtifact(`duplicates-nothing-to-choose-${language}-${viewport.width}.png`, await page.screenshot())
      }
    })
  }
})
