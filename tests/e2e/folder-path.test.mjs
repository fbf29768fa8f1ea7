// A folder path that can name no folder (a drive written again inside it, as C:\C:\Scale), given to
// the real executable in loopback mode: the analysis and the large-file finder refuse it with the
// reason "invalidPath" before any work, and the folder picker in headless Chromium refuses it at
// "Use folder" and says why beside the field, in English and Japanese, keeping it out of the folder
// list the storage screens share.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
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
} from './harness.mjs'

const TYPED = 'C:\\C:\\Scale'

describe('a folder path holding a name Windows refuses', () => {
  const suite = browserSuite()

  test('is refused by the commands with its reason', { timeout: 60_000 }, async () => {
    const { sandbox, app } = await suite.application()
    // Even a host folder of that name does not make it a Windows path.
    fs.mkdirSync(path.join(sandbox.root, 'drives', 'C', 'C:', 'Scale'), { recursive: true })
    for (const [command, args] of [
      ['analyze_path', { path: TYPED, refresh: false }],
      ['find_large_files', { path: TYPED, minimumBytes: 50 * 1024 * 1024, refresh: false }],
      ['analyze_path', { path: 'C:\\Users\\alice\\a?b', refresh: false }],
    ]) {
      const answer = await callCommand(app, command, args)
      assert.equal(answer.status, 500, `${command} ${args.path}`)
      assert.deepEqual(answer.body, { code: 'invalidInput', details: { operation: command, reason: 'invalidPath' }, retryable: false })
    }
    // A proper path still works.
    assert.equal((await callCommand(app, 'analyze_path', { path: 'C:\\Users\\alice', refresh: false })).status, 200)
  })

  for (const [language, texts] of [
    ['en-US', enUS],
    ['ja-JP', jaJP],
  ]) {
    test(`"Use folder" refuses it and says why beside the field (${language})`, { timeout: 60_000 }, async () => {
      const { app } = await suite.application()
      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      await navigateTo(page, 'analysis')
      const chosen = await page.locator('[data-folder-picker="choice"]').inputValue()
      await chooseStorageFolder(page, TYPED)
      const refusal = page.locator('[data-folder-picker="refusal"]')
      await refusal.waitFor()
      const reason = texts.errorReasons.invalidPath
      assert.equal((await refusal.textContent()).replace(/\s+/g, ' ').trim(), `${reason.title} ${reason.message}`)
      assert.equal(await page.locator('[data-folder-picker="path"]').getAttribute('aria-invalid'), 'true')
      // The folder stays the one chosen before, and the shared folder list does not take the path.
      assert.equal(await page.locator('[data-folder-picker="choice"]').inputValue(), chosen)
      const offered = await page.locator('[data-folder-picker="choice"] option').evaluateAll((options) => options.map((option) => option.value))
      assert.ok(!offered.includes(TYPED), offered.join(', '))
      saveArtifact(`analysis-invalid-path-${language === 'en-US' ? 'en' : 'ja'}.png`, await page.screenshot())
      // Another screen shares the folder list: the path is not there either.
      await navigateTo(page, 'large-files')
      const listed = await page.locator('[data-folder-picker="choice"] option').evaluateAll((options) => options.map((option) => option.value))
      assert.ok(!listed.includes(TYPED), listed.join(', '))
    })
  }
})
