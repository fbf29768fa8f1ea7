// The maintenance and optimisation screens on the default machine a new user gets (no machine
// document, a fresh HOME, C: is "/"): there is no Windows directory, so every maintenance task is
// listed as not available with its reason, and no elevation prompt can appear, so the settings that
// need administrator rights are marked and left out of every change. Screenshots in English and
// Japanese. A second start of the application hands over to the first and prints its address.
//
// C: is the host's real "/" here: the settings the test applies live in the default machine's
// registry, which is held in memory.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { once } from 'node:events'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import {
  defaultMachineEnv,
  enUS,
  executable,
  freshHostRoot,
  inLanguage,
  jaJP,
  launchBrowser,
  navigateTo,
  saveArtifact,
  startApp,
} from './harness.mjs'

const japanese = inLanguage('ja-JP', 'ja')

describe('the default machine of a new user', () => {
  let browser, root, app, env
  const problems = []

  before(async () => {
    root = freshHostRoot('quillfern-default-screens-')
    if (!root) return
    const home = path.join(root, 'home')
    fs.mkdirSync(home, { recursive: true })
    env = defaultMachineEnv(home)
    app = await startApp({ root, env })
    browser = await launchBrowser()
  })
  after(async () => {
    await app?.stop()
    await browser?.close()
    if (root) fs.rmSync(root, { recursive: true, force: true })
  })

  /** A page on the screen `target`; page errors, console errors and failed commands are collected as problems. */
  async function openScreen(target, ready, { beforeLoad } = {}) {
    const page = await browser.context.newPage()
    await page.setViewportSize({ width: 1280, height: 800 })
    page.on('pageerror', (error) => problems.push(`${target}: ${error.message}`))
    page.on('console', (message) => {
      if (message.type() === 'error' && !message.text().startsWith('Failed to load resource'))
        problems.push(`${target}: ${message.text()}`)
    })
    // Commands only: the shell's facilities (OS version, update check) answer on their own terms here.
    page.on('response', async (response) => {
      if (response.status() >= 400 && new URL(response.url()).pathname.startsWith('/ipc/')) problems.push(`${target}: ${response.status()} ${response.url()} ${await response.text().catch(() => '')}`)
    })
    if (beforeLoad) await beforeLoad(page)
    await page.goto(app.url)
    await page.locator('#app .qf-app-shell').waitFor()
    await navigateTo(page, target)
    await page.locator(ready).waitFor({ timeout: 60_000 })
    return page
  }

  test('maintenance lists every task as not available with its reason, without an error', { timeout: 120_000 }, async (t) => {
    if (!root) return t.skip('no temporary folder on the root file system')
    const texts = enUS.systemMaintenance
    const page = await openScreen('system-maintenance', '[data-maintenance="summary"]')
    const rows = page.locator('.qf-maintenance__task')
    assert.equal(await rows.count(), 11)
    assert.equal(
      (await page.locator('[data-maintenance="summary"]').textContent()).trim(),
      texts.summary.replace('{count}', '11').replace('{recommended}', '0').replace('{unavailable}', '11'),
    )
    for (let index = 0; index < 11; index++) {
      const entry = rows.nth(index)
      assert.equal(await entry.getAttribute('data-availability'), 'unavailable')
      assert.equal((await entry.locator('[data-maintenance="diagnostic"]').textContent()).trim(), texts.diagnostics.toolUnavailable)
      assert.equal(await entry.locator('[data-action="run"]').count(), 0)
    }
    assert.equal(await page.locator('.qf-toast[data-kind="error"]').count(), 0)
    assert.equal(await page.getByText(texts.scanFailed).count(), 0)
    saveArtifact('default-machine-maintenance.png', await page.screenshot())

    // Checking again succeeds again.
    await page.locator('[data-action="scan"]').click()
    await page.locator('[data-maintenance="summary"]').waitFor()
    assert.equal(await page.locator('.qf-toast[data-kind="error"]').count(), 0)
    await page.close()

    const ja = await openScreen('system-maintenance', '[data-maintenance="summary"]', { beforeLoad: japanese })
    assert.equal(await ja.locator('html').getAttribute('lang'), 'ja-JP')
    assert.equal(
      (await ja.locator('[data-maintenance="diagnostic"]').first().textContent()).trim(),
      jaJP.systemMaintenance.diagnostics.toolUnavailable,
    )
    saveArtifact('default-machine-maintenance-ja-JP.png', await ja.screenshot())
    await ja.close()
    assert.deepEqual(problems, [])
  })

  test('optimisation leaves the settings that need administrator rights out and marks any failure', { timeout: 180_000 }, async (t) => {
    if (!root) return t.skip('no temporary folder on the root file system')
    const texts = enUS.systemOptimization
    const page = await openScreen('system-optimization', '[data-optimization="summary"]')
    const row = (id) => page.locator(`.qf-optimization__item[data-setting-id="${id}"]`)
    await page.locator('[data-notice="elevation-unavailable"]').waitFor()
    assert.equal((await page.locator('[data-notice="elevation-unavailable"]').textContent()).includes(texts.elevationUnavailable), true)

    const blocked = await page.locator('.qf-optimization__item[data-blocked="true"]').evaluateAll((rows) => rows.map((r) => r.dataset.settingId))
    assert.ok(blocked.length > 0, 'settings that need administrator rights are marked')
    for (const id of blocked) {
      assert.equal((await row(id).locator('[data-badge="elevation-unavailable"]').textContent()).trim(), texts.badges.elevationUnavailable)
      assert.equal(await row(id).locator('input').isDisabled(), true, id)
    }
    assert.equal(await page.locator('[data-badge="elevation"]').count(), 0)

    await page.locator('[data-mode="smart"]').click()
    for (const id of blocked) assert.equal(await row(id).getAttribute('data-changing'), 'false', id)
    await page.locator('[data-action="apply"]').click()
    await page.locator('[role="dialog"]').waitFor()
    const planText = await page.locator('[role="dialog"]').textContent()
    assert.equal(planText.includes(texts.plan.elevation), false, planText)
    await page.locator('[role="dialog"] [data-action="confirm"]').click()
    const toast = page.locator('.qf-toast[data-toast-id="system-settings-result"]')
    await toast.waitFor({ timeout: 60_000 })
    const kind = await toast.getAttribute('data-kind')
    const toastText = (await toast.textContent()).trim()

    // Every failed row says why; no setting that needs administrator rights was tried.
    const failed = await page.locator('.qf-optimization__item[data-failed="true"]').evaluateAll((rows) => rows.map((r) => r.dataset.settingId))
    const reasons = new Set([...Object.values(texts.failureReasons), texts.failed])
    for (const id of failed) {
      const text = (await row(id).locator('[data-optimization="failure"]').textContent()).trim()
      assert.ok(reasons.has(text), `${id}: ${text}`)
      assert.ok(!blocked.includes(id), `${id} needs administrator rights and was tried`)
    }
    assert.equal(kind === 'success', failed.length === 0, `${kind}: ${toastText}; failed ${failed.join(', ')}`)
    if (failed.length > 0) await row(failed[0]).scrollIntoViewIfNeeded()
    saveArtifact('default-machine-optimization.png', await page.screenshot())
    await row(blocked[0]).scrollIntoViewIfNeeded()
    saveArtifact('default-machine-optimization-elevation.png', await page.screenshot())
    await page.close()

    const ja = await openScreen('system-optimization', '[data-optimization="summary"]', { beforeLoad: japanese })
    assert.equal(await ja.locator('html').getAttribute('lang'), 'ja-JP')
    assert.equal(
      (await ja.locator('[data-notice="elevation-unavailable"]').textContent()).includes(jaJP.systemOptimization.elevationUnavailable),
      true,
    )
    await ja.locator(`.qf-optimization__item[data-setting-id="${blocked[0]}"]`).scrollIntoViewIfNeeded()
    saveArtifact('default-machine-optimization-ja-JP.png', await ja.screenshot())
    await ja.close()
    assert.deepEqual(problems, [])
  })

  test('a second start says that the application runs and prints its address, which answers', { timeout: 90_000 }, async (t) => {
    if (!root) return t.skip('no temporary folder on the root file system')
    const second = spawn(executable, [], { env, cwd: root, stdio: ['ignore', 'pipe', 'pipe'] })
    let stdout = ''
    let stderr = ''
    second.stdout.setEncoding('utf8').on('data', (chunk) => (stdout += chunk))
    second.stderr.setEncoding('utf8').on('data', (chunk) => (stderr += chunk))
    const [code] = await once(second, 'exit')
    assert.equal(code, 0, stderr)
    assert.match(stdout, /^Quillfern is already running\b/)
    const printed = /^QUILLFERN_URL=(\S+)$/m.exec(stdout)
    assert.ok(printed, stdout)
    assert.equal(printed[1], app.url)
    await app.waitForOutput('secondary_instance_requested')

    // The printed address answers: the page in the browser, and a command with its token.
    const url = new URL(printed[1])
    const token = new URLSearchParams(url.hash.slice(1)).get('token')
    const answer = await fetch(`${url.origin}/ipc/list_history`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'x-quillfern-token': token },
      body: '{}',
    })
    assert.equal(answer.status, 200, await answer.text())
    const page = await browser.context.newPage()
    await page.goto(printed[1])
    await page.locator('#app .qf-app-shell').waitFor()
    await page.close()
  })
})
