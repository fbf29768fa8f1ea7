// An uninstall batch runs in the order the list shows, in headless Chromium against the real
// executable: twelve per-user applications whose uninstallers each take a moment are ticked and
// uninstalled. While the batch runs, the rows done always come first and in list order (never a
// later row before an earlier one), and the history record lists the applications in that order.
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { browserSuite, callCommand, navigateTo, saveArtifact, startApp, until } from './harness.mjs'
import { removableApplications } from './uninstall-sandbox.mjs'

const COUNT = 12

describe('an uninstall batch', () => {
  const suite = browserSuite()

  test('runs and goes on record in the order the list shows', { timeout: 120_000 }, async () => {
    const sandbox = removableApplications(COUNT, 'Order App', { delayMs: 400 })
    suite.cleanups.push(async () => sandbox.remove())
    const app = await startApp(sandbox)
    suite.cleanups.push(async () => {
      await app.stop()
    })
    const page = await suite.openPage(app)
    await navigateTo(page, 'application-uninstall')
    await page.locator('button[data-action="scan"]').click()
    await page.locator('[data-uninstall="list"]').waitFor()
    const listed = (await page.locator('[data-uninstall="list"] > li strong').allTextContents()).map((name) => name.trim())
    const names = Array.from({ length: COUNT }, (_, index) => `Order App ${String(index).padStart(2, '0')}`)
    assert.deepEqual(listed, names)
    await page.locator('button[data-action="select-all"]').click()
    await page.locator('button[data-action="uninstall"]').click()
    await page.locator('[data-uninstall="plan"]').waitFor()
    await page.locator('button[data-action="execute"]').click()

    // Every look at the running batch: done rows, then at most the current one, then those waiting.
    const rows = page.locator('[data-uninstall="execution"] li')
    let looks = 0
    let shot = false
    await until(async () => {
      const seen = await rows.evaluateAll((items) => items.map((item) => [item.textContent.trim().split('\n')[0].trim(), item.getAttribute('data-status')]))
      if (seen.length === 0) return false
      assert.deepEqual(
        seen.map(([name]) => name.slice(0, 'Order App 00'.length)),
        names,
      )
      const pattern = seen.map(([, status]) => (['completed', 'failed', 'cancelled'].includes(status) ? 'd' : status === 'active' ? 'a' : 'p')).join('')
      assert.match(pattern, /^d*a?p*$/, `rows in list order: ${pattern}`)
      looks += 1
      const done = pattern.split('d').length - 1
      if (!shot && done >= 2 && done < COUNT) {
        saveArtifact('uninstall-run-order-running.png', await page.screenshot())
        shot = true
      }
      return done === COUNT
    }, 'the batch to finish', 90_000)
    assert.ok(looks > 3, `the running batch was looked at ${looks} times`)
    await page.locator('[role="dialog"] button[data-action="done"]').waitFor()
    saveArtifact('uninstall-run-order-finished.png', await page.screenshot())

    const record = (await callCommand(app, 'list_history', {})).body.find((each) => each.category === 'applicationUninstall')
    assert.deepEqual(
      record.details.payload.applications.map((application) => application.applicationName),
      names,
    )
  })
})
