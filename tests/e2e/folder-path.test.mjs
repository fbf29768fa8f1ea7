// A folder path that can name no folder (a drive written again inside it, as C:\C:\Scale), given to
// the real executable in loopback mode: the analysis and the large-file finder refuse it with the
// reason "invalidPath" before any work, and the analysis screen in headless Chromium says why, in
// English and Japanese, instead of a bare "Operation failed".
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import {
  browserSuite,
  callCommand,
  chooseStorageFolder,
  commandRefusal,
  enUS,
  expectPageErrors,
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
    test(`the analysis screen says why (${language})`, { timeout: 60_000 }, async () => {
      const { app } = await suite.application()
      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      expectPageErrors(page, commandRefusal('analyze_path'), '[application-shell] operation_failed')
      await navigateTo(page, 'analysis')
      await chooseStorageFolder(page, TYPED)
      await page.locator('[data-action="analyze"]').click()
      const toast = page.locator('.qf-toast[data-toast-id="application-error"]')
      await toast.waitFor()
      assert.equal((await toast.locator('.qf-toast__title').textContent()).trim(), texts.errorReasons.invalidPath.title)
      assert.equal((await toast.locator('.qf-toast__description').textContent()).trim(), texts.errorReasons.invalidPath.message)
      saveArtifact(`analysis-invalid-path-${language === 'en-US' ? 'en' : 'ja'}.png`, await page.screenshot())
    })
  }
})
