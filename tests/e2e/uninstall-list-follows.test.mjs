// What is ticked on the uninstall screen is what runs, and the list follows what a run did, in
// headless Chromium against the real executable in loopback mode, in English and Japanese. With 130
// applications, Select all takes 128 and says why; the others' boxes are disabled with the reason,
// and one ticked anyway never shows ticked. The plan lists the applications in the list's order.
// An application registered in both registry views whose uninstaller removes one view is rightly
// "Failed", and the list reads the machine again at once: it shows the registration left, and a
// retry prepares without "changed after the review". After a cancel, an uninstaller that goes on and
// removes its application takes it off the list once it ends, without Scan again.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import {
  browserSuite,
  createSandbox,
  editDocument,
  enUS,
  formatBytes,
  inLanguage,
  jaJP,
  navigateTo,
  readDocument,
  registryKey,
  saveArtifact,
  startApp,
  until,
} from './harness.mjs'
import { installStandIn, removableApplications, UNINSTALL } from './uninstall-sandbox.mjs'

const fill = (text, values) => text.replace(/\{(\w+)\}/g, (_, key) => String(values[key]))
const row = (page, name) => page.locator('[data-uninstall="list"] > li', { has: page.locator('strong', { hasText: name }) })
const SIZES = [
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
]
const capName = (index) => `Cap App ${String(index + 1).padStart(3, '0')}`
const BOTH = 'Zeta Both Views'
const BOTH_KEY = `SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZetaBoth`
const BOTH_KEY_32 = `SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZetaBoth`
// Long enough for the cancel to be asked for while the uninstaller still runs.
const CONTINUING_UNINSTALLER_MS = 5_000

/**
 * 130 per-user applications "Cap App 001" to "Cap App 130", and one machine-wide application
 * registered in both views whose uninstaller removes only the 64-bit registration (600 KB against
 * the 32-bit one's 500 KB); the session is elevated.
 */
function machine() {
  const sandbox = createSandbox()
  const drive = path.join(sandbox.root, 'drives', 'C')
  const user = {}
  for (let index = 0; index < 130; index += 1) {
    const folder = path.join(drive, 'Apps', `Cap${index}`)
    fs.mkdirSync(folder, { recursive: true })
    fs.writeFileSync(path.join(folder, 'uninst.exe'), 'x')
    user[`${UNINSTALL}\\Cap${index}`] = {
      values: { DisplayName: capName(index), EstimatedSize: 100 + index, UninstallString: `"C:\\Apps\\Cap${index}\\uninst.exe" /S` },
    }
  }
  installStandIn(sandbox, 'C:\\Apps\\Zeta\\zeta-uninst.exe')
  const registration = (size) => ({ values: { DisplayName: BOTH, EstimatedSize: size, UninstallString: '"C:\\Apps\\Zeta\\zeta-uninst.exe" /S' } })
  editDocument(sandbox, (document) => {
    // The session runs elevated, as an administrator's does: the uninstaller may change HKEY_LOCAL_MACHINE.
    document.elevation = { administrator: true, elevated: true }
    document.registry = { HKCU: { subkeys: user }, HKLM: { subkeys: { [BOTH_KEY]: registration(600), [BOTH_KEY_32]: registration(500) } } }
    document.packages = {
      commands: {
        'zeta-uninst.exe': [{ arguments: ['/S'], exitCode: 0, effects: { deleteRegistryKeys: [`HKEY_LOCAL_MACHINE\\${BOTH_KEY}`] } }],
      },
    }
  })
  return sandbox
}

describe('the uninstall list runs what is ticked and follows what a run did', () => {
  const suite = browserSuite()

  for (const [language, strings] of [
    ['en-US', enUS],
    ['ja-JP', jaJP],
  ]) {
    const texts = strings.applicationUninstall

    test(`130 applications: ticked past the limit is never shown ticked; the plan follows the list; a run that left a registration is shown as the machine now is (${language})`, { timeout: 180_000 }, async () => {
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
      const selected = page.locator('[data-uninstall="selected"]')
      const selectedCount = async () => (await selected.textContent()).trim()
      const full = fill(texts.selected.split(' | ').at(-1), { count: 128, size: '' }).split(' · ')[0]

      // Select all chooses 128 and says why the rest are left.
      await page.locator('button[data-action="select-all"]').click()
      assert.ok((await selectedCount()).startsWith(full), await selectedCount())
      assert.equal((await page.locator('[data-uninstall="batch-limit"]').textContent()).trim(), fill(texts.batchLimit, { count: 128 }))

      // Cap App 129 is held out: its box is disabled, says why, and a click leaves it unticked.
      const search = page.locator('[data-uninstall="search"]')
      await search.fill('Cap App 129')
      const held = row(page, 'Cap App 129')
      await held.waitFor()
      const box = held.locator('input[data-action="select"]')
      assert.equal(await box.isDisabled(), true)
      assert.equal(await box.getAttribute('title'), fill(texts.batchFull, { count: 128 }))
      await box.click({ force: true })
      assert.equal(await box.isChecked(), false)
      assert.equal(await held.getAttribute('data-selected'), 'false')
      assert.ok((await selectedCount()).startsWith(full), await selectedCount())
      // Its components too.
      await held.locator('.qf-uninstall__name').click()
      const component = page.locator('[data-uninstall="list"] > li.qf-uninstall__component input[type="checkbox"]').first()
      await component.waitFor()
      assert.equal(await component.isDisabled(), true)
      for (const viewport of SIZES) {
        await page.setViewportSize(viewport)
        await box.hover({ force: true })
        saveArtifact(`uninstall-batch-full-${language}-${viewport.width}.png`, await page.screenshot())
      }
      await page.setViewportSize(SIZES[0])
      // One selected application leaving makes room: the held one can be ticked then.
      await search.fill('Cap App 001')
      await row(page, 'Cap App 001').locator('input[data-action="select"]').click()
      await search.fill('Cap App 129')
      assert.equal(await box.isDisabled(), false)
      await box.click()
      assert.equal(await box.isChecked(), true)
      assert.ok((await selectedCount()).startsWith(full), await selectedCount())
      await search.fill('')

      // The plan lists the 128 in the list's order.
      await page.locator('button[data-action="uninstall"]').click()
      const plan = page.locator('[data-uninstall="plan"] > li strong')
      await page.locator('[data-uninstall="plan"]').waitFor({ timeout: 60_000 })
      const planned = await plan.allTextContents()
      const expected = Array.from({ length: 129 }, (_, index) => capName(index + 1)).filter((name) => name !== 'Cap App 130')
      assert.deepEqual(planned, expected)
      await page.locator('[role="dialog"] button[data-action="cancel"]').click()
      await page.locator('[data-uninstall="plan"]').waitFor({ state: 'detached' })

      // The application in both views: its uninstaller removes the 64-bit registration only.
      await page.locator('button[data-action="clear-selection"]').click()
      await search.fill(BOTH)
      const both = row(page, BOTH)
      await both.waitFor()
      const sizeBefore = (await both.locator('[data-column="size"]').textContent()).trim()
      await both.locator('input[data-action="select"]').click()
      const run = async () => {
        await page.locator('button[data-action="uninstall"]').click()
        await page.locator('button[data-action="execute"]').waitFor({ timeout: 60_000 })
        assert.equal(await page.locator('[data-uninstall="plan-failed"]').count(), 0)
        await page.locator('button[data-action="execute"]').click()
        const done = page.locator('[role="dialog"] button[data-action="done"]')
        await done.waitFor({ timeout: 90_000 })
        const outcome = page.locator('[data-uninstall="execution"] li')
        assert.equal(await outcome.getAttribute('data-status'), 'failed')
        const reason = (await outcome.locator('[data-uninstall="reason"]').textContent()).trim()
        assert.ok(!reason.includes(texts.reasons.componentChanged), reason)
        return { done, reason }
      }
      const first = await run()
      // The list reads the machine again while the result is open: the registration left shows.
      await until(
        async () => (await both.locator('[data-column="size"]').textContent()).trim() === formatBytes(500 * 1024),
        'the list read again after the run',
        60_000,
      )
      assert.notEqual(sizeBefore, formatBytes(500 * 1024))
      saveArtifact(`uninstall-both-views-failed-${language}.png`, await page.screenshot())
      await first.done.click()

      // A retry prepares against the list as it is: it runs, and fails only for the registration left
      // (its uninstaller now finds nothing of its own view to remove).
      editDocument(sandbox, (document) => {
        delete document.packages.commands['zeta-uninst.exe'][0].effects
      })
      assert.equal(await both.getAttribute('data-selected'), 'true')
      const second = await run()
      assert.equal(second.reason, first.reason)
      await second.done.click()
      const stored = readDocument(sandbox)
      assert.equal(registryKey(stored, 'HKEY_LOCAL_MACHINE', BOTH_KEY), undefined)
      assert.ok(registryKey(stored, 'HKEY_LOCAL_MACHINE', BOTH_KEY_32))
    })
  }

  test('after a cancel, an uninstaller that goes on takes its application off the list once it ends', { timeout: 90_000 }, async () => {
    const texts = enUS.applicationUninstall
    const sandbox = removableApplications(2, 'Stop App', { delayMs: CONTINUING_UNINSTALLER_MS })
    suite.cleanups.push(async () => sandbox.remove())
    const app = await startApp(sandbox)
    suite.cleanups.push(async () => {
      await app.stop()
    })
    const page = await suite.openPage(app)
    await navigateTo(page, 'application-uninstall')
    await page.locator('button[data-action="scan"]').click()
    await page.locator('[data-uninstall="list"]').waitFor()
    const counts = page.locator('[data-uninstall="counts"]')
    const countsOf = (ready) => fill(texts.counts, { ready, running: 0, unavailable: 0 })
    assert.equal((await counts.textContent()).trim(), countsOf(2))

    const going = row(page, 'Stop App 00')
    await going.locator('input[data-action="select"]').click()
    await page.locator('button[data-action="uninstall"]').click()
    await page.locator('button[data-action="execute"]').click({ timeout: 60_000 })
    await app.waitForOutput('application_uninstall_user_command_requested')
    await page.locator('button[data-action="cancel-execution"]').click()
    await page.locator('[role="dialog"] button[data-action="confirm"]').click()
    const done = page.locator('[role="dialog"] button[data-action="done"]')
    await done.waitFor({ timeout: 60_000 })
    assert.equal(await page.locator('[data-uninstall="execution"] li').getAttribute('data-status'), 'cancelled')
    await done.click()

    // The uninstaller ends and removes its application: the list shows the machine as it now is.
    await until(async () => (await going.count()) === 0, 'the application gone from the list', 30_000)
    assert.equal((await counts.textContent()).trim(), countsOf(1))
    assert.equal(await row(page, 'Stop App 01').count(), 1)
    saveArtifact('uninstall-settled-after-cancel-en-US.png', await page.screenshot())
  })
})
