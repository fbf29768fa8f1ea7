// The uninstall screen in headless Chromium against the real executable in loopback mode, on a
// sandbox machine with three registered applications: a running machine-wide product whose program
// ignores a close request, a per-user Windows Installer product and a per-user registered
// uninstaller. The catalogue is scanned on request, filtered and searched; select-all takes all
// three; the running one goes through the close dialog (graceful, then forced); the batch is
// prepared and its preview shown. Screenshots in light, dark and Simplified Chinese.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { browserSuite, buildDir, createSandbox, editDocument, enUS, navigateTo, repoRoot, saveArtifact, startApp, until } from './harness.mjs'

const linger = path.join(buildDir, 'tests', 'qf_cmd_linger')
const UNINSTALL = 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall'
const MACHINE_PRODUCT = '{11111111-2222-3333-4444-555555555555}'
const USER_PRODUCT = '{66666666-7777-8888-9999-AAAAAAAAAAAA}'
const SID = 'S-1-5-21-1000'
const texts = enUS.applicationUninstall
const zhCN = JSON.parse(fs.readFileSync(path.join(repoRoot, 'ui', 'src', 'locales', 'zh-CN.json'), 'utf8'))

function seededMachine() {
  const sandbox = createSandbox()
  const drive = path.join(sandbox.root, 'drives', 'C')
  fs.mkdirSync(path.join(drive, 'Apps', 'MachineTool'), { recursive: true })
  const uninstaller = path.join(drive, 'Apps', 'Registered', 'uninst.exe')
  fs.mkdirSync(path.dirname(uninstaller), { recursive: true })
  fs.copyFileSync(linger, uninstaller)
  fs.chmodSync(uninstaller, 0o755)
  editDocument(sandbox, (document) => {
    document.processes = { windowedExecutables: ['MachineTool.exe'] }
    document.installer = {
      currentUserSid: SID,
      products: [
        { productCode: MACHINE_PRODUCT, context: 'machine', state: 5 },
        { productCode: USER_PRODUCT, context: 'userUnmanaged', userSid: SID, state: 5 },
      ],
    }
    document.registry = {
      HKLM: {
        subkeys: {
          [`${UNINSTALL}\\${MACHINE_PRODUCT}`]: {
            values: { DisplayName: 'MachineTool', Publisher: 'Machine Works', WindowsInstaller: 1, EstimatedSize: 10, DisplayIcon: 'C:\\Apps\\MachineTool\\MachineTool.exe' },
          },
        },
      },
      HKCU: {
        subkeys: {
          [`${UNINSTALL}\\${USER_PRODUCT}`]: { values: { DisplayName: 'User Tool', WindowsInstaller: 1, EstimatedSize: 2 } },
          [`${UNINSTALL}\\Registered`]: {
            values: { DisplayName: 'Registered Tool', EstimatedSize: 3, UninstallString: '"C:\\Apps\\Registered\\uninst.exe" /S' },
          },
        },
      },
    }
  })
  return sandbox
}

/** MachineTool.exe running, ignoring a close request: only a forced close ends it. */
async function startMachineTool(sandbox) {
  const program = path.join(sandbox.root, 'drives', 'C', 'Apps', 'MachineTool', 'MachineTool.exe')
  fs.copyFileSync(linger, program)
  fs.chmodSync(program, 0o755)
  const marker = path.join(sandbox.root, 'machine-tool.pid')
  const child = spawn(program, ['close', 'ignore', '60', marker], { stdio: 'ignore' })
  await until(() => fs.existsSync(marker), 'MachineTool.exe to start')
  return child
}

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
    const sandbox = seededMachine()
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
    assert.equal(await page.locator('[data-uninstall="counts"]').textContent().then((text) => text.trim()), '2 ready · 1 unavailable')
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
