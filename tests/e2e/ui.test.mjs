// The web UI in headless Chromium against the real executable in loopback mode on a sandbox machine:
// start-up, navigation, the global error display, the sidebar, languages and the update check.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import { describe, test } from 'node:test'
import { browserSuite, commandRefusal, createSandbox, enUS, expectPageErrors, expectPageErrorsFromNow, jaJP, minisignKeys, requestToEndedApplication, saveArtifact, startApp, startUpdateService, until } from './harness.mjs'

describe('the application frame', () => {
  const { application, openPage, cleanups } = browserSuite()

  const pageHeading = (page) => page.locator('main.qf-app-shell__page h1').textContent()

  test('asks the shell to show the window once the frame is mounted', { timeout: 60_000 }, async () => {
    const { app } = await application()
    const shows = []
    const page = await openPage(app, {
      beforeLoad: (page) =>
        page.route('**/shell/window.show', async (route) => {
          // The request waits here while the page is looked at.
          shows.push(
            await page.evaluate(() => ({
              mounted: document.querySelector('#app .qf-app-shell') !== null,
              splash: document.querySelector('.qf-splash') !== null,
              sidebar: document.querySelectorAll('nav.qf-sidebar .qf-sidebar__item').length,
            })),
          )
          await route.continue()
        }),
    })
    await app.waitForOutput('main_window_shown')
    assert.deepEqual(shows, [{ mounted: true, splash: false, sidebar: 10 }])
    // The token left the address bar; the page keeps it in memory.
    assert.equal(new URL(page.url()).hash, '')
    assert.equal(await page.locator('html').getAttribute('lang'), 'en-US')
  })

  test('navigates between pages from the sidebar', { timeout: 60_000 }, async () => {
    const { app } = await application()
    const page = await openPage(app)
    assert.equal(await pageHeading(page), enUS.navigation.cleanup)
    for (const target of ['history', 'settings', 'startup', 'duplicate-files', 'cleanup']) {
      await page.locator(`nav.qf-sidebar button[data-page="${target}"]`).click()
      await until(
        async () => (await page.locator('main.qf-app-shell__page').getAttribute('data-page')) === target,
        `page ${target}`,
      )
      assert.equal(await pageHeading(page), enUS.navigation[target])
      assert.equal(await page.locator(`nav.qf-sidebar button[data-page="${target}"]`).getAttribute('aria-current'), 'page')
    }
  })

  test('a failing command shows the global error with its title', { timeout: 60_000 }, async () => {
    // The machine cannot describe its volumes, so the start-up's volume loading fails.
    const faults = ['logical_drives', 'volume_information', 'disk_free_space'].map((operation) => ({ operation, code: 21 }))
    const { app } = await application({ faults })
    const failures = []
    const page = await openPage(app, {
      beforeLoad: (page) => {
        // The injected volume faults make both volume commands fail, and the shell reports it.
        expectPageErrors(page, commandRefusal('get_system_disk'), commandRefusal('list_disks'), '[application-shell] operation_failed')
        page.on('response', async (response) => {
          const url = new URL(response.url())
          if (!['/ipc/list_disks', '/ipc/get_system_disk'].includes(url.pathname) || response.status() !== 500) return
          failures.push(await response.json())
        })
      },
    })
    const toast = page.locator('.qf-toast[data-toast-id="application-error"]')
    await toast.waitFor({ timeout: 20_000 })
    assert.ok(failures.length > 0, 'a volume command failed')
    const titles = new Set(
      failures.map((error) =>
        error.details?.reason && enUS.errorReasons[error.details.reason]
          ? enUS.errorReasons[error.details.reason].title
          : enUS.errorTitles[error.code],
      ),
    )
    const title = await toast.locator('.qf-toast__title').textContent()
    assert.ok(titles.has(title), `toast title "${title}" is one of ${[...titles].join(', ')}`)
    assert.equal(await toast.getAttribute('data-kind'), 'error')
    saveArtifact('global-error.png', await page.screenshot())
    // Dismissing it clears the error.
    await toast.locator('.qf-toast__close').click()
    await until(async () => (await toast.count()) === 0, 'the error toast to close')
  })

  test('the sidebar collapses below 1,100 px and restores the preferred state above', { timeout: 60_000 }, async () => {
    const { app } = await application()
    const page = await openPage(app)
    const nav = page.locator('nav.qf-sidebar')
    const expanded = async (value, what) =>
      until(async () => (await nav.getAttribute('data-expanded')) === String(value), what)
    const resize = (width) => page.setViewportSize({ width, height: 800 })

    await expanded(true, 'expanded at 1280')
    await resize(1099)
    await expanded(false, 'collapsed at 1099')
    await resize(1100)
    await expanded(true, 'expanded again at 1100')

    // The user's choice at a wide width is what a wide width brings back.
    await page.locator('.qf-sidebar__toggle').click()
    await expanded(false, 'collapsed by the toggle')
    await resize(1000)
    await resize(1280)
    await expanded(false, 'still collapsed: the preferred state')
    await page.locator('.qf-sidebar__toggle').click()
    await expanded(true, 'expanded by the toggle')
    await resize(1024)
    await expanded(false, 'collapsed when narrow')
    await resize(1440)
    await expanded(true, 'expanded again: the preferred state')
  })

  test('a chosen language is saved in settings.json and survives a reload', { timeout: 60_000 }, async () => {
    const { sandbox, app } = await application()
    const page = await openPage(app)
    await page.locator('nav.qf-sidebar button[data-page="settings"]').click()
    await page.locator('select[data-setting="language"]').selectOption('ja-JP')
    await until(async () => (await page.locator('html').getAttribute('lang')) === 'ja-JP', 'the Japanese locale')
    assert.equal(await pageHeading(page), jaJP.navigation.settings)

    const saved = await until(() => {
      const files = sandbox.findFiles('settings.json')
      if (files.length !== 1) return null
      const document = JSON.parse(fs.readFileSync(files[0], 'utf8'))
      return document.settings?.language === 'ja-JP' ? document : null
    }, 'settings.json with the language')
    assert.equal(saved.settings.theme, 'system')

    // A new load of the page (the token travels in the fragment of the start-up URL again).
    await page.goto('about:blank')
    await page.goto(app.url)
    await page.locator('#app .qf-app-shell').waitFor()
    assert.equal(await page.locator('html').getAttribute('lang'), 'ja-JP')
    assert.equal(
      await page.locator('nav.qf-sidebar button[data-page="settings"]').getAttribute('aria-label'),
      jaJP.navigation.settings,
    )
    await page.locator('nav.qf-sidebar button[data-page="settings"]').click()
    assert.equal(await page.locator('select[data-setting="language"]').inputValue(), 'ja-JP')
  })

  test('a settings.json that holds no JSON object is replaced and saving works again', { timeout: 60_000 }, async () => {
    const sandbox = createSandbox()
    cleanups.push(async () => sandbox.remove())
    const folder = `${sandbox.root}/drives/C/Users/alice/AppData/Roaming/app.quillfern.desktop`
    fs.mkdirSync(folder, { recursive: true })
    fs.writeFileSync(`${folder}/settings.json`, '["not", "an", "object"]')
    const app = await startApp(sandbox)
    cleanups.push(() => app.stop())
    const page = await openPage(app)
    await page.locator('nav.qf-sidebar button[data-page="settings"]').click()
    await page.locator('select[data-setting="language"]').selectOption('ja-JP')
    const saved = await until(() => {
      if (!fs.existsSync(`${folder}/settings.json`)) return null
      const document = JSON.parse(fs.readFileSync(`${folder}/settings.json`, 'utf8'))
      return document.settings?.language === 'ja-JP' ? document : null
    }, 'settings.json with the language')
    assert.equal(saved.settings.theme, 'system')
    assert.ok(app.stdout.includes('store_document_removed file=settings.json reason=not_an_object'))
  })

  test('the update check against the test update service shows an available update', { timeout: 90_000 }, async () => {
    const updates = await startUpdateService({
      version: '1.0.9',
      notes: '## Changes\n\n- Faster scans\n- Clearer messages',
      signature: 'unused',
    })
    cleanups.push(() => updates.close())
    const { app } = await application({ env: { QUILLFERN_UPDATE_BASE_URL: updates.base } })
    const page = await openPage(app)

    // The silent check runs 3 s after start and marks the settings entry.
    await page.locator('nav.qf-sidebar .qf-sidebar__notice').waitFor({ timeout: 30_000 })
    const checks = updates.requests.filter((request) => request.url.startsWith('/api/updates/latest'))
    assert.equal(checks.length, 1)
    assert.equal(checks[0].url, '/api/updates/latest?target=windows&arch=x86_64&current_version=1.0.8')
    const headers = checks[0].headers
    assert.equal(headers['accept-language'], 'en-US')
    assert.equal(headers['x-quillfern-locale'], 'en-US')
    assert.equal(headers['x-quillfern-distribution'], 'installed')
    assert.match(headers['x-quillfern-install-id'], /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
    assert.ok(headers['x-quillfern-timezone'], 'the time zone is sent')
    assert.equal(headers['x-quillfern-os-version'], undefined, 'no OS version while the machine cannot tell it')

    await page.locator('nav.qf-sidebar button[data-page="settings"]').click()
    const line = page.locator('.qf-settings__update')
    await until(async () => (await line.textContent()) === 'Version 1.0.9 is available', 'the update line')
    saveArtifact('frame.png', await page.screenshot())

    await page.locator('[data-setting="about"] button').click()
    const status = page.locator('.qf-about__status')
    await status.waitFor()
    assert.equal(await status.getAttribute('data-status'), 'available')
    assert.equal((await status.textContent()).trim(), 'Version 1.0.9 is available')
    assert.match(await page.locator('.qf-about__notes').innerHTML(), /<li>Faster scans<\/li>/)
    saveArtifact('about-update.png', await page.screenshot())
    assert.equal(await page.locator('nav.qf-sidebar .qf-sidebar__notice').count(), 0, 'opening the dialog reads the notice')
  })

  test('downloads an update now, installs it later and hands the verified installer off', { timeout: 120_000 }, async () => {
    const keys = minisignKeys()
    const installer = crypto.randomBytes(700_000)
    const updates = await startUpdateService({ version: '1.0.9', notes: 'Faster scans', signature: keys.sign(installer), installer })
    cleanups.push(() => updates.close())
    const { sandbox, app } = await application({
      env: { QUILLFERN_UPDATE_BASE_URL: updates.base, QUILLFERN_UPDATE_PUBKEY: keys.publicKey },
    })
    const page = await openPage(app)
    const handOffs = () => {
      const document = JSON.parse(fs.readFileSync(sandbox.env.QUILLFERN_EMULATED_MACHINE, 'utf8'))
      return (document.shell?.requests ?? []).filter((request) => request.operation === 'launch_installer')
    }

    // The silent check finds the update.
    await page.locator('nav.qf-sidebar .qf-sidebar__notice').waitFor({ timeout: 30_000 })
    await page.locator('nav.qf-sidebar button[data-page="settings"]').click()
    await page.locator('[data-setting="about"] button').click()
    const status = page.locator('.qf-about__status')
    await page.locator('.qf-about__status[data-status="available"]').waitFor()

    // Downloading stops at "downloaded": nothing is installed until the user asks.
    await page.locator('button[data-action="download"]').click()
    await page.locator('.qf-about__status[data-status="downloaded"]').waitFor({ timeout: 30_000 })
    assert.equal((await status.textContent()).trim(), enUS.updates.status.downloaded)
    assert.deepEqual(handOffs(), [])
    saveArtifact('about-update-downloaded.png', await page.screenshot())

    // Once the installer has the update the application ends, as it does on Windows: the page's
    // restart request, its last log writes and its event stream find no host any more, whether the
    // ending comes before they connect or while they are under way.
    expectPageErrorsFromNow(page, requestToEndedApplication, '[app-update] update_restart_failed')
    await page.locator('button[data-action="install"]').click()
    assert.equal(await app.waitForExit(), 0, 'the application ends once the installer has the update')
    const [handOff, ...others] = handOffs()
    assert.deepEqual(others, [])
    assert.match(handOff.path, /\\cache\\updates\\Quillfern_1\.0\.9_x64-setup\.exe$/)
    assert.equal(handOff.parameters, '/passive')
    assert.ok(fs.readFileSync(handOff.hostPath).equals(installer), 'the verified download is what was handed off')
    assert.ok(app.stdout.includes('updater_installer_started version=1.0.9'))
  })
})
