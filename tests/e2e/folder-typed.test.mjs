// Folder paths as a user types or pastes them, given to the real executable in loopback mode and
// walked in headless Chromium in English and Japanese: a folder reached through a link is refused
// beside the field (saying where it leads, with a button that takes that folder), never taken,
// remembered or scanned; a quoted path ("Copy as path") is taken without its quotes; a path with no
// drive is refused for that reason; a long-path form is taken as the folder the menu shows; the
// scan button says why it waits while a typed path is not taken yet; a path Windows names otherwise
// itself (.., a final dot) is taken under its usual name, which the field says. The custom clean-up rule
// dialog says when it adds the folder a link leads to. A toast covers none of the page, and closing
// one leaves the keyboard in the page.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import {
  browserSuite,
  chooseStorageFolder,
  commandRefusal,
  enUS,
  expectPageErrors,
  hostPath,
  inLanguage,
  jaJP,
  makeFolderOnDrive,
  navigateTo,
  saveArtifact,
  until,
  writeRandom,
} from './harness.mjs'

const HOME = 'C:\\Users\\alice'
const DOCUMENTS = `${HOME}\\Documents`
const LINK = `${HOME}\\LinkDocs`
const MIB = 1024 * 1024
const fill = (text, values) => text.replace(/\{(\w+)\}/g, (_, name) => values[name])
const squeeze = (text) => text.replace(/\s+/g, ' ').trim()

function linkDocuments(sandbox) {
  makeFolderOnDrive(sandbox, DOCUMENTS)
  fs.symlinkSync(hostPath(sandbox, DOCUMENTS), hostPath(sandbox, LINK))
}

describe('a folder path as typed or pasted', () => {
  const suite = browserSuite()

  for (const [language, texts, tag] of [
    ['en-US', enUS, 'en'],
    ['ja-JP', jaJP, 'ja'],
  ]) {
    test(`a folder reached through a link is refused beside the field, never remembered or scanned (${language})`, { timeout: 120_000 }, async () => {
      const { sandbox, app } = await suite.application()
      linkDocuments(sandbox)
      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      await page.setViewportSize({ width: 1024, height: 700 })
      const scanned = []
      page.on('request', (request) => {
        const name = new URL(request.url()).pathname.split('/').pop()
        if (['find_large_files', 'find_duplicate_files', 'analyze_path'].includes(name)) scanned.push([name, JSON.parse(request.postData())])
      })
      const picker = (part) => page.locator(`[data-folder-picker="${part}"]`)
      const offered = () => picker('choice').locator('option').evaluateAll((options) => options.map((option) => option.value))
      const reason = texts.errorReasons.pathContainsLink

      for (const [screen, action] of [
        ['large-files', 'find'],
        ['duplicate-files', 'find'],
        ['analysis', 'analyze'],
      ]) {
        await navigateTo(page, screen)
        const chosen = await picker('choice').inputValue()
        const start = page.locator(`[data-action="${action}"]`)
        await chooseStorageFolder(page, LINK)
        await until(async () => (await picker('refusal').count()) === 1, `${screen}: the refusal`)
        assert.equal(await picker('refusal').getAttribute('data-reason'), 'pathContainsLink')
        assert.ok(squeeze(await picker('refusal').textContent()).startsWith(`${reason.title} ${reason.message}`))
        assert.equal(squeeze(await picker('leads-to').textContent()), fill(texts.folderPicker.leadsTo, { target: DOCUMENTS }))
        assert.equal(squeeze(await picker('use-target').textContent()), texts.folderPicker.useTarget)
        assert.equal(await picker('path').getAttribute('aria-invalid'), 'true')
        assert.equal(await picker('choice').inputValue(), chosen)
        assert.ok(!(await offered()).some((folder) => folder.toLowerCase() === LINK.toLowerCase()), `${screen}: the link offered`)
        assert.equal(await start.isDisabled(), true)
        // One message: beside the field, and no toast.
        assert.equal(await page.locator('.qf-toast').count(), 0)
        saveArtifact(`folder-link-refused-${screen}-${tag}.png`, await page.screenshot())
      }
      assert.deepEqual(scanned, [])

      // The folder it leads to is taken on request, and the scan runs there.
      await picker('use-target').click()
      await until(async () => (await picker('choice').inputValue()) === DOCUMENTS, 'the target taken')
      assert.equal(await picker('refusal').count(), 0)
      await page.locator('[data-action="analyze"]').click()
      await until(async () => scanned.length === 1, 'the analysis')
      assert.deepEqual(scanned.map(([name, args]) => [name, args.path]), [['analyze_path', DOCUMENTS]])
      assert.ok(!(await offered()).some((folder) => folder.toLowerCase() === LINK.toLowerCase()))
      saveArtifact(`folder-link-target-taken-${tag}.png`, await page.screenshot())
    })

    test(`quotes, a path with no drive, a long-path form and an untaken path (${language})`, { timeout: 90_000 }, async () => {
      const { sandbox, app } = await suite.application()
      makeFolderOnDrive(sandbox, DOCUMENTS)
      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      const picker = (part) => page.locator(`[data-folder-picker="${part}"]`)
      await navigateTo(page, 'large-files')
      const find = page.locator('[data-action="find"]')

      // Typed but not taken: the scan button waits and says why.
      await picker('path').fill(DOCUMENTS)
      await picker('pending').waitFor()
      assert.equal(squeeze(await picker('pending').textContent()), texts.folderPicker.notTaken)
      assert.equal(await find.isDisabled(), true)
      assert.equal(await find.getAttribute('title'), texts.folderPicker.notTaken)
      saveArtifact(`folder-typed-untaken-${tag}.png`, await page.screenshot())

      // File Explorer's "Copy as path" quotes the path: it is taken without them.
      await chooseStorageFolder(page, `"${DOCUMENTS}"`)
      await until(async () => (await picker('choice').inputValue()) === DOCUMENTS, 'the quoted path taken')
      assert.equal(await picker('pending').count(), 0)
      assert.equal(await find.isEnabled(), true)
      assert.equal(await find.getAttribute('title'), null)

      // No drive: refused for that reason.
      await chooseStorageFolder(page, 'Users\\alice')
      await until(async () => (await picker('refusal').getAttribute('data-reason')) === 'relativePath', 'the refusal')
      assert.equal(
        squeeze(await picker('refusal').textContent()),
        squeeze(`${texts.errorReasons.relativePath.title} ${texts.errorReasons.relativePath.message}`),
      )
      saveArtifact(`folder-typed-relative-${tag}.png`, await page.screenshot())

      // A long-path form is taken as the folder the menu shows.
      await chooseStorageFolder(page, `\\\\?\\${HOME}`)
      await until(async () => (await picker('choice').inputValue()) === HOME, 'the long-path form taken')
      const shown = await picker('choice').evaluate((select) => select.options[select.selectedIndex]?.textContent.trim() ?? '')
      assert.equal(shown, HOME)

      // Names Windows gives the folder itself (no link on the way): taken under its usual name,
      // and the field says so; never refused as a way through a link.
      for (const typed of [`${HOME}\\..\\alice\\Documents`, `${DOCUMENTS}.`]) {
        await chooseStorageFolder(page, HOME)
        await until(async () => (await picker('choice').inputValue()) === HOME, 'the home folder taken')
        await chooseStorageFolder(page, typed)
        await until(async () => (await picker('choice').inputValue()) === DOCUMENTS, `${typed} taken as Documents`)
        assert.equal(await picker('refusal').count(), 0, typed)
        assert.equal(squeeze(await picker('taken-as').textContent()), fill(texts.folderPicker.takenAs, { typed, path: DOCUMENTS }))
        assert.equal(await find.isEnabled(), true)
      }
      saveArtifact(`folder-typed-usual-name-${tag}.png`, await page.screenshot())
    })

    test(`the custom rule dialog says so when it adds the folder a link leads to, and why it refuses one (${language})`, { timeout: 90_000 }, async () => {
      const { sandbox, app } = await suite.application()
      linkDocuments(sandbox)
      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      await page.locator('[data-action="scan-scope"]').click()
      await page.locator('[data-scope="custom"]').click()
      const dialog = page.locator('[data-cleanup="custom-rules"]')
      await dialog.waitFor()
      await dialog.locator('[data-action="add-rule"]').click()

      await dialog.locator('[data-custom="folder"]').fill('Users\\alice')
      await dialog.locator('[data-action="add-folder"]').click()
      await dialog.locator('[data-custom="folder-error"]').waitFor()
      assert.equal(
        squeeze(await dialog.locator('[data-custom="folder-error"]').textContent()),
        squeeze(`${texts.errorReasons.relativePath.title} ${texts.errorReasons.relativePath.message}`),
      )

      await dialog.locator('[data-custom="folder"]').fill(`"${LINK}"`)
      await dialog.locator('[data-action="add-folder"]').click()
      await dialog.locator('[data-custom="folder-note"]').waitFor()
      assert.equal(squeeze(await dialog.locator('[data-custom="folder-note"]').textContent()), fill(texts.cleanup.custom.folderRedirected, { path: LINK, target: DOCUMENTS }))
      assert.deepEqual(await dialog.locator('.qf-custom-rules__folders li span').allTextContents(), [DOCUMENTS])
      assert.equal(await dialog.locator('[data-custom="folder-error"]').count(), 0)
      saveArtifact(`custom-rule-link-note-${tag}.png`, await page.screenshot())
    })
  }

  test('a toast covers none of the page at 1024×700, and closing one leaves the keyboard in the page', { timeout: 120_000 }, async () => {
    const { sandbox, app } = await suite.application()
    const downloads = `${HOME}\\Downloads`
    const folder = makeFolderOnDrive(sandbox, downloads)
    for (const name of ['one.iso', 'two.iso']) writeRandom(path.join(folder, name), 55 * MIB)
    const page = await suite.openPage(app)
    expectPageErrors(page, commandRefusal('find_large_files'), '[application-shell] operation_failed')
    await page.setViewportSize({ width: 1024, height: 700 })
    await navigateTo(page, 'large-files')
    await chooseStorageFolder(page, downloads)
    await page.locator('[data-setting="large-file-threshold"]').selectOption(String(50 * MIB))
    const find = page.locator('[data-action="find"]')
    await until(async () => find.isEnabled(), 'the folder taken')
    await find.click()
    const rows = page.locator('.qf-large-files__table [role="row"][data-path]')
    await until(async () => (await rows.count()) === 2, 'two rows', 60_000)
    await rows.first().locator('input[type="checkbox"]').check()
    await page.locator('[data-action="delete-selected"]').click()
    await page.locator('.qf-dialog [data-action="confirm"]').click()

    // The passing result toast: the page ends above it, so the remaining row's controls are clear.
    const passing = page.locator('.qf-toast[data-toast-id="large-file-delete-result"]')
    await passing.waitFor()
    await until(async () => (await rows.count()) === 1, 'one row left')
    const toaster = await page.locator('.qf-toaster').boundingBox()
    const content = await page.locator('.qf-page-shell__content').boundingBox()
    assert.ok(content.y + content.height <= toaster.y + 1, JSON.stringify({ content, toaster }))
    const box = await rows.first().locator('input[type="checkbox"]').boundingBox()
    assert.ok(box.y + box.height <= toaster.y + 1, JSON.stringify({ box, toaster }))
    saveArtifact('toast-passing-clear-1024.png', await page.screenshot())
    await passing.waitFor({ state: 'detached', timeout: 15_000 })

    // A lasting error toast: closed by its button, the focus stays in the page, not on the body.
    const gone = makeFolderOnDrive(sandbox, `${HOME}\\gone`)
    await chooseStorageFolder(page, `${HOME}\\gone`)
    await until(async () => find.isEnabled(), 'the gone folder taken')
    fs.rmdirSync(gone)
    await find.click()
    const lasting = page.locator('.qf-toast[data-toast-id="application-error"]')
    await lasting.waitFor()
    await lasting.locator('.qf-toast__close').focus()
    await page.keyboard.press('Enter')
    await lasting.waitFor({ state: 'detached' })
    const focused = await page.evaluate(() => ({
      body: document.activeElement === document.body || document.activeElement === null,
      inPage: document.querySelector('main')?.contains(document.activeElement) ?? false,
    }))
    assert.deepEqual(focused, { body: false, inPage: true })
  })
})
