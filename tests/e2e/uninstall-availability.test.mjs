// The uninstall screen says why it cannot do something, in headless Chromium against the real
// executable, in English and Japanese. On a machine where no elevation prompt can appear, the
// machine-wide product is marked "needs administrator rights · not available", cannot be selected
// and Select all leaves it out; a registration without an uninstaller says why it is view-only;
// a client that asks to uninstall it anyway gets "needs administrator rights", never an exit code,
// its uninstaller never ran, and the history says so. A batch of a failing and a
// slow uninstaller cancelled midway counts the failure as failed and is titled as cancelled. At
// 200 % zoom and in an 800×600 window every row shows a readable name; the list is one tab stop
// after the toolbar and is used with the arrow keys.
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { browserSuite, callCommand, editDocument, enUS, inLanguage, jaJP, navigateTo, readDocument, saveArtifact, startApp, until } from './harness.mjs'
import { addManyApplications, installStandIn, installUninstallers, linger, manyName, MACHINE_PRODUCT, seededMachine, UNINSTALL } from './uninstall-sandbox.mjs'

const fill = (text, values) => text.replace(/\{(\w+)\}/g, (_, key) => String(values[key]))
const row = (page, name) => page.locator('[data-uninstall="list"] > li', { has: page.locator('strong', { hasText: name }) })
const LANGUAGES = [
  ['en-US', enUS],
  ['ja-JP', jaJP],
]

describe('the uninstall screen says why', () => {
  const suite = browserSuite()

  async function open(sandbox, language) {
    const app = await startApp(sandbox)
    suite.cleanups.push(async () => {
      await app.stop()
    })
    const page = await suite.openPage(app, language === 'en-US' ? {} : { beforeLoad: inLanguage(language) })
    await navigateTo(page, 'application-uninstall')
    await page.locator('button[data-action="scan"]').click()
    await page.locator('[data-uninstall="list"]').waitFor()
    return page
  }

  for (const [language, strings] of LANGUAGES) {
    const local = strings.applicationUninstall

    test(`marks administrator-only applications where no prompt can appear, in ${language}`, { timeout: 90_000 }, async () => {
      const sandbox = seededMachine()
      suite.cleanups.push(async () => sandbox.remove())
      installUninstallers(sandbox)
      editDocument(sandbox, (document) => {
        document.elevation = { prompt: 'unavailable' }
        document.registry.HKCU.subkeys[`${UNINSTALL}\\Viewer`] = { values: { DisplayName: 'Viewer' } }
      })
      const page = await open(sandbox, language)
      const shot = (name) => page.screenshot().then((png) => saveArtifact(`uninstall-elevation-${name}-${language}.png`, png))

      const machine = row(page, 'MachineTool')
      assert.equal((await machine.locator('.qf-uninstall__status').textContent()).trim(), local.capability.elevationUnavailable)
      assert.equal(await machine.locator('input[data-action="select"]').isDisabled(), true)
      assert.equal(await machine.getAttribute('title'), local.why.elevationUnavailable)
      await page.locator('[data-uninstall="elevation-unavailable"]').waitFor()
      assert.equal(
        (await page.locator('[data-uninstall="counts"]').textContent()).trim(),
        fill(local.counts, { ready: 2, running: 0, unavailable: 2 }),
      )
      // A registration without an uninstaller is view-only and says why, as a tooltip and in its details.
      const viewer = row(page, 'Viewer')
      assert.equal(await viewer.getAttribute('title'), local.why.noUninstaller)
      await viewer.locator('.qf-uninstall__name').click()
      assert.equal((await page.locator('[data-uninstall="details"] [data-uninstall="why"]').textContent()).trim(), local.why.noUninstaller)
      // Select all leaves the machine-wide product out.
      await page.locator('button[data-action="select-all"]').click()
      assert.deepEqual(
        await page.locator('[data-uninstall="list"] > li[data-selected="true"] strong').allTextContents(),
        ['Registered Tool', 'User Tool'],
      )
      await shot('list')
    })

    test(`reports an elevated launch that cannot happen as needing administrator rights, in ${language}`, { timeout: 90_000 }, async () => {
      const sandbox = seededMachine()
      suite.cleanups.push(async () => sandbox.remove())
      installUninstallers(sandbox)
      editDocument(sandbox, (document) => {
        document.elevation = { prompt: 'unavailable' }
      })
      const app = await startApp(sandbox)
      suite.cleanups.push(async () => {
        await app.stop()
      })
      // A client that asks anyway (the screen does not offer it): the uninstaller is not started.
      const catalog = (await callCommand(app, 'scan_application_uninstall_catalog', {})).body
      assert.equal(catalog.elevationAvailable, false)
      const chosen = catalog.candidates.filter((candidate) => ['MachineTool', 'Registered Tool'].includes(candidate.name))
      const selections = chosen.map((candidate) => ({ applicationId: candidate.applicationId, componentIds: candidate.components.map((each) => each.componentId) }))
      const prepared = await callCommand(app, 'prepare_application_uninstall_batch', { selections, catalogRevision: catalog.catalogRevision })
      assert.equal(prepared.status, 200, JSON.stringify(prepared.body))
      const run = await callCommand(app, 'execute_application_uninstall_batch', { plan: prepared.body.plan, dryRun: false, authorizationPrompt: 'Remove' })
      assert.equal(run.status, 200, JSON.stringify(run.body))
      const machineId = chosen.find((candidate) => candidate.name === 'MachineTool').applicationId
      const [action] = run.body.results.find((result) => result.applicationId === machineId).actions
      assert.deepEqual([action.status, action.nativeOutcome, action.nativeCode], ['failed', 'requiresElevation', null])
      assert.ok(readDocument(sandbox).installer.products.some((product) => product.productCode === MACHINE_PRODUCT), 'msiexec never ran')

      // The history says why, never with an exit code.
      const page = await suite.openPage(app, language === 'en-US' ? {} : { beforeLoad: inLanguage(language) })
      await navigateTo(page, 'history')
      const record = page.locator('tr.qf-history__row[data-category="applicationUninstall"]')
      await record.waitFor()
      await record.locator('button').click()
      const failed = page.locator('[role="dialog"] .qf-history__items li[data-status="failed"]')
      await failed.waitFor()
      const text = await failed.textContent()
      assert.ok(text.includes('MachineTool') && text.includes(local.native.requiresElevation), text)
      assert.ok(!text.includes(fill(local.native.nativeFailure, { code: 5 })), text)
      await page.screenshot().then((png) => saveArtifact(`uninstall-elevation-history-${language}.png`, png))
    })

    test(`counts a failed uninstall apart when the batch is cancelled, in ${language}`, { timeout: 90_000 }, async () => {
      const sandbox = seededMachine()
      suite.cleanups.push(async () => sandbox.remove())
      installStandIn(sandbox, 'C:\\Apps\\Broken\\broken.exe')
      // A name of its own per language: the slow uninstaller of the other language's run may still
      // be running, and a running program of the same name would hold this one back.
      const slow = `slow-${language}.exe`
      installStandIn(sandbox, `C:\\Apps\\Slow\\${slow}`)
      editDocument(sandbox, (document) => {
        document.registry.HKCU.subkeys[`${UNINSTALL}\\Broken`] = { values: { DisplayName: 'Broken Tool', UninstallString: '"C:\\Apps\\Broken\\broken.exe" /S' } }
        document.registry.HKCU.subkeys[`${UNINSTALL}\\Slow`] = { values: { DisplayName: 'Slow Tool', UninstallString: `"C:\\Apps\\Slow\\${slow}" /S` } }
        document.packages = {
          commands: {
            'broken.exe': [{ arguments: ['/S'], exitCode: 1603 }],
            [slow]: [{ arguments: ['/S'], exitCode: 0, delayMs: 15_000 }],
          },
        }
      })
      const page = await open(sandbox, language)
      await row(page, 'Broken Tool').locator('input[data-action="select"]').check()
      await row(page, 'Slow Tool').locator('input[data-action="select"]').check()
      await page.locator('button[data-action="uninstall"]').click()
      await page.locator('[data-uninstall="plan"]').waitFor()
      await page.locator('button[data-action="execute"]').click()
      const overlay = page.locator('[data-uninstall="execution"]')
      await overlay.locator('li[data-status="failed"]', { hasText: 'Broken Tool' }).waitFor()
      await overlay.locator('li[data-status="active"]', { hasText: 'Slow Tool' }).waitFor()
      // The stop and its confirmation name their choices by what they do.
      assert.equal((await page.locator('button[data-action="cancel-execution"]').textContent()).trim(), local.progress.cancel)
      await page.locator('button[data-action="cancel-execution"]').click()
      const confirmation = page.locator('[role="dialog"]', { has: page.locator('button[data-action="confirm"]') })
      assert.equal((await confirmation.locator('button[data-action="cancel"]').textContent()).trim(), local.progress.keepGoing)
      assert.equal((await confirmation.locator('button[data-action="confirm"]').textContent()).trim(), local.progress.confirm)
      await page.locator('[role="dialog"] button[data-action="confirm"]').click()
      await page.locator('[role="dialog"] button[data-action="done"]').waitFor({ timeout: 30_000 })
      assert.equal((await page.locator('[role="dialog"] .qf-dialog__title').textContent()).trim(), local.progress.cancelledTitle)
      assert.deepEqual(await overlay.locator('li').evaluateAll((rows) => rows.map((each) => each.dataset.status)), ['failed', 'cancelled'])
      const counts = fill(local.toast.cancelledFailedCounts, { completed: 0, failed: 1, cancelled: 1 })
      await until(async () => (await page.locator('.qf-toaster').allTextContents()).join(' ').includes(counts), `the toast "${counts}"`)
      // The summary line counts the same: nothing uninstalled, one failed, one cancelled.
      const summary = (await overlay.locator('[data-uninstall="summary"]').textContent()).trim()
      const parts = [
        fill(local.progress.finishedCounts, { completed: 0, total: 2 }),
        fill(local.progress.failedCount, { count: 1 }),
        fill(local.progress.cancelledCount, { count: 1 }),
      ].join(' · ')
      assert.ok(summary.startsWith(`${parts} · `), summary)
      await page.screenshot().then((png) => saveArtifact(`uninstall-cancelled-${language}.png`, png))
    })

    test(`keeps every name readable at 200 % zoom and in a small window, in ${language}`, { timeout: 120_000 }, async () => {
      const sandbox = seededMachine()
      suite.cleanups.push(async () => sandbox.remove())
      addManyApplications(sandbox, 40)
      const page = await open(sandbox, language)
      // 200 % zoom of a 1280×800 window lays the page out in 640×400 CSS pixels.
      const views = [
        ['zoom-200', { width: 640, height: 400 }],
        ['800x600', { width: 800, height: 600 }],
      ]
      for (const [name, viewport] of views) {
        await page.setViewportSize(viewport)
        await page.locator('.qf-uninstall__list').evaluate((list) => list.scrollIntoView({ block: 'start' }))
        await page.waitForTimeout(300)
        const rows = await page.locator('[data-uninstall="list"] > li[data-application-id]').evaluateAll((items) => {
          const list = document.querySelector('.qf-uninstall__list').getBoundingClientRect()
          return items
            .filter((item) => item.getBoundingClientRect().bottom <= list.bottom && item.getBoundingClientRect().top >= list.top)
            .map((item) => {
              const button = item.querySelector('.qf-uninstall__name')
              const size = item.querySelector('[data-column="size"]').getBoundingClientRect()
              return { title: button.title, nameWidth: button.getBoundingClientRect().width, sizeRight: size.right, listRight: list.right }
            })
        })
        assert.ok(rows.length > 0, name)
        for (const each of rows) {
          assert.ok(each.nameWidth >= 60, `${name}: the name "${each.title}" is ${each.nameWidth}px wide`)
          assert.ok(each.sizeRight <= each.listRight + 0.5, `${name}: the size of "${each.title}" spills past the list`)
          assert.ok(each.title.length > 0, name)
        }
        // Names that differ only at their end can be told apart: the end stays visible.
        const ends = await page.locator('[data-uninstall="list"] > li[data-application-id] .qf-uninstall__name').evaluateAll((buttons) =>
          buttons.filter((button) => /\d{4}$/.test(button.title)).map((button) => {
            const tail = button.querySelector('.qf-middle-ellipsis__tail')
            const head = button.querySelector('.qf-middle-ellipsis__head')
            return tail ? tail.textContent : head.scrollWidth <= head.clientWidth ? head.textContent : ''
          }),
        )
        assert.ok(ends.length > 0 && ends.every((text) => /\d{4}$/.test(text)), `${name}: ${ends.join(', ')}`)
        await page.screenshot().then((png) => saveArtifact(`uninstall-names-${name}-${language}.png`, png))
      }
      await page.setViewportSize({ width: 1280, height: 800 })
    })
  }

  test('chooses at most 128 of 253 applications and says so; one unreadable registration blocks nothing; a namesake elsewhere is not the application', { timeout: 180_000 }, async () => {
    const sandbox = seededMachine()
    suite.cleanups.push(async () => sandbox.remove())
    addManyApplications(sandbox, 250)
    // A registration whose key refuses access, and one without a recorded program ("Chat", installed
    // in C:\Apps\Chat) while an unrelated C:\Apps\Other\Chat.exe runs.
    const drive = path.join(sandbox.root, 'drives', 'C')
    fs.mkdirSync(path.join(drive, 'Apps', 'Chat'), { recursive: true })
    installStandIn(sandbox, 'C:\\Apps\\Chat\\uninst.exe')
    const other = path.join(drive, 'Apps', 'Other', 'Chat.exe')
    fs.mkdirSync(path.dirname(other), { recursive: true })
    fs.copyFileSync(linger, other)
    fs.chmodSync(other, 0o755)
    const marker = path.join(sandbox.root, 'other-chat.pid')
    const namesake = spawn(other, ['close', 'ignore', '120', marker], { stdio: 'ignore' })
    suite.cleanups.push(async () => namesake.kill('SIGKILL'))
    await until(() => fs.existsSync(marker), 'the other Chat.exe to start')
    editDocument(sandbox, (document) => {
      document.registry.HKCU.subkeys[`${UNINSTALL}\\Guarded`] = { values: { DisplayName: 'Guarded Antivirus' } }
      document.registry.HKCU.subkeys[`${UNINSTALL}\\Chat`] = {
        values: { DisplayName: 'Chat', InstallLocation: 'C:\\Apps\\Chat', UninstallString: '"C:\\Apps\\Chat\\uninst.exe" /S' },
      }
      document.faults = [{ operation: 'reg_open_key', path: `HKEY_CURRENT_USER\\${UNINSTALL}\\Guarded`, code: 5 }]
    })
    const app = await startApp(sandbox)
    suite.cleanups.push(async () => {
      await app.stop()
    })
    const page = await suite.openPage(app, {})
    await navigateTo(page, 'application-uninstall')
    await page.locator('button[data-action="scan"]').click()
    await page.locator('[data-uninstall="list"]').waitFor()
    const texts = enUS.applicationUninstall
    // 253 listed applications plus the two above; the unreadable one is listed, view only, with its reason.
    const search = page.locator('[data-uninstall="search"]')
    await search.fill('Guarded')
    const guarded = row(page, 'Guarded')
    await guarded.waitFor()
    assert.equal(await guarded.getAttribute('data-capability'), 'viewOnly')
    assert.equal(await guarded.getAttribute('title'), texts.why.unreadable)
    // Chat is not running: the program of its name runs from another folder.
    await search.fill('Chat')
    assert.equal(await row(page, 'Chat').getAttribute('data-capability'), 'ready')
    await search.fill('')

    await page.locator('button[data-action="select-all"]').click()
    const selected = (await page.locator('[data-uninstall="selected"]').textContent()).trim()
    assert.ok(selected.startsWith(fill(texts.selected.split(' | ')[1], { count: 128, size: '' }).split(' · ')[0]), selected)
    assert.equal((await page.locator('[data-uninstall="batch-limit"]').textContent()).trim(), fill(texts.batchLimit, { count: 128 }))
    assert.equal(await page.locator('button[data-action="select-all"]').isDisabled(), true)
    saveArtifact('uninstall-batch-limit.png', await page.screenshot())
    // The chosen 128 prepare: the plan dialog opens, no error.
    await page.locator('button[data-action="uninstall"]').click()
    await page.locator('[role="dialog"]').waitFor()
    assert.equal(namesake.exitCode, null, 'the namesake still runs')

    // A client that sends more anyway is refused with its reason, as the request's fault.
    const many = Array.from({ length: 129 }, (_, index) => ({ applicationId: `application-${index}`, componentIds: ['native'] }))
    const refused = await callCommand(app, 'prepare_application_uninstall_batch', { selections: many, catalogRevision: 'any' })
    assert.equal(refused.body.code, 'invalidInput')
    assert.equal(refused.body.retryable, false)
    assert.equal(refused.body.details.reason, 'tooManyApplications')
  })

  test('puts the toolbar before the list, which is one tab stop used with the arrow keys', { timeout: 90_000 }, async () => {
    const sandbox = seededMachine()
    suite.cleanups.push(async () => sandbox.remove())
    addManyApplications(sandbox, 60)
    const page = await open(sandbox, 'en-US')
    const focused = () => page.evaluate(() => document.activeElement?.dataset.action ?? document.activeElement?.getAttribute('role'))
    await page.locator('button[data-action="select-all"]').focus()
    const order = []
    for (let i = 0; i < 4; i += 1) {
      await page.keyboard.press('Tab')
      order.push(await focused())
    }
    // Select all, then the next enabled action (Uninstall is disabled with nothing selected), then the list, then out of it.
    assert.equal(order.indexOf('listbox'), order.lastIndexOf('listbox'), order.join(', '))
    assert.ok(order.includes('listbox'), order.join(', '))
    assert.notEqual(order.at(-1), 'listbox', order.join(', '))
    await page.locator('[data-uninstall="list"]').evaluate(() => document.querySelector('.qf-uninstall__list').focus())
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press(' ')
    const active = page.locator('[data-uninstall="list"] > li[data-active="true"]')
    assert.equal(await active.getAttribute('data-selected'), 'true')
    assert.equal(await page.locator('[data-uninstall="list"] > li[data-selected="true"]').count(), 1)
    await page.keyboard.press('End')
    const last = await page.locator('[data-uninstall="list"] > li[data-active="true"] strong').textContent()
    const names = Array.from({ length: 60 }, (_, index) => manyName(index))
    names.push('MachineTool', 'Registered Tool', 'User Tool')
    const collator = new Intl.Collator('en-US', { numeric: true, sensitivity: 'base' })
    assert.equal(last, names.sort(collator.compare).at(-1))
    // The active row is the list's active descendant, and Enter opens its details.
    const id = await page.locator('.qf-uninstall__list').getAttribute('aria-activedescendant')
    assert.equal(await page.locator('[data-uninstall="list"] > li[data-active="true"]').getAttribute('id'), id)
    await page.keyboard.press('Enter')
    await page.locator('[data-uninstall="details"]').waitFor()
    assert.ok(await page.locator('[data-uninstall="list"]').evaluate(() => document.activeElement.classList.contains('qf-uninstall__list')))
  })
})
