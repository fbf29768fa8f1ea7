// A folder path that can name no folder (a drive written again inside it, as C:\C:\Scale, or a path
// longer than the 32,767 units Windows takes), given to the real executable in loopback mode: the
// analysis and the large-file finder refuse it with the reason "invalidPath" before any work, a
// path just below the limit is answered as any missing folder, the application still ends on
// SIGTERM with such requests in flight, and the folder picker in headless Chromium refuses it at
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
  createSandbox,
  enUS,
  inLanguage,
  jaJP,
  navigateTo,
  saveArtifact,
  startApp,
} from './harness.mjs'

const TYPED = 'C:\\C:\\Scale'
// C:\a\a\...: `names` names, 2 + 2 x names characters.
const deep = (names) => `C:${'\\a'.repeat(names)}`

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
      ['analyze_path', { path: deep(64_000), refresh: true }],
      ['find_large_files', { path: deep(16_383), minimumBytes: 0, refresh: true }],
    ]) {
      const answer = await callCommand(app, command, args)
      assert.equal(answer.status, 500, `${command} ${args.path.slice(0, 40)}`)
      assert.deepEqual(answer.body, { code: 'invalidInput', details: { operation: command, reason: 'invalidPath' }, retryable: false })
    }
    // A proper path still works.
    assert.equal((await callCommand(app, 'analyze_path', { path: 'C:\\Users\\alice', refresh: false })).status, 200)
  })

  test('a path past what Windows takes is refused at once and the application still ends', { timeout: 90_000 }, async () => {
    const sandbox = createSandbox()
    const app = await startApp(sandbox)
    try {
      // Just below the limit (16,000 names), the path is examined and its missing folder reported.
      for (const [command, args] of [
        ['analyze_path', { path: deep(16_000), refresh: true }],
        ['find_large_files', { path: deep(16_000), minimumBytes: 0, refresh: true }],
      ]) {
        const answer = await callCommand(app, command, args)
        assert.equal(answer.status, 500, command)
        assert.deepEqual(answer.body, { code: 'invalidInput', details: { operation: command, reason: 'folderNotFound' }, retryable: false })
      }
      const filtered = await callCommand(app, 'filter_directory_paths', { paths: [deep(64_000), deep(16_000)] })
      assert.equal(filtered.status, 200, JSON.stringify(filtered.body).slice(0, 500))
      assert.deepEqual(
        filtered.body.rejected.map((entry) => entry.reason),
        ['invalidPath', 'folderNotFound'],
      )
      // Requests of both kinds in flight do not hold the application when it is asked to end.
      const pending = [deep(64_000), deep(16_000)].map((folder) =>
        callCommand(app, 'analyze_path', { path: folder, refresh: true }).catch(() => undefined),
      )
      assert.equal(await app.stop('SIGTERM'), 0, app.stderr)
      await Promise.all(pending)
    } finally {
      await app.kill()
      sandbox.remove()
    }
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
