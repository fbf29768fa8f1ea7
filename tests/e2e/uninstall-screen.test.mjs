// The uninstall screen in headless Chromium against the real executable in loopback mode, on a
// sandbox machine with three registered applications: a running machine-wide product whose program
// ignores a close request, a per-user Windows Installer product and a per-user registered
// uninstaller. The catalogue is scanned on request, filtered and searched; select-all takes all
// three; the running one goes through the close dialog (graceful, then forced); the batch is
// prepared and its preview shown. Screenshots in light, dark and Simplified Chinese. Then, with
// uninstallers that play their part, in English and Japanese: the running application closed
// through the dialog, the batch executed with its progress overlay, the uninstalled applications
// gone from the list and the machine, and the history page showing the record.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { browserSuite, enUS, formatBytes, inLanguage, jaJP, navigateTo, repoRoot, saveArtifact, startApp, until } from './harness.mjs'
import { installUninstallers, MACHINE_PRODUCT, seededMachine, startMachineTool, UNINSTALL, USER_PRODUCT } from './uninstall-sandbox.mjs'

const texts = enUS.applicationUninstall
const zhCN = JSON.parse(fs.readFileSync(path.join(repoRoot, 'ui', 'src', 'locales', 'zh-CN.json'), 'utf8'))

const rowNames = (page) => page.locator('[data-uninstall="list"] > li strong').allTextContents()
/** A text with its {placeholders} filled. */
const fill = (text, values) => text.replace(/\{(\w+)\}/g, (_, key) => String(values[key]))
/** The form of a "singular | plural" text for `count` (a text without forms is its own). */
const plural = (text, count) => (count === 1 ? text.split(' | ')[0] : text.split(' | ').at(-1))
const HIVES = { HKCU: 'HKEY_CURRENT_USER', HKLM: 'HKEY_LOCAL_MACHINE' }
/** Whether the machine document holds the key `keyPath` below `hive` (nested or flat subkey names, case ignored). */
const hasKey = (sandbox, hive, keyPath) => {
  const document = JSON.parse(fs.readFileSync(path.join(sandbox.root, 'machine.json'), 'utf8'))
  const within = (node, parts) =>
    parts.length === 0 ||
    Object.entries(node?.subkeys ?? {}).some(([name, child]) => {
      const own = name.toLowerCase().split('\\')
      return own.every((part, index) => part === parts[index]) && within(child, parts.slice(own.length))
    })
  const root = document.registry?.[hive] ?? document.registry?.[HIVES[hive]]
  return root !== undefined && within(root, keyPath.toLowerCase().split('\\'))
}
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
    const chinese = await openUninstall(app, { beforeLoad: inLanguage('zh-CN', 'zh') })
    assert.equal(await chinese.locator('html').getAttribute('lang'), 'zh-CN')
    await chinese.locator('button[data-action="scan"]').click()
    await chinese.locator('[data-uninstall="list"]').waitFor()
    assert.equal((await chinese.locator('[data-filter="running"]').textContent()).trim(), zhCN.applicationUninstall.filters.running)
    saveArtifact('uninstall-list-zh-CN.png', await chinese.screenshot())
  })

  for (const [language, strings] of [
    ['en-US', enUS],
    ['ja-JP', jaJP],
  ]) {
    test(`uninstalls the closed running application and a registered one, in ${language}`, { timeout: 90_000 }, async () => {
      const local = strings.applicationUninstall
      const sandbox = seededMachine({ windowed: true })
      suite.cleanups.push(async () => sandbox.remove())
      // The registered uninstaller takes a moment, so the overlay shows the batch under way.
      installUninstallers(sandbox, { delayMs: 1500 })
      const tool = await startMachineTool(sandbox)
      suite.cleanups.push(async () => tool.kill('SIGKILL'))
      const app = await startApp(sandbox)
      suite.cleanups.push(async () => {
        await app.stop()
      })
      const shot = (name, png) => saveArtifact(`uninstall-run-${name}-${language}.png`, png)

      const page = await openUninstall(app, language === 'en-US' ? {} : { beforeLoad: inLanguage(language) })
      assert.equal(await page.locator('html').getAttribute('lang'), language)
      await page.locator('button[data-action="scan"]').click()
      await page.locator('[data-uninstall="list"]').waitFor()
      assert.deepEqual(await rowNames(page), ['MachineTool', 'Registered Tool', 'User Tool'])
      assert.equal(
        (await page.locator('[data-uninstall="counts"]').textContent()).trim(),
        fill(local.counts, { ready: 2, running: 1, unavailable: 0 }),
      )
      // The shell draws MachineTool's icon from its program.
      await row(page, 'MachineTool').locator('img[data-uninstall="icon"]').waitFor()
      await row(page, 'MachineTool').locator('input[data-action="select"]').check()
      await row(page, 'Registered Tool').locator('input[data-action="select"]').check()
      shot('list', await page.screenshot())

      // MachineTool runs: the close dialog comes first; it ignores the graceful close and is forced.
      await page.locator('button[data-action="uninstall"]').click()
      const dialog = page.locator('[role="dialog"]')
      await dialog.locator('[data-close="applications"]').waitFor()
      await dialog.locator('[data-close="applications"] input[type="checkbox"]').check()
      shot('close-dialog', await page.screenshot())
      await dialog.locator('button[data-action="continue"]').click()
      await dialog.locator('button[data-action="force"]').click()
      await until(() => tool.exitCode !== null || tool.signalCode !== null, 'MachineTool.exe to be forced closed')

      // The preview of both, nothing failed: execution is offered.
      await page.locator('[data-uninstall="plan"]').waitFor()
      assert.equal(await page.locator('[data-uninstall="plan"] > li').count(), 2)
      const items = fill(plural(local.plan.items, 2), { count: 2, size: formatBytes(13 * 1024) })
      assert.equal((await page.locator('[data-uninstall="plan-summary"]').textContent()).trim(), fill(plural(local.plan.summary, 2), { count: 2, items }))
      shot('plan-preview', await page.screenshot())

      assert.ok(hasKey(sandbox, 'HKCU', `${UNINSTALL}\\Registered`) && hasKey(sandbox, 'HKLM', `${UNINSTALL}\\${MACHINE_PRODUCT}`))

      // Every stage and row status the overlay shows is recorded as it appears.
      await page.evaluate(() => {
        const seen = (window.__uninstallSeen = new Set())
        const record = () =>
          document.querySelectorAll('[data-uninstall="execution"], [data-uninstall="execution"] li').forEach((element) => {
            seen.add(element.dataset.stage ? `stage:${element.dataset.stage}` : `row:${element.dataset.status}`)
          })
        new MutationObserver(record).observe(document.body, { subtree: true, childList: true, attributes: true })
      })
      await page.locator('button[data-action="execute"]').click()
      const overlay = page.locator('[data-uninstall="execution"]')
      await overlay.locator('li[data-status="active"]').waitFor()
      shot('execution', await page.screenshot())
      await page.locator('[role="dialog"] button[data-action="done"]').waitFor()
      assert.equal(await overlay.getAttribute('data-stage'), 'finalizing')
      // The final overlay says the uninstall finished and that the released size is the applications' estimate.
      assert.equal((await page.locator('[role="dialog"] .qf-dialog__title').textContent()).trim(), local.progress.finishedTitle)
      assert.ok((await overlay.textContent()).includes(fill(local.toast.estimate, { size: formatBytes(13 * 1024) })))
      assert.deepEqual(await overlay.locator('li').evaluateAll((rows) => rows.map((each) => each.dataset.status)), ['completed', 'completed'])
      const seen = await page.evaluate(() => [...window.__uninstallSeen])
      assert.ok(seen.includes('stage:uninstalling'), `the overlay showed the batch under way: ${seen}`)
      const toast = local.toast.successTitle
      await until(async () => (await page.locator('.qf-toaster').allTextContents()).join(' ').includes(toast), 'the success toast')
      shot('result', await page.screenshot())

      // Both leave the list; User Tool stays and is counted again.
      await page.locator('[role="dialog"] button[data-action="done"]').click()
      assert.deepEqual(await rowNames(page), ['User Tool'])
      assert.equal(
        (await page.locator('[data-uninstall="counts"]').textContent()).trim(),
        fill(local.counts, { ready: 1, running: 0, unavailable: 0 }),
      )
      // The uninstallers removed their keys and product; nothing else changed.
      assert.ok(!hasKey(sandbox, 'HKCU', `${UNINSTALL}\\Registered`))
      assert.ok(!hasKey(sandbox, 'HKLM', `${UNINSTALL}\\${MACHINE_PRODUCT}`))
      assert.ok(hasKey(sandbox, 'HKCU', `${UNINSTALL}\\${USER_PRODUCT}`))
      const { installer } = JSON.parse(fs.readFileSync(path.join(sandbox.root, 'machine.json'), 'utf8'))
      assert.deepEqual(installer.products.map((product) => product.productCode), [USER_PRODUCT])

      // The history page shows the one record.
      await navigateTo(page, 'history')
      const record = page.locator('tr.qf-history__row[data-category="applicationUninstall"]')
      await record.waitFor()
      assert.equal(await record.count(), 1)
      assert.equal(await record.locator('[data-outcome]').getAttribute('data-outcome'), 'completed')
      assert.equal((await record.locator('[data-column="items"]').textContent()).trim(), '2')
      shot('history', await page.screenshot())
    })
  }

  test('a machine without applications says so, offers no select-all, and the search placeholder fits at 1280 px', { timeout: 90_000 }, async () => {
    const { app } = await suite.application()
    for (const [language, table] of [['en-US', enUS], ['ja-JP', jaJP]]) {
      const page = await openUninstall(app, { beforeLoad: inLanguage(language) })
      await page.locator('button[data-action="scan"]').click()
      const none = page.locator('[data-uninstall="none-installed"]')
      await none.waitFor()
      assert.equal((await none.textContent()).trim(), table.applicationUninstall.noneInstalled)
      assert.equal(await page.locator('[data-uninstall="no-match"]').count(), 0)
      assert.equal(await page.locator('button[data-action="select-all"]').isDisabled(), true)
      // The placeholder's text, in the input's own font, fits inside its content box.
      const fit = await page.locator('[data-uninstall="search"]').evaluate((input) => {
        const style = getComputedStyle(input)
        const context = document.createElement('canvas').getContext('2d')
        context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`
        const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)
        return { text: context.measureText(input.placeholder).width, room }
      })
      assert.ok(fit.text <= fit.room, `${language}: placeholder ${fit.text} px in ${fit.room} px`)
    }
  })
})
