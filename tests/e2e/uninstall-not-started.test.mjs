// Uninstallers that could not be started, in headless Chromium against the real executable, in
// English and Japanese, in an elevated session without a desktop shell: a per-user application's
// uninstaller, which runs in the user's session, cannot be started there (31), and the system
// refuses to run a machine-wide application's registered uninstaller (access is denied). Each result row
// says the uninstaller could not be started and gives the system's reason, never an exit code, and
// the history keeps that answer and says the same.
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { browserSuite, callCommand, createSandbox, editDocument, enUS, inLanguage, jaJP, navigateTo, saveArtifact, startApp } from './harness.mjs'
import { installStandIn, UNINSTALL } from './uninstall-sandbox.mjs'

const fill = (text, values) => text.replace(/\{(\w+)\}/g, (_, key) => String(values[key]))

function machine() {
  // The system refuses to run the machine-wide application's uninstaller (as a policy or a
  // security product refuses a file): access is denied.
  const sandbox = createSandbox({ faults: [{ operation: 'shell_execute_ex', path: 'C:\\Apps\\Unrunnable\\uninst.exe', code: 5 }] })
  installStandIn(sandbox, 'C:\\Apps\\Unrunnable\\uninst.exe')
  installStandIn(sandbox, 'C:\\Apps\\Session\\uninst.exe')
  editDocument(sandbox, (document) => {
    document.elevation = { administrator: true, elevated: true }
    document.registry = {
      HKLM: {
        subkeys: {
          [`${UNINSTALL}\\Unrunnable`]: {
            values: { DisplayName: 'Unrunnable Tool', EstimatedSize: 8, UninstallString: '"C:\\Apps\\Unrunnable\\uninst.exe" /S' },
          },
        },
      },
      HKCU: {
        subkeys: {
          [`${UNINSTALL}\\Session`]: {
            values: { DisplayName: 'Session Tool', EstimatedSize: 6, UninstallString: '"C:\\Apps\\Session\\uninst.exe" /S' },
          },
        },
      },
    }
  })
  return sandbox
}

// Each application with the system's reason its uninstaller could not be started.
const CASES = [
  ['Session Tool', 31],
  ['Unrunnable Tool', 5],
]

describe('an uninstaller that could not be started', () => {
  const suite = browserSuite()

  for (const [language, strings] of [
    ['en-US', enUS],
    ['ja-JP', jaJP],
  ]) {
    test(`says so with the system's reason, in ${language}`, { timeout: 90_000 }, async () => {
      const local = strings.applicationUninstall
      const sandbox = machine()
      suite.cleanups.push(async () => sandbox.remove())
      const app = await startApp(sandbox)
      suite.cleanups.push(async () => {
        await app.stop()
      })
      const page = await suite.openPage(app, language === 'en-US' ? {} : { beforeLoad: inLanguage(language) })
      await navigateTo(page, 'application-uninstall')
      await page.locator('button[data-action="scan"]').click()
      await page.locator('[data-uninstall="list"]').waitFor()
      for (const [name] of CASES)
        await page.locator('[data-uninstall="list"] > li', { has: page.locator('strong', { hasText: name }) }).locator('input[data-action="select"]').check()
      await page.locator('button[data-action="uninstall"]').click()
      await page.locator('[data-uninstall="plan"]').waitFor()
      await page.locator('button[data-action="execute"]').click()
      await page.locator('[role="dialog"] button[data-action="done"]').waitFor()

      const expected = (code) => fill(local.native.notStarted, { reason: local.systemReasons[`code${code}`] })
      for (const [name, code] of CASES) {
        const row = page.locator('[data-uninstall="execution"] li', { hasText: name })
        assert.equal(await row.getAttribute('data-status'), 'failed', name)
        const reason = (await row.locator('[data-uninstall="reason"]').textContent()).replace(/^\s*·\s*/, '').trim()
        assert.equal(reason, expected(code), name)
        assert.ok(!reason.includes(fill(local.native.nativeFailure, { code })), reason)
      }
      saveArtifact(`uninstall-not-started-${language}.png`, await page.screenshot())

      // The history keeps each application's answer: not started, with the system's code.
      const record = (await callCommand(app, 'list_history', {})).body.find((each) => each.category === 'applicationUninstall')
      assert.ok(record, 'the uninstall is on record')
      const answers = Object.fromEntries(
        record.details.payload.applications.map((application) => [
          application.applicationName,
          application.actions.map((action) => [action.status, action.nativeOutcome, action.nativeCode]),
        ]),
      )
      assert.deepEqual(answers, Object.fromEntries(CASES.map(([name, code]) => [name, [['failed', 'notStarted', code]]])))
      // And the history's details say it as the result did.
      await page.locator('[role="dialog"] button[data-action="done"]').click()
      await navigateTo(page, 'history')
      const row = page.locator('tr.qf-history__row[data-category="applicationUninstall"]')
      await row.waitFor()
      await row.locator('button').click()
      const failed = page.locator('[role="dialog"] .qf-history__items li[data-status="failed"]')
      await failed.first().waitFor()
      assert.equal(await failed.count(), CASES.length)
      for (const [name, code] of CASES) {
        const text = await failed.filter({ hasText: name }).textContent()
        assert.ok(text.includes(expected(code)), text)
      }
      saveArtifact(`uninstall-not-started-history-${language}.png`, await page.screenshot())
    })
  }
})
