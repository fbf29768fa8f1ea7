// The startup screen in headless Chromium against the real executable in loopback mode, on a sandbox
// machine with startup items of every source (run keys of the user and the machine, services,
// scheduled tasks, startup-folder shortcuts, an advanced auto-start and a packaged startup task):
// the scan lists what the user can act on, a command line shows with its secret masked and copies,
// disabling an item sends one batch and the list refreshes, and two orphaned entries are removed
// through the confirmation; screenshots in light, dark and Chinese (Simplified). Where no elevation
// prompt can appear, the entries that need administrator rights are marked and cannot be switched
// (screenshots in English and Japanese); a row takes its timing from the entries it lists; and a
// change whose prompt is declined says why and shows the switch as it really is.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import {
  browserSuite,
  createSandbox,
  editDocument,
  enUS,
  inLanguage,
  installProgram,
  jaJP,
  navigateTo,
  readDocument,
  saveArtifact,
  startApp,
  until,
  writeOnDrive,
} from './harness.mjs'
import { installPowerShell, shellLink } from './startup-sandbox.mjs'

const RUN = 'Software\\Microsoft\\Windows\\CurrentVersion\\Run'
const texts = enUS.startup
const zhCN = JSON.parse(fs.readFileSync(new URL('../../ui/src/locales/zh-CN.json', import.meta.url), 'utf8'))


/**
 * Startup items of every source. Two entries of the user point to programs that are gone (a run
 * value and a startup-folder shortcut); the tray program carries a secret on its command line.
 */
function everySourceMachine() {
  const sandbox = createSandbox()
  for (const program of ['Tray\\tray.exe', 'Signed\\signed.exe', 'Agent\\agent.exe', 'Sync\\sync.exe', 'Notes\\notes.exe']) {
    writeOnDrive(sandbox, `C:\\Program Files\\${program}`, `program ${program}`)
  }
  writeOnDrive(sandbox, 'C:\\Program Files\\WindowsApps\\Vendor.Tool\\tool.exe', 'packaged tool')
  writeOnDrive(sandbox, 'C:\\Windows\\System32\\userinit.exe', 'userinit')
  const userStartup = `${sandbox.env.APPDATA}\\Microsoft\\Windows\\Start Menu\\Programs\\Startup`
  writeOnDrive(sandbox, `${userStartup}\\Notes.lnk`, shellLink('C:\\Program Files\\Notes\\notes.exe', '--tray'))
  const stale = writeOnDrive(sandbox, `${userStartup}\\Stale.lnk`, shellLink('C:\\Program Files\\Stale\\stale.exe', ''))
  installPowerShell(sandbox)

  const services = 'SYSTEM\\CurrentControlSet\\Services'
  const exec = (program) => ({ type: 'exec', path: program })
  editDocument(sandbox, (document) => {
    document.registry = {
      HKCU: {
        subkeys: {
          [RUN]: {
            values: {
              Tray: '"C:\\Program Files\\Tray\\tray.exe" --tray --token s3cr3t-value user=alice',
              Gone: '"C:\\Program Files\\Gone\\gone.exe" /background',
            },
          },
        },
      },
      HKLM: {
        subkeys: {
          [RUN]: { values: { Signed: '"C:\\Program Files\\Signed\\signed.exe" /quiet' } },
          [`${services}\\QfAgent`]: {
            values: { Type: 16, Start: 2, DisplayName: 'Agent Service', ImagePath: '"C:\\Program Files\\Agent\\agent.exe" -service' },
          },
          'SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon': { values: { Userinit: 'C:\\Windows\\system32\\userinit.exe,' } },
        },
      },
    }
    document.versionInfo = {
      'C:\\Program Files\\Signed\\signed.exe': { productName: 'Signed Suite', companyName: 'Signed Vendor', fileDescription: 'Signed helper' },
    }
    document.tasks = {
      folders: {
        Vendor: {
          tasks: { Sync: { triggers: ['logon'], actions: [exec('C:\\Program Files\\Sync\\sync.exe')], sddl: 'O:BAG:SYD:(A;;FA;;;BA)(A;;FW;;;AU)' } },
        },
      },
    }
    const record = {
      packageFamilyName: 'Vendor.Tool_1a2b3c4d5e6f7', packageName: 'Vendor.Tool', version: '2.0.0.0', publisher: 'Vendor',
      description: 'Starts the tool', installLocation: 'C:\\Program Files\\WindowsApps\\Vendor.Tool', applicationId: 'App',
      taskId: 'ToolStartup', displayName: 'Tool at sign-in', executable: 'tool.exe',
    }
    document.packages = {
      commands: {
        'powershell.exe': [{ arguments: ['-NoProfile', '-NonInteractive', '-Command', null], stdout: JSON.stringify([record]) }],
      },
    }
  })
  return { sandbox, stale }
}

const groupNamed = (page, name) =>
  page.locator('.qf-startup__group').filter({ has: page.locator('.qf-startup__name', { hasText: new RegExp(`^${name}$`) }) })
const shownGroups = (page) => page.locator('.qf-startup__name').evaluateAll((names) => names.map((name) => name.textContent.trim()))

/**
 * The same machine with an "Agent" entry of the user that is turned off, beside the view-only
 * service of the same program that starts at boot; and the elevation prompt as `prompt` says
 * ("unavailable": none can appear, the user being no administrator). Where a prompt can appear the
 * application lies on drive C:, as the prompt needs a program on the machine.
 */
function agentMachine(prompt) {
  const machine = everySourceMachine()
  if (prompt !== 'unavailable') machine.program = installProgram(path.join(machine.sandbox.root, 'drives', 'C'), 'quillfern.exe')
  editDocument(machine.sandbox, (document) => {
    document.elevation = prompt === 'unavailable' ? { administrator: false, elevated: false, prompt } : { administrator: true, elevated: false, prompt }
    const user = document.registry.HKCU.subkeys
    user[RUN].values.Agent = '"C:\\Program Files\\Agent\\agent.exe" --tray'
    user['Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run'] = {
      values: { Agent: { dataHex: '030000000000000000000000', type: 3 } },
    }
  })
  return machine
}

describe('the startup screen', () => {
  const suite = browserSuite()

  async function application(machine = everySourceMachine()) {
    const { sandbox, stale, program } = machine
    suite.cleanups.push(async () => sandbox.remove())
    const app = program ? await startApp(sandbox, {}, { program }) : await startApp(sandbox)
    suite.cleanups.push(async () => {
      await app.stop()
    })
    return { app, sandbox, stale }
  }

  /** Opens the screen and scans; `commands` collects the names of the commands the page sends. */
  async function openAndScan(app, options = {}) {
    const page = await suite.openPage(app, options)
    const commands = []
    page.on('request', (request) => {
      const match = /\/ipc\/([a-z_]+)/.exec(request.url())
      if (match && request.method() === 'POST') commands.push(match[1])
    })
    await navigateTo(page, 'startup')
    await page.locator('[data-startup="intro"]').waitFor()
    await page.locator('[data-action="scan"]').click()
    await page.locator('[data-startup="result"]').waitFor()
    return { page, commands }
  }

  test('scans, disables an item in one batch, removes two orphans after confirming, in light, dark and Chinese', { timeout: 120_000 }, async () => {
    const { app, sandbox, stale } = await application()
    const { page, commands } = await openAndScan(app)
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(app.url).origin })

    // What the user can act on is listed by name; view-only services and auto-starts, and the
    // packaged task whose state is unknown, are not.
    const names = await shownGroups(page)
    assert.deepEqual(names, [...names].sort((a, b) => a.localeCompare(b, 'en-US', { sensitivity: 'base' })))
    for (const name of ['Tray', 'Gone', 'Stale', 'Notes', 'Signed Suite']) assert.ok(names.includes(name), `${name} in ${names}`)
    for (const name of ['Agent Service', 'userinit', 'Tool at sign-in']) assert.ok(!names.includes(name), `${name} in ${names}`)
    assert.equal(await groupNamed(page, 'Signed Suite').locator('[data-startup="subtitle"]').textContent(), 'Signed helper')
    assert.equal(await groupNamed(page, 'Signed Suite').locator('[data-badge="elevation"]').count(), 1)
    assert.equal(await groupNamed(page, 'Gone').locator('[data-badge="orphan"]').count(), 1)
    assert.equal((await page.locator('[data-action="remove-orphans"]').textContent()).trim(), texts.removeOrphans.replace('{count}', '2'))

    // The tray entry's command line: its token masked, the plain key shown; revealed on request; copied as shown.
    const tray = groupNamed(page, 'Tray')
    assert.equal(await tray.getAttribute('data-state'), 'enabled')
    await tray.locator('[data-action="details"]').click()
    const command = tray.locator('[data-startup="command"]')
    assert.equal((await command.textContent()).trim(), 'C:\\Program Files\\Tray\\tray.exe --tray --token •••• user=alice')
    await tray.locator('[data-action="reveal"]').click()
    assert.equal((await command.textContent()).trim(), 'C:\\Program Files\\Tray\\tray.exe --tray --token s3cr3t-value user=alice')
    await tray.locator('[data-action="reveal"]').click()
    const copyButton = tray.locator('[data-action="copy-command"]')
    await copyButton.click()
    await until(async () => (await copyButton.getAttribute('data-copied')) === 'true', 'the copied mark')
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'C:\\Program Files\\Tray\\tray.exe --tray --token •••• user=alice')
    await until(async () => (await copyButton.getAttribute('data-copied')) === 'false', 'the copied mark to clear')
    saveArtifact('startup.png', await page.screenshot())

    // Search narrows the list by an item's executable name; the filter by state.
    await page.locator('[data-startup="search"]').fill('TRAY.EXE')
    assert.deepEqual(await shownGroups(page), ['Tray'])
    await page.locator('[data-startup="search"]').fill('')
    await page.locator('[data-filter="disabled"]').click()
    await page.locator('[data-startup="no-matches"]').waitFor()
    await page.locator('[data-filter="all"]').click()

    // Disabling the tray entry: one prepared batch, executed without a question, the list refreshed.
    await tray.locator('[data-action="toggle-item"]').uncheck()
    await until(async () => (await groupNamed(page, 'Tray').getAttribute('data-state')) === 'disabled', 'the tray entry disabled')
    const toast = page.locator('.qf-toast[data-toast-id="startup-change-result"]')
    assert.equal(await toast.getAttribute('data-kind'), 'success')
    assert.equal((await toast.locator('.qf-toast__description').textContent()).trim(), texts.toasts.done.disabled.split(' | ')[0])
    assert.deepEqual(commands.filter((name) => name.includes('startup_change')), ['prepare_startup_change', 'execute_startup_change'])
    const user = readDocument(sandbox).registry.HKEY_CURRENT_USER
    const currentVersion = ['Software', 'Microsoft', 'Windows', 'CurrentVersion'].reduce((key, name) => key.subkeys[name], user)
    assert.deepEqual(currentVersion.subkeys.Explorer.subkeys.StartupApproved.subkeys.Run.values.Tray, { dataHex: '030000000000000000000000', type: 3 })

    // Removing the two orphans: one batch, confirmed in a dialog that names both.
    await page.locator('[data-action="remove-orphans"]').click()
    const dialog = page.locator('[role="dialog"]')
    await dialog.waitFor()
    assert.deepEqual(
      (await dialog.locator('[data-startup="plan-items"] li > span:first-child').allTextContents()).sort(),
      ['Gone', 'Stale'],
    )
    saveArtifact('startup-confirm-removal.png', await page.screenshot())
    await dialog.locator('[data-action="confirm"]').click()
    await until(async () => (await groupNamed(page, 'Gone').count()) === 0 && (await groupNamed(page, 'Stale').count()) === 0, 'the orphans gone from the list')
    assert.equal(await page.locator('[data-action="remove-orphans"]').count(), 0)
    assert.deepEqual(commands.filter((name) => name.includes('startup_change')), [
      'prepare_startup_change', 'execute_startup_change', 'prepare_startup_change', 'execute_startup_change',
    ])
    assert.equal(fs.existsSync(stale), false)
    const run = ['Software', 'Microsoft', 'Windows', 'CurrentVersion', 'Run'].reduce((key, name) => key.subkeys[name], readDocument(sandbox).registry.HKEY_CURRENT_USER)
    assert.deepEqual(Object.keys(run.values), ['Tray'])
    await until(
      async () => (await toast.locator('.qf-toast__description').textContent()).trim() === texts.toasts.done.removed.split(' | ')[1].replace('{count}', '2'),
      'the removal toast',
    )

    // Dark, and the screen in Chinese (the browser's language; nothing saved yet).
    const { page: dark } = await openAndScan(app, { beforeLoad: (next) => next.emulateMedia({ colorScheme: 'dark' }) })
    assert.equal(await dark.locator('html').getAttribute('data-theme'), 'dark')
    await groupNamed(dark, 'Tray').locator('[data-action="details"]').click()
    saveArtifact('startup-dark.png', await dark.screenshot())
    const { page: chinese } = await openAndScan(app, { beforeLoad: inLanguage('zh-CN', 'zh') })
    assert.equal(await chinese.locator('html').getAttribute('lang'), 'zh-CN')
    assert.equal(await groupNamed(chinese, 'Tray').getAttribute('data-state'), 'disabled')
    assert.equal((await groupNamed(chinese, 'Tray').locator('.qf-startup__state').textContent()).trim(), zhCN.startup.states.disabled)
    saveArtifact('startup-zh-CN.png', await chinese.screenshot())
  })

  test('without an elevation prompt marks the entries that need administrator rights and leaves them alone, in English and Japanese', { timeout: 120_000 }, async () => {
    const { app, sandbox } = await application(agentMachine('unavailable'))
    const { page, commands } = await openAndScan(app)
    const notice = page.locator('[data-notice="elevation-unavailable"]')
    assert.equal((await notice.textContent()).trim(), texts.elevationUnavailable)

    // The machine's entry: marked, its switch disabled; nothing is sent for it.
    const signed = groupNamed(page, 'Signed Suite')
    assert.equal((await signed.locator('[data-badge="elevation-unavailable"]').textContent()).trim(), texts.badges.elevationUnavailable)
    assert.equal(await signed.locator('[data-badge="elevation"]').count(), 0)
    assert.equal(await signed.locator('[data-action="toggle-group"]').isDisabled(), true)
    await signed.locator('[data-action="details"]').click()
    assert.equal(await signed.locator('[data-action="toggle-item"]').isDisabled(), true)
    assert.equal((await signed.locator('.qf-startup__item [data-badge="elevation-unavailable"]').textContent()).trim(), texts.badges.elevationUnavailable)

    // The agent's row shows its listed Run entry: off, at sign-in (not the hidden service's "at
    // startup"). The row takes its name from either member of the program's group.
    const agent = groupNamed(page, 'Agent(?: Service)?')
    assert.equal(await agent.count(), 1)
    assert.equal(await agent.getAttribute('data-state'), 'disabled')
    assert.equal((await agent.locator('[data-badge="timing"]').textContent()).trim(), texts.timings.userLogon)
    assert.equal((await agent.locator('.qf-startup__state').textContent()).trim(), texts.states.disabled)
    saveArtifact('startup-no-elevation-en-US.png', await page.screenshot())

    // An entry of the user still changes.
    await groupNamed(page, 'Tray').locator('[data-action="details"]').click()
    await groupNamed(page, 'Tray').locator('[data-action="toggle-item"]').uncheck()
    await until(async () => (await groupNamed(page, 'Tray').getAttribute('data-state')) === 'disabled', 'the tray entry disabled')
    assert.equal(await page.locator('.qf-toast[data-toast-id="startup-change-result"]').getAttribute('data-kind'), 'success')
    assert.equal(commands.filter((name) => name === 'execute_startup_change').length, 1)
    assert.deepEqual((readDocument(sandbox).shell?.requests ?? []).filter((request) => request.verb === 'runas'), [])
    // The refreshed list still knows that no prompt can appear.
    assert.equal(await groupNamed(page, 'Signed Suite').locator('[data-action="toggle-group"]').isDisabled(), true)
    await notice.waitFor()

    const { page: japanese } = await openAndScan(app, { beforeLoad: inLanguage('ja-JP', 'ja') })
    assert.equal(await japanese.locator('html').getAttribute('lang'), 'ja-JP')
    assert.equal((await japanese.locator('[data-notice="elevation-unavailable"]').textContent()).trim(), jaJP.startup.elevationUnavailable)
    assert.equal(
      (await groupNamed(japanese, 'Signed Suite').locator('[data-badge="elevation-unavailable"]').textContent()).trim(),
      jaJP.startup.badges.elevationUnavailable,
    )
    saveArtifact('startup-no-elevation-ja-JP.png', await japanese.screenshot())
  })

  test('a change whose elevation prompt is declined says so, and its switch shows the entry on again', { timeout: 120_000 }, async () => {
    const { app } = await application(agentMachine('decline'))
    const { page } = await openAndScan(app)
    const signed = groupNamed(page, 'Signed Suite')
    assert.equal(await signed.locator('[data-badge="elevation"]').count(), 1)
    const groupSwitch = signed.locator('[data-action="toggle-group"]')
    assert.equal(await groupSwitch.isChecked(), true)
    await groupSwitch.uncheck()
    const toast = page.locator('.qf-toast[data-toast-id="startup-change-result"]')
    await toast.waitFor({ timeout: 30_000 })
    assert.equal(await toast.getAttribute('data-kind'), 'warning')
    assert.equal(
      (await toast.locator('.qf-toast__description').textContent()).trim(),
      `${texts.toasts.partial.disabled.replace('{changed}', '0').replace('{failed}', '1')} ${texts.failureReasons.userCancelled}`,
    )
    // Nothing changed: the label and the switch both say on.
    await until(async () => (await signed.getAttribute('data-pending')) === 'false', 'the answered change')
    assert.equal(await signed.getAttribute('data-state'), 'enabled')
    assert.equal((await signed.locator('.qf-startup__state').textContent()).trim(), texts.states.enabled)
    assert.equal(await groupSwitch.isChecked(), true)
    await signed.locator('[data-action="details"]').click()
    assert.equal(await signed.locator('[data-action="toggle-item"]').isChecked(), true)
    saveArtifact('startup-declined.png', await page.screenshot())
  })
})

