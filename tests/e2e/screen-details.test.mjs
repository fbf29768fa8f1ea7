// Small things of several screens in headless Chromium, in English and in Japanese, against the
// real executable in loopback mode on a sandbox with three registered applications: the start-up
// update check of a machine without an update service answers that checking is not set up (no
// refusal the browser logs as an error); optimisation's Apply is off in "Unchanged", saying why;
// the uninstall list sorts by size, and Escape on the plan dialog gives the focus back to the
// Uninstall button that opened it; an uninstall record's details say each application's outcome
// beside its size. Screenshots of each go to the artifacts folder.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { browserSuite, callCommand, createSandbox, editDocument, enUS, inLanguage, jaJP, navigateTo, saveArtifact, startApp, until } from './harness.mjs'
import { addManyApplications } from './uninstall-sandbox.mjs'

const UNITS = { B: 1, KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3, TB: 1024 ** 4 }
/** Bytes of a size as the UI writes it ("16.5 MB"). */
const bytesOf = (text) => {
  const [amount, unit] = text.trim().split(/\s+/)
  return Number(amount) * UNITS[unit]
}

/** An uninstall record as the history file stores it: one application removed, 120 MB released. */
function uninstallRecord() {
  const now = Date.now()
  const released = 120 * 1024 * 1024
  return {
    schemaVersion: 2,
    operationId: 'uninstall-done',
    category: 'applicationUninstall',
    startedAtMs: now - 60_000,
    finishedAtMs: now - 50_000,
    outcome: 'completed',
    dryRun: false,
    selectedItemCount: 1,
    affectedItemCount: 1,
    expectedBytes: released,
    releasedBytes: released,
    releasedBytesIsEstimate: false,
    failedItemCount: 0,
    details: {
      type: 'applicationUninstall',
      payload: {
        batchId: 'batch-done',
        applications: [
          {
            restartRequired: false,
            planId: 'plan-done',
            applicationId: 'xenon-agent',
            applicationName: 'Xenon Agent',
            applicationIdentifier: 'XenonAgent',
            applicationVersion: '4.2.0',
            applicationPublisher: null,
            applicationPlatform: 'windowsRegistry',
            installerKind: null,
            componentIds: ['xenon-agent:application'],
            actions: [
              {
                componentId: 'xenon-agent:application',
                kind: 'nativeInstaller',
                status: 'completed',
                reason: null,
                expectedBytes: released,
                releasedBytes: released,
                nativeOutcome: null,
                nativeCode: null,
              },
            ],
          },
        ],
        restartRequired: false,
      },
    },
  }
}

describe('small things of several screens', () => {
  const suite = browserSuite()

  for (const [language, messages] of [
    ['en-US', enUS],
    ['ja-JP', jaJP],
  ]) {
    test(`${language}: update check, Apply with nothing to apply, uninstall sort and focus, uninstall outcome`, { timeout: 120_000 }, async () => {
      const sandbox = createSandbox()
      suite.cleanups.push(async () => sandbox.remove())
      addManyApplications(sandbox, 3)
      editDocument(sandbox, (document) => {
        document.registry.HKLM = { subkeys: { 'SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion': { values: { CurrentBuildNumber: '22631' } } } }
      })
      const app = await startApp(sandbox)
      suite.cleanups.push(async () => {
        await app.stop()
      })
      await callCommand(app, 'list_history', {})
      const [lock] = sandbox.findFiles('history.lock')
      fs.writeFileSync(path.join(path.dirname(path.dirname(lock)), 'data', 'history.json'), JSON.stringify({ schemaVersion: 3, records: [uninstallRecord()] }))

      const checks = []
      const consoleErrors = [] // the browser's errors about the updater's answers
      const page = await suite.openPage(app, {
        beforeLoad: async (page) => {
          await inLanguage(language)(page)
          page.on('response', async (response) => {
            if (response.url().endsWith('/shell/updater.check')) checks.push({ status: response.status(), body: await response.text() })
          })
          page.on('console', (message) => {
            if (message.type() === 'error' && (message.location().url ?? '').includes('/shell/updater.')) consoleErrors.push(message.text())
          })
        },
      })

      // The silent check 3 s after start: answered, with nothing for the browser to report.
      await until(async () => checks.length > 0, 'the start-up update check')
      assert.deepEqual(checks, [{ status: 200, body: '{"configured":false}' }])
      await app.waitForOutput('update_check_failed')
      assert.deepEqual(consoleErrors, [])

      // Optimisation in "Unchanged": nothing to apply, so Apply is off and says why.
      await navigateTo(page, 'system-optimization')
      const reason = page.locator('[data-optimization="apply-reason"]')
      await reason.waitFor()
      assert.equal((await reason.textContent()).trim(), messages.systemOptimization.nothingToApply)
      const apply = page.locator('[data-action="apply"]')
      assert.equal(await apply.isDisabled(), true)
      assert.equal(await apply.getAttribute('title'), messages.systemOptimization.nothingToApply)
      saveArtifact(`optimization-nothing-to-apply-${language}.png`, await page.screenshot())

      // Uninstall: largest first by size; the plan dialog's Escape returns to the Uninstall button.
      await navigateTo(page, 'application-uninstall')
      await page.locator('button[data-action="scan"]').click()
      const sizes = page.locator('[data-uninstall="list"] > li [data-column="size"]')
      await until(async () => (await sizes.count()) === 3, 'the three applications')
      await page.locator('button[data-sort="size"]').click()
      const shown = (await sizes.allTextContents()).map(bytesOf)
      assert.deepEqual(shown, [...shown].sort((a, b) => b - a))
      await page.locator('button[data-action="select-all"]').click()
      await page.locator('button[data-action="uninstall"]').click()
      await page.locator('[data-uninstall="plan"]').waitFor()
      saveArtifact(`uninstall-plan-${language}.png`, await page.screenshot())
      await page.keyboard.press('Escape')
      await page.locator('[data-uninstall="plan"]').waitFor({ state: 'detached' })
      await until(async () => page.evaluate(() => document.activeElement?.dataset.action === 'uninstall'), 'the focus on the Uninstall button')

      // The uninstall record's details say what became of the application, beside its size.
      await navigateTo(page, 'history')
      await page.locator('.qf-history__row[data-operation-id="uninstall-done"] button').click()
      const outcome = page.locator('.qf-dialog [data-history="application-outcome"]')
      await outcome.waitFor()
      assert.equal((await outcome.textContent()).replace(/\s+/g, ' ').trim(), `${messages.applicationUninstall.progress.status.completed} · 120 MB`)
      saveArtifact(`history-uninstall-outcome-${language}.png`, await page.screenshot())
    })
  }
})
