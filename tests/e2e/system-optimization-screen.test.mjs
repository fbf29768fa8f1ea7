// The system optimisation screen in headless Chromium against the real executable in loopback mode,
// on a sandbox machine whose user is an administrator accepting the elevation prompt (the program
// lies on its C: drive) and whose settings are in mixed states: some optimised, some not, one stored
// with the wrong type. The screen scans on opening, the smart mode is applied through the plan
// confirmation (user settings and a machine policy change), then the previous values are restored.
// Screenshots in light, dark and Chinese; of a high-risk setting and of the history's settings
// records in English and Japanese. Where no elevation prompt can appear, the summary counts every
// setting once under the state its row shows, and the modes move by arrow keys (screenshots in
// English and Japanese).
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import {
  browserSuite,
  createSandbox,
  enUS,
  inLanguage,
  installProgram,
  jaJP,
  navigateTo,
  registryDword,
  repoRoot,
  saveArtifact,
  startApp,
  until,
} from './harness.mjs'

const zhCN = JSON.parse(fs.readFileSync(path.join(repoRoot, 'ui', 'src', 'locales', 'zh-CN.json'), 'utf8'))
const texts = enUS.systemOptimization
const itemName = (table, id) => table.systemOptimization.items[id.replaceAll('.', '_')].name

const ADVANCED = 'Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced'
const DSH = 'SOFTWARE\\Policies\\Microsoft\\Dsh'
// Two settings of the smart set that are not optimised yet: one of the user, one machine policy.
const LAUNCH = 'windows.explorer.launch-this-pc'
const WIDGETS = 'windows.taskbar.hide-widgets'
const DEFENDER = 'windows.security.disable-defender'

/** With `prompt` "unavailable" the user is no administrator and no elevation prompt can appear. */
function screenSandbox({ prompt = 'accept' } = {}) {
  const sandbox = createSandbox()
  const documentPath = path.join(sandbox.root, 'machine.json')
  const document = JSON.parse(fs.readFileSync(documentPath, 'utf8'))
  document.elevation = { administrator: prompt !== 'unavailable', elevated: false, prompt }
  document.registry = {
    HKCU: {
      subkeys: {
        // File extensions shown (optimised), This PC not the start folder, hidden files of the wrong type.
        [ADVANCED]: { values: { HideFileExt: 0, LaunchTo: 2, Hidden: 'wrong type' } },
      },
    },
    HKLM: {
      subkeys: {
        'SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion': { values: { CurrentBuildNumber: '22631' } },
        [DSH]: { values: { AllowNewsAndInterests: 1 } },
      },
    },
  }
  fs.writeFileSync(documentPath, JSON.stringify(document, null, 2))
  const program = installProgram(path.join(sandbox.root, 'drives', 'C'))
  return { sandbox, program, machine: () => JSON.parse(fs.readFileSync(documentPath, 'utf8')) }
}

const stored = (document) => [
  registryDword(document, 'HKEY_CURRENT_USER', ADVANCED, 'LaunchTo'),
  registryDword(document, 'HKEY_LOCAL_MACHINE', DSH, 'AllowNewsAndInterests'),
]

describe('the system optimisation screen', () => {
  const suite = browserSuite()

  async function openScreen(app, options) {
    const page = await suite.openPage(app, options)
    await navigateTo(page, 'system-optimization')
    await page.locator('[data-optimization="summary"]').waitFor()
    return page
  }
  const row = (page, id) => page.locator(`.qf-optimization__item[data-setting-id="${id}"]`)

  async function confirmPlan(page) {
    const dialog = page.locator('[role="dialog"]')
    await dialog.waitFor()
    await dialog.locator('[data-action="confirm"]').click()
    await page.locator('.qf-toast[data-toast-id="system-settings-result"]').waitFor({ timeout: 30_000 })
    const toast = page.locator('.qf-toast[data-toast-id="system-settings-result"]')
    const kind = await toast.getAttribute('data-kind')
    const text = (await toast.textContent()).trim()
    await toast.locator('.qf-toast__close').click()
    await toast.waitFor({ state: 'detached' })
    return { kind, text }
  }

  test('scans on opening, applies the smart mode and restores the previous values', { timeout: 120_000 }, async () => {
    const { sandbox, program, machine } = screenSandbox()
    suite.cleanups.push(async () => sandbox.remove())
    const app = await startApp(sandbox, {}, { program })
    suite.cleanups.push(async () => app.stop())

    const page = await openScreen(app)
    assert.equal(await page.locator('.qf-optimization__item').count(), 151)
    const expected = {
      'windows.explorer.show-file-extensions': 'optimized',
      [LAUNCH]: 'recommended',
      'windows.explorer.show-hidden-files': 'unavailable',
      [WIDGETS]: 'recommended',
    }
    for (const [id, status] of Object.entries(expected)) {
      assert.equal(await row(page, id).getAttribute('data-status'), status, id)
    }
    assert.equal((await row(page, LAUNCH).locator('strong').textContent()).trim(), itemName(enUS, LAUNCH))
    assert.equal(await row(page, 'windows.explorer.show-hidden-files').locator('input').isDisabled(), true)
    assert.equal(await row(page, 'windows.security.disable-defender').locator('[data-badge="high"]').count(), 1)
    assert.equal(await page.locator('[data-action="restore"]').count(), 0)
    // Performance and privacy have extra sets on Windows: every mode is offered.
    assert.deepEqual(
      await page.locator('[role="radiogroup"] [data-mode]').evaluateAll((modes) => modes.map((mode) => mode.dataset.mode)),
      ['unchanged', 'smart', 'performance', 'privacy'],
    )
    // Unchanged: nothing to apply, so Apply is off and says why.
    assert.equal(await page.locator('[data-action="apply"]').isDisabled(), true)
    assert.equal((await page.locator('[data-optimization="apply-reason"]').textContent()).trim(), enUS.systemOptimization.nothingToApply)

    await page.locator('[data-mode="smart"]').click()
    assert.equal(await row(page, LAUNCH).getAttribute('data-changing'), 'true')
    assert.equal(await row(page, WIDGETS).locator('input').isChecked(), true)
    assert.equal(await row(page, 'windows.security.disable-defender').locator('input').isChecked(), false)
    saveArtifact('system-optimization.png', await page.screenshot())

    const before = stored(machine())
    assert.deepEqual(before, [2, 1])
    await page.locator('[data-action="apply"]').click()
    const applied = await confirmPlan(page)
    assert.equal(applied.kind, 'success', applied.text)
    assert.deepEqual(stored(machine()), [1, 0])
    assert.equal(await row(page, LAUNCH).getAttribute('data-status'), 'optimized')
    assert.equal(await row(page, WIDGETS).getAttribute('data-status'), 'optimized')
    assert.equal(await row(page, LAUNCH).getAttribute('data-changing'), 'false')

    // Restore previous puts back the recorded values; the screen turns to manual.
    await page.locator('[data-action="restore"]').click()
    const restored = await confirmPlan(page)
    assert.equal(restored.kind, 'success', restored.text)
    assert.deepEqual(stored(machine()), before)
    assert.equal(await row(page, LAUNCH).getAttribute('data-status'), 'recommended')
    assert.equal(await page.locator('[data-mode="manual"]').getAttribute('aria-checked'), 'true')
    assert.equal(await row(page, LAUNCH).locator('input').isChecked(), false)
    assert.equal(await page.locator('[data-action="restore"]').count(), 0)

    // A toggle in a fresh page turns the mode to manual with the draft notice.
    const dark = await openScreen(app, { beforeLoad: (next) => next.emulateMedia({ colorScheme: 'dark' }) })
    assert.equal(await dark.locator('html').getAttribute('data-theme'), 'dark')
    await row(dark, LAUNCH).locator('input').check()
    await dark.locator('[data-notice="draft"]').waitFor()
    assert.equal((await dark.locator('[data-notice="draft"]').textContent()).includes(texts.notices.draft), true)
    await dark.locator('[data-notice="draft"]').scrollIntoViewIfNeeded()
    saveArtifact('system-optimization-dark.png', await dark.screenshot())

    const chinese = await openScreen(app, { beforeLoad: inLanguage('zh-CN', 'zh') })
    assert.equal(await chinese.locator('html').getAttribute('lang'), 'zh-CN')
    assert.equal((await row(chinese, LAUNCH).locator('strong').textContent()).trim(), itemName(zhCN, LAUNCH))
    await chinese.locator('[data-mode="smart"]').click()
    saveArtifact('system-optimization-zh-CN.png', await chinese.screenshot())
  })

  test('a high-risk setting is never shown as advice, and the history names each setting and kind of change', { timeout: 150_000 }, async () => {
    const { sandbox, program } = screenSandbox()
    suite.cleanups.push(async () => sandbox.remove())
    const app = await startApp(sandbox, {}, { program })
    suite.cleanups.push(async () => app.stop())

    const page = await openScreen(app)
    const status = (target, id) => row(target, id).locator('.qf-optimization__status')
    // Not optimised yet: an ordinary setting is recommended, the high-risk one only "not changed",
    // in the muted colour of a neutral state, not the recommended one's.
    assert.equal(await row(page, DEFENDER).getAttribute('data-status'), 'recommended')
    assert.equal(await status(page, DEFENDER).getAttribute('data-state'), 'notChanged')
    assert.equal((await status(page, DEFENDER).textContent()).trim(), texts.statuses.notChanged)
    assert.equal((await status(page, LAUNCH).textContent()).trim(), texts.statuses.recommended)
    const colour = (target, id) => status(target, id).evaluate((element) => getComputedStyle(element).color)
    const muted = await page.locator('.qf-optimization__mode-description').evaluate((element) => getComputedStyle(element).color)
    assert.equal(await colour(page, DEFENDER), muted)
    assert.notEqual(await colour(page, LAUNCH), muted)
    await row(page, DEFENDER).scrollIntoViewIfNeeded()
    saveArtifact('system-optimization-high-risk-en-US.png', await page.screenshot())

    // Apply the smart mode, then restore: two settings records of different kinds.
    await page.locator('[data-optimization="summary"]').scrollIntoViewIfNeeded()
    await page.locator('[data-mode="smart"]').click()
    await page.locator('[data-action="apply"]').click()
    assert.equal((await confirmPlan(page)).kind, 'success')
    await page.locator('[data-action="restore"]').click()
    assert.equal((await confirmPlan(page)).kind, 'success')

    async function historyRecords(target, table) {
      await navigateTo(target, 'history')
      const records = target.locator('.qf-history__row[data-category="systemOptimization"]')
      await records.nth(1).waitFor()
      assert.equal(await records.count(), 2)
      const applied = records.filter({ has: target.locator('[data-change="settingsOptimized"]') })
      const restored = records.filter({ has: target.locator('[data-change="settingsRestored"]') })
      assert.equal((await applied.locator('[data-column="change"]').textContent()).trim(), table.history.changes.settingsOptimized)
      assert.equal((await restored.locator('[data-column="change"]').textContent()).trim(), table.history.changes.settingsRestored)
      // Settings changes free no space: no "0 B actual".
      for (const record of [applied, restored]) {
        assert.equal((await record.locator('[data-column="size"]').textContent()).trim(), '—')
      }
      await restored.locator('button').click()
      const dialog = target.locator('[role="dialog"]')
      await dialog.waitFor()
      const item = dialog.locator(`li[data-setting-id="${LAUNCH}"]`)
      const text = (await item.textContent()).replace(/\s+/g, ' ')
      assert.ok(text.includes(itemName(table, LAUNCH)), text)
      assert.ok(text.includes(table.history.settingDirections.restore), text)
      assert.ok(!(await dialog.textContent()).includes('windows.'), 'no raw setting ids')
      return dialog
    }

    const dialog = await historyRecords(page, enUS)
    saveArtifact('history-settings-record-en-US.png', await page.screenshot())
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })

    const japanese = await openScreen(app, { beforeLoad: inLanguage('ja-JP', 'ja') })
    assert.equal(await japanese.locator('html').getAttribute('lang'), 'ja-JP')
    assert.equal((await status(japanese, DEFENDER).textContent()).trim(), jaJP.systemOptimization.statuses.notChanged)
    await row(japanese, DEFENDER).scrollIntoViewIfNeeded()
    saveArtifact('system-optimization-high-risk-ja-JP.png', await japanese.screenshot())
    await historyRecords(japanese, jaJP)
    saveArtifact('history-settings-record-ja-JP.png', await japanese.screenshot())
  })

  test('without an elevation prompt the summary counts every setting once, as its row shows it, and the modes move by arrow keys', { timeout: 120_000 }, async () => {
    const { sandbox, program } = screenSandbox({ prompt: 'unavailable' })
    suite.cleanups.push(async () => sandbox.remove())
    const app = await startApp(sandbox, {}, { program })
    suite.cleanups.push(async () => app.stop())

    async function checkSummary(page, table) {
      const states = await page.locator('.qf-optimization__item').evaluateAll((rows) =>
        rows.map((entry) => ({ blocked: entry.dataset.blocked, state: entry.querySelector('.qf-optimization__status').dataset.state })),
      )
      assert.equal(states.length, 151)
      const counts = { optimized: 0, recommended: 0, notChanged: 0, unavailable: 0 }
      for (const { state } of states) counts[state] += 1
      assert.equal(Object.values(counts).reduce((sum, value) => sum + value, 0), 151)
      assert.ok(counts.optimized > 0 && counts.unavailable > 0 && counts.recommended > 0, JSON.stringify(counts))
      // A setting that cannot be applied here is never recommended.
      const blocked = states.filter((entry) => entry.blocked === 'true')
      assert.ok(blocked.length > 0)
      assert.ok(blocked.every((entry) => entry.state !== 'recommended'), JSON.stringify(blocked))
      const locale = table === jaJP ? 'ja-JP' : 'en-US'
      const number = (value) => new Intl.NumberFormat(locale).format(value)
      const expected = table.systemOptimization.summary
        .replace('{count}', number(151))
        .replace('{optimized}', number(counts.optimized))
        .replace('{recommended}', number(counts.recommended))
        .replace('{notChanged}', number(counts.notChanged))
        .replace('{unavailable}', number(counts.unavailable))
      assert.equal((await page.locator('[data-optimization="summary"]').textContent()).trim(), expected)
      return counts
    }

    const page = await openScreen(app)
    await page.locator('[data-notice="elevation-unavailable"]').waitFor()
    const counts = await checkSummary(page, enUS)
    // The high-risk setting needs administrator rights too: it reads unavailable here, never advice.
    assert.equal(await row(page, DEFENDER).getAttribute('data-blocked'), 'true')
    assert.equal((await row(page, DEFENDER).locator('.qf-optimization__status').textContent()).trim(), texts.statuses.unavailable)
    saveArtifact('system-optimization-no-elevation-summary-en-US.png', await page.screenshot())

    // One stop in the tab order, on the chosen mode; the arrow keys choose the next and the previous.
    const mode = (name) => page.locator(`[role="radio"][data-mode="${name}"]`)
    const tabStops = () => page.locator('[role="radiogroup"] [role="radio"]').evaluateAll((radios) => radios.map((radio) => radio.tabIndex))
    assert.deepEqual(await tabStops(), [0, -1, -1, -1])
    await mode('unchanged').focus()
    for (const [key, expected] of [['ArrowRight', 'smart'], ['ArrowDown', 'performance'], ['ArrowLeft', 'smart'], ['End', 'privacy'], ['ArrowRight', 'unchanged'], ['ArrowUp', 'privacy'], ['Home', 'unchanged']]) {
      await page.keyboard.press(key)
      await until(async () => (await mode(expected).getAttribute('aria-checked')) === 'true', `${key} to ${expected}`)
      assert.equal(await mode(expected).evaluate((element) => element === document.activeElement), true, `${key} focuses ${expected}`)
    }
    await page.keyboard.press('ArrowRight')
    await until(async () => (await mode('smart').getAttribute('aria-checked')) === 'true', 'smart again')
    assert.deepEqual(await tabStops(), [-1, 0, -1, -1])
    // The summary does not depend on the choice: it tells what each setting is now.
    await checkSummary(page, enUS)

    const japanese = await openScreen(app, { beforeLoad: inLanguage('ja-JP', 'ja') })
    assert.equal(await japanese.locator('html').getAttribute('lang'), 'ja-JP')
    assert.deepEqual(await checkSummary(japanese, jaJP), counts)
    saveArtifact('system-optimization-no-elevation-summary-ja-JP.png', await japanese.screenshot())
  })
})

