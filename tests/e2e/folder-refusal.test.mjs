// A folder that names no folder (missing, on no drive, on a network location that does not answer,
// or a file), given to the real executable in loopback mode: the three scans refuse it as invalid
// input with its reason; in headless Chromium "Use folder" refuses it beside the field in English
// and Japanese, keeps it out of the shared folder list, and the page's scan button waits until the
// field holds the chosen folder again, so nothing but the folder shown is ever scanned. A deletion
// the guards refuse says the item is protected, not a failure to try again.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import { describe, test } from 'node:test'
import {
  browserSuite,
  callCommand,
  chooseStorageFolder,
  enUS,
  inLanguage,
  jaJP,
  navigateTo,
  saveArtifact,
  until,
  writeOnDrive,
} from './harness.mjs'

const HOME = 'C:\\Users\\alice'
const NOTES = `${HOME}\\notes.txt`
const REFUSED = [
  ['C:\\No such folder', 'folderNotFound'],
  ['Q:\\', 'folderNotFound'],
  ['\\\\server\\share', 'folderUnreachable'],
  [NOTES, 'notAFolder'],
]

describe('a folder that names no folder', () => {
  const suite = browserSuite()

  test('is refused by every scan with its reason, and a guarded folder by the deletion', { timeout: 60_000 }, async () => {
    const { sandbox, app } = await suite.application()
    writeOnDrive(sandbox, NOTES, 'notes')
    for (const [folder, reason] of REFUSED) {
      for (const [command, args] of [
        ['analyze_path', { path: folder, refresh: true }],
        ['find_large_files', { path: folder, minimumBytes: 0, refresh: true }],
        ['find_duplicate_files', { roots: [folder], minimumBytes: 0 }],
      ]) {
        const answer = await callCommand(app, command, args)
        assert.equal(answer.status, 500, `${command} ${folder}`)
        assert.deepEqual(answer.body, { code: 'invalidInput', details: { operation: command, reason }, retryable: false }, `${command} ${folder}`)
      }
    }

    const analysed = await callCommand(app, 'analyze_path', { path: HOME, refresh: true })
    assert.equal(analysed.status, 200, JSON.stringify(analysed.body))
    const appData = analysed.body.entries.find((entry) => entry.name === 'AppData')
    assert.ok(appData, analysed.body.entries.map((entry) => entry.name).join(', '))
    const refused = await callCommand(app, 'delete_analysis_entry_permanently', { scanId: analysed.body.scanId, selectedPath: appData.path })
    assert.deepEqual(refused.body, {
      code: 'operationFailed',
      details: { operation: 'delete_analysis_entry_permanently', reason: 'protectedItem' },
      retryable: false,
    })
  })

  test('is refused by a custom-rule scan with its reason, and so is a guarded folder', { timeout: 60_000 }, async () => {
    const { sandbox, app } = await suite.application()
    writeOnDrive(sandbox, NOTES, 'notes')
    const key = writeOnDrive(sandbox, `${HOME}\\.ssh\\id_rsa`, 'key')
    const rule = (root) => ({
      schemaVersion: 1,
      id: 'mine',
      name: 'Mine',
      roots: [root],
      namePatterns: ['*'],
      minimumBytes: null,
      maximumBytes: null,
      modifiedTime: { mode: 'any' },
      recursive: true,
    })
    for (const [root, reason] of [
      ['C:\\No such folder', 'folderNotFound'],
      ['Q:\\', 'folderNotFound'],
      [NOTES, 'notAFolder'],
      ['C:\\Users', 'protectedItem'],
      [HOME, 'protectedItem'],
      [`${HOME}\\.ssh`, 'protectedItem'],
      ['C:\\Windows', 'protectedItem'],
    ]) {
      const answer = await callCommand(app, 'scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule(root)] } })
      assert.equal(answer.status, 500, root)
      assert.deepEqual(
        answer.body,
        { code: 'invalidInput', details: { operation: 'scan_cleanup_candidates', reason }, retryable: false },
        root,
      )
    }
    assert.equal(fs.readFileSync(key, 'utf8'), 'key')
  })

  for (const [language, texts, tag] of [
    ['en-US', enUS, 'en'],
    ['ja-JP', jaJP, 'ja'],
  ]) {
    test(`"Use folder" says why beside the field and the scan waits for a folder (${language})`, { timeout: 90_000 }, async () => {
      const { sandbox, app } = await suite.application()
      writeOnDrive(sandbox, NOTES, 'notes')
      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      const scanned = []
      page.on('request', (request) => {
        const name = new URL(request.url()).pathname.split('/').pop()
        if (['find_large_files', 'find_duplicate_files', 'analyze_path'].includes(name)) scanned.push([name, JSON.parse(request.postData())])
      })
      const picker = (part) => page.locator(`[data-folder-picker="${part}"]`)
      const offered = () => picker('choice').locator('option').evaluateAll((options) => options.map((option) => option.value))
      const refusalText = async () => (await picker('refusal').textContent()).replace(/\s+/g, ' ').trim()
      const said = (reason) => `${texts.errorReasons[reason].title} ${texts.errorReasons[reason].message}`

      for (const [screen, action, refusals] of [
        ['large-files', 'find', [REFUSED[0], REFUSED[3], ['C:\\Users\\alice?', 'invalidPath']]],
        ['duplicate-files', 'find', [REFUSED[2]]],
        ['analysis', 'analyze', [REFUSED[1]]],
      ]) {
        await navigateTo(page, screen)
        const chosen = await picker('choice').inputValue()
        const start = page.locator(`[data-action="${action}"]`)
        assert.equal(await start.isEnabled(), true, `${screen}: the chosen folder can be scanned`)
        for (const [folder, reason] of refusals) {
          await chooseStorageFolder(page, folder)
          await until(async () => (await picker('refusal').count()) === 1 && (await picker('refusal').getAttribute('data-reason')) === reason, `${folder}: ${reason}`)
          assert.equal(await refusalText(), said(reason))
          assert.equal(await picker('path').getAttribute('aria-invalid'), 'true')
          // The path is neither taken nor remembered, and nothing starts on the folder chosen before.
          assert.equal(await picker('choice').inputValue(), chosen)
          assert.ok(!(await offered()).includes(folder), `${folder} offered`)
          assert.equal(await start.isDisabled(), true, `${screen}: ${action} waits while the field holds ${folder}`)
          saveArtifact(`folder-refusal-${screen}-${reason}-${tag}.png`, await page.screenshot())
        }
      }
      assert.deepEqual(scanned, [])

      // A folder that exists is taken, and the scan runs on it and on nothing else.
      await navigateTo(page, 'large-files')
      await chooseStorageFolder(page, HOME)
      await until(async () => (await picker('choice').inputValue()) === HOME, 'the home folder taken')
      await page.locator('[data-action="find"]').click()
      await until(async () => scanned.length === 1, 'the search')
      assert.deepEqual(scanned.map(([name, args]) => [name, args.path]), [['find_large_files', HOME]])
      assert.ok((await offered()).includes(HOME))
      assert.ok(!(await offered()).some((folder) => REFUSED.some(([refused]) => refused === folder)))
    })
  }
})
