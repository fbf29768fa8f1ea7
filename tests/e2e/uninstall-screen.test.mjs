// The uninstall screen in headless Chromium against the real executable in loopback mode, on a
// sandbox machine with three registered applications: a running machine-wide product whose program
// ignores a close request, a per-user Windows Installer product and a per-user registered
// uninstaller. The catalogue is scanned on request, filtered and searched; select-all takes all
// three; the running one goes through the close dialog (graceful, then forced); the batch is
// prepared and its preview shown. Screenshots in light, dark and Simplified Chinese.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { browserSuite, enUS, navigateTo, repoRoot, saveArtifact, startApp, until } from './harness.mjs'
import { seededMachine, startMachineTool } from './uninstall-sandbox.mjs'

const texts = enUS.applicationUninstall
const zhCN = JSON.parse(fs.readFileSync(path.join(repoRoot, 'ui', 'src', 'locales', 'zh-CN.json'), 'utf8'))

const rowNames = (page) => page.locator('[data-uninstall="list"] > li strong').allTextContents()
const row = (page, name) => page.locator('[data-uninstall="list"] > li', { has: page.locator('strong', { hasText: name }) })

describe('the uninstall screen', () => {
  const suite = browserSuite()

  async function openUninstall(app, options) {
    const page = await suite.openPage(app, options)
    await navigateTo(page, 'application-uninstall')
    return page
  }

  test('scans, filters, closes the running application through the dialog and previews the batch', { timeout: 90_000 }, async () => {
    const sandbox = seededMachine({ windowed: true, publisher: 'Machine Works' })
    suite.cleanups.push(async () => sandbox.remove())
    const tool = await startMachineTool(sandbox)
    suite.cleanups.push(async () => tool.kill('SIGKILL'))
    const app = await startApp(sandbox)
    suite.cleanups.push(async () => {
      await app.stop()
    })

    const page = await openUninstall(app)
    // Nothing is scanned until the user asks.
    await page.locator('[data-uninstall="empty"]').waitFor()
    await page.locator('button[data-action="scan"]').click()
    await page.locator('[data-uninstall="list"]').waitFor()
    assert.deepEqual(await rowNames(page), ['MachineTool', 'Registered Tool', 'User Tool'])
    assert.equal(await row(page, 'MachineTool').getAttribute('data-capability'), 'applicationRunning')
    assert.equal(await page.locator('[data-uninstall="counts"]').textContent().then((text) => text.trim()), '2 ready · 1 running · 0 unavailable')
    saveArtifact('uninstall-list.png', await page.screenshot())

    // Status filter, search over name and publisher, sort by name flipped.
    await page.locator('[data-filter="running"]').click()
    assert.deepEqual(await rowNames(page), ['MachineTool'])
    await page.locator('[data-filter="all"]').click()
    await page.locator('[data-uninstall="search"]').fill('machine works')
    assert.deepEqual(await rowNames(page), ['MachineTool'])
    await page.locator('[data-uninstall="search"]').fill('')
    await page.locator('[data-sort="name"]').click()
    assert.deepEqual(await rowNames(page), ['User Tool', 'Registered Tool', 'MachineTool'])

    // Select-all takes the three; the running one goes through the close dialog.
    await page.locator('button[data-action="select-all"]').click()
    await until(async () => (await page.locator('[data-uninstall="list"] > li[data-selected="true"]').count()) === 3, 'three selected')
    await page.locator('button[data-action="uninstall"]').click()
    const dialog = page.locator('[role="dialog"]')
    await dialog.locator('[data-close="applications"]').waitFor()
    await dialog.locator('[data-close="applications"] input[type="checkbox"]').check()
    assert.equal((await dialog.locator('button[data-action="continue"]').textContent()).trim(), texts.close.closeAndContinue)
    await dialog.locator('button[data-action="continue"]').click()
    // It ignores the graceful close: the forced close is offered, the safe choice focused.
    await dialog.locator('[data-close="force"]').waitFor()
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-action')), 'skip')
    saveArtifact('uninstall-close-dialog.png', await page.screenshot())
    await dialog.locator('button[data-action="force"]').click()
    await until(() => tool.exitCode !== null || tool.signalCode !== null, 'MachineTool.exe to be forced closed')

    // The preview of all three, without failures: execution is offered.
    await page.locator('[data-uninstall="plan"]').waitFor()
    assert.equal(await page.locator('[data-uninstall="plan"] > li').count(), 3)
    assert.equal(await page.locator('[data-uninstall="plan-failed"]').count(), 0)
    await page.locator('button[data-action="execute"]').waitFor()
    saveArtifact('uninstall-plan-preview.png', await page.screenshot())
    // Closing the plan without executing says the uninstall was cancelled.
    await page.locator('[role="dialog"] button[data-action="cancel"]').click()
    await until(async () => (await page.locator('.qf-toaster').allTextContents()).join(' ').includes(texts.toast.cancelled), 'the cancelled toast')
    // Closed, the machine-wide product is ready (it needs an administrator).
    assert.equal(await row(page, 'MachineTool').getAttribute('data-capability'), 'requiresElevation')

    // Dark, and the screen in Simplified Chinese (the browser's language).
    const dark = await openUninstall(app, { beforeLoad: (next) => next.emulateMedia({ colorScheme: 'dark' }) })
    assert.equal(await dark.locator('html').getAttribute('data-theme'), 'dark')
    await dark.locator('button[data-action="scan"]').click()
    await dark.locator('[data-uninstall="list"]').waitFor()
    saveArtifact('uninstall-list-dark.png', await dark.screenshot())
    const chinese = await openUninstall(app, {
      beforeLoad: (next) =>
        next.addInitScript(() => {
          Object.defineProperty(navigator, 'languages', { get: () => ['zh-CN', 'zh'] })
          Object.defineProperty(navigator, 'language', { get: () => 'zh-CN' })
        }),
    })
    assert.equal(await chinese.locator('html').getAttribute('lang'), 'zh-CN')
    await chinese.locator('button[data-action="scan"]').click()
    await chinese.locator('[data-uninstall="list"]').waitFor()
    assert.equal((await chinese.locator('[data-filter="running"]').textContent()).trim(), zhCN.applicationUninstall.filters.running)
    saveArtifact('uninstall-list-zh-CN.png', await chinese.screenshot())
  })
})
