// The maintenance screen in headless Chromium against the real executable in loopback mode: on a
// sandbox machine whose Windows tools are copies of the multi-call stand-in, the catalogue with the
// statuses the machine gives, a dns-cache job followed to its end, a task run through the elevated
// helper (the program placed on the sandbox's drive) followed to its end and one whose prompt is
// declined, a job with its updates scripted in the browser, a page reload in the middle of a job that
// restores it from the runtime snapshot (and cancels it), screenshots in light, dark and Japanese; a
// machine where no elevation prompt can appear, whose tasks that need administrator rights are marked
// and cannot run (screenshots in English and Japanese); and the screen on the default machine a new
// user gets.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { describe, test } from 'node:test'
import {
  browserSuite,
  defaultMachineEnv,
  enUS,
  executable,
  inLanguage,
  installProgram,
  jaJP,
  navigateTo,
  saveArtifact,
  startApp,
  until,
} from './harness.mjs'
import { ENCODED, FLUSH_DNS, SERVICES, maintenanceSandbox, scAnswers } from './maintenance-sandbox.mjs'

const task = (name) => `windows.maintenance.${name}`
const DNS = task('dns-cache')
const INTEGRITY = task('system-integrity')
const texts = enUS.systemMaintenance
const itemText = (texts_, taskId) => texts_.items[taskId.replaceAll('.', '_')]

/**
 * A sandbox machine with the Windows tools as stand-in copies and the services `sc.exe` knows. With
 * `prompt` ("accept" or "decline") the program lies on its C: drive, the user is an administrator
 * who answers the elevation prompt so, and the system-integrity script reports its phases.
 */
function screenSandbox({ withoutTools = [], services = SERVICES, commands = {}, prompt } = {}) {
  if (prompt === 'unavailable') {
    // No prompt can appear: the user is no administrator and nothing is placed to start elevated.
    const all = { 'sc.exe': scAnswers(services), 'ipconfig.exe': FLUSH_DNS, ...commands }
    const elevation = { administrator: false, elevated: false, prompt }
    return { sandbox: maintenanceSandbox({ withoutTools, commands: all, elevation }).sandbox, program: executable }
  }
  const all = { 'sc.exe': scAnswers(services), 'ipconfig.exe': FLUSH_DNS, ...commands }
  if (prompt) {
    all['powershell.exe'] = [
      {
        arguments: ENCODED,
        progress: {
          lines: ['repairingComponentImage|', 'repairingComponentImage|40', 'checkingSystemFiles|', 'checkingSystemFiles|100'],
          lineDelayMs: 600,
        },
        // 3010: done, a restart finishes it.
        exitCode: 3010,
      },
    ]
  }
  const elevation = prompt ? { administrator: true, elevated: false, prompt } : undefined
  const { sandbox, driveC } = maintenanceSandbox({ withoutTools, commands: all, elevation })
  return { sandbox, program: prompt ? installProgram(driveC) : executable }
}

const row = (page, taskId) => page.locator(`.qf-maintenance__task[data-task-id="${taskId}"]`)
const scansLogged = (app) => app.stdout.split('system_maintenance_catalog_scanned').length - 1

/** Collects every text the progress line of `taskId` shows, as it changes. */
async function recordProgressLines(page, taskId) {
  await page.evaluate((id) => {
    window.__maintenanceLines = []
    const seen = () => {
      const line = document.querySelector(`.qf-maintenance__task[data-task-id="${id}"] [data-maintenance="progress"]`)
      const text = line?.textContent.trim()
      if (text && window.__maintenanceLines.at(-1) !== text) window.__maintenanceLines.push(text)
    }
    new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true })
  }, taskId)
  return () => page.evaluate(() => window.__maintenanceLines)
}

describe('the maintenance screen', () => {
  const suite = browserSuite()

  async function application(options) {
    const { sandbox, program } = screenSandbox(options)
    suite.cleanups.push(async () => sandbox.remove())
    const app = await startApp(sandbox, {}, { program })
    suite.cleanups.push(async () => {
      await app.stop()
    })
    return app
  }

  async function openMaintenance(app, { beforeLoad } = {}) {
    const page = await suite.openPage(app, { beforeLoad })
    await navigateTo(page, 'system-maintenance')
    await page.locator('[data-maintenance="summary"]').waitFor()
    return page
  }

  test('shows the catalogue with the statuses of the machine, in groups, in light, dark and Japanese', { timeout: 90_000 }, async () => {
    const app = await application({
      withoutTools: ['System32/ipconfig.exe'],
      services: SERVICES.filter((service) => service !== 'WSearch'),
    })
    const page = await openMaintenance(app)
    const rows = page.locator('.qf-maintenance__task')
    assert.equal(await rows.count(), 11)
    assert.equal(
      (await page.locator('[data-maintenance="summary"]').textContent()).trim(),
      texts.summary.replace('{count}', '11').replace('{recommended}', '0').replace('{unavailable}', '2'),
    )
    const unavailable = { [DNS]: 'toolUnavailable', [task('search-index')]: 'componentUnavailable' }
    for (let index = 0; index < 11; index++) {
      const entry = rows.nth(index)
      const taskId = await entry.getAttribute('data-task-id')
      const diagnostic = unavailable[taskId]
      assert.equal(await entry.getAttribute('data-availability'), diagnostic ? 'unavailable' : 'available', taskId)
      assert.equal((await entry.locator('.qf-maintenance__name').textContent()).trim(), itemText(texts, taskId).name)
      if (diagnostic) {
        assert.equal((await entry.locator('[data-maintenance="diagnostic"]').textContent()).trim(), texts.diagnostics[diagnostic])
        assert.equal(await entry.locator('[data-action="run"]').count(), 0)
      } else {
        assert.equal(await entry.locator('[data-action="run"]').isEnabled(), true, taskId)
      }
    }
    assert.equal(await row(page, INTEGRITY).locator('[data-badge="caution"]').count(), 1)
    assert.equal(await row(page, DNS).locator('[data-badge="elevation"]').count(), 0)
    saveArtifact('system-maintenance.png', await page.screenshot())

    await page.locator('[data-filter="network"]').click()
    assert.deepEqual(await rows.evaluateAll((entries) => entries.map((entry) => entry.dataset.taskId)), [DNS, task('time-sync')])
    await page.locator('[data-filter="recommended"]').click()
    await page.locator('[data-maintenance="empty"]').waitFor()
    await page.locator('[data-filter="all"]').click()

    // Dark, and the screen in Japanese (the browser's language; nothing saved yet).
    const dark = await openMaintenance(app, { beforeLoad: (next) => next.emulateMedia({ colorScheme: 'dark' }) })
    assert.equal(await dark.locator('html').getAttribute('data-theme'), 'dark')
    saveArtifact('system-maintenance-dark.png', await dark.screenshot())
    const japanese = await openMaintenance(app, { beforeLoad: inLanguage('ja-JP', 'ja') })
    assert.equal(await japanese.locator('html').getAttribute('lang'), 'ja-JP')
    assert.equal(
      (await row(japanese, DNS).locator('.qf-maintenance__name').textContent()).trim(),
      itemText(jaJP.systemMaintenance, DNS).name,
    )
    saveArtifact('system-maintenance-ja-JP.png', await japanese.screenshot())
    // Three pages opened the screen: the first scanned, the others restored its catalogue.
    assert.equal(scansLogged(app), 1)
  })

  test('runs dns-cache to its end, shows the live phase, then checks the catalogue again', { timeout: 60_000 }, async () => {
    const app = await application({
      commands: {
        'ipconfig.exe': [{ arguments: ['/flushdns'], stdout: 'Successfully flushed the DNS Resolver Cache.\r\n', exitCode: 0, delayMs: 1_500 }],
      },
    })
    const page = await openMaintenance(app)
    const dns = row(page, DNS)
    const lines = await recordProgressLines(page, DNS)
    await dns.locator('[data-action="run"]').click()
    // A standard task runs without a confirmation.
    assert.equal(await page.locator('.qf-dialog').count(), 0)
    await until(async () => (await dns.getAttribute('data-job-status')) === 'running', 'the running job')
    assert.equal(await dns.locator('[data-action="cancel"]').isEnabled(), true)
    await dns.scrollIntoViewIfNeeded()
    saveArtifact('system-maintenance-running.png', await page.screenshot())
    await until(async () => (await dns.getAttribute('data-result')) === 'completed', 'the completed job', 30_000)
    const seen = await lines()
    assert.ok(seen.some((line) => line.includes(texts.phases.refreshingNetwork)), JSON.stringify(seen))
    for (const line of seen) assert.match(line, / · \d+ s$/, line)
    assert.match((await dns.locator('[data-maintenance="result"]').textContent()).trim(), new RegExp(texts.results.completed))
    const last = page.locator('[data-maintenance="last-result"]')
    assert.match(await last.textContent(), new RegExp(`${itemText(texts, DNS).name}: ${texts.results.completed}`))
    // The finished job asked for a new scan, after which the task may run again.
    await until(() => scansLogged(app) === 2, 'the scan after the job')
    await until(async () => dns.locator('[data-action="run"]').isEnabled(), 'the run button again')
    assert.equal(await page.locator('.qf-toast[data-toast-id="application-error"]').count(), 0)
    await dns.scrollIntoViewIfNeeded()
    saveArtifact('system-maintenance-finished.png', await page.screenshot())
  })

  test('a task of the elevated helper asks first, waits for authorisation, shows its live phases and needs a restart', { timeout: 90_000 }, async () => {
    const app = await application({ prompt: 'accept' })
    const page = await openMaintenance(app)
    const integrity = row(page, INTEGRITY)
    const progress = integrity.locator('[data-maintenance="progress"]')
    const lines = await recordProgressLines(page, INTEGRITY)
    await integrity.locator('[data-action="run"]').click()
    const dialog = page.locator('.qf-dialog')
    await dialog.waitFor()
    assert.match(await dialog.textContent(), new RegExp(texts.confirm.title.replace('{task}', itemText(texts, INTEGRITY).name)))
    // Dismissed: nothing runs.
    await dialog.locator('[data-action="cancel"]').click()
    await until(async () => (await page.locator('.qf-dialog').count()) === 0, 'the closed dialog')
    assert.equal(await integrity.getAttribute('data-job-status'), 'none')

    await integrity.locator('[data-action="run"]').click()
    await page.locator('.qf-dialog [data-action="confirm"]').click()
    await until(async () => (await progress.count()) > 0 && (await progress.textContent()).includes(texts.phases.checkingSystemFiles), 'a live phase', 60_000)
    await integrity.scrollIntoViewIfNeeded()
    saveArtifact('system-maintenance-helper-phase.png', await page.screenshot())
    await until(async () => (await integrity.getAttribute('data-job-status')) === 'finished', 'the finished job', 60_000)
    assert.equal(await integrity.getAttribute('data-result'), 'completed')
    assert.match(await integrity.locator('[data-maintenance="result"]').textContent(), new RegExp(texts.restartRequired))

    const seen = await lines()
    const step = (current) => texts.progress.step.replace('{current}', current).replace('{total}', '2')
    const expected = [
      texts.phases.waitingForAuthorization,
      `${step(1)} · ${texts.phases.repairingComponentImage} · 40%`,
      `${step(2)} · ${texts.phases.checkingSystemFiles} · 100%`,
      texts.phases.verifying,
    ]
    let position = -1
    for (const text of expected) {
      const found = seen.findIndex((line, index) => index > position && line.startsWith(text))
      assert.ok(found > position, `${text} after position ${position} in ${JSON.stringify(seen)}`)
      position = found
    }
    // The back end recorded the same end, and the finished job asked it for a new scan.
    await app.waitForOutput('system_maintenance_task_native_finished')
    await until(() => scansLogged(app) === 2, 'the scan after the job')
    await integrity.scrollIntoViewIfNeeded()
    saveArtifact('system-maintenance-helper-task.png', await page.screenshot())
  })

  test('a declined elevation prompt ends the job as cancelled, nothing changed, and the task may run again', { timeout: 60_000 }, async () => {
    const app = await application({ prompt: 'decline' })
    const page = await openMaintenance(app)
    const timeSync = row(page, task('time-sync'))
    await timeSync.locator('[data-action="run"]').click()
    await until(async () => (await timeSync.getAttribute('data-result')) === 'cancelled', 'the declined job', 30_000)
    const shown = (await timeSync.locator('[data-maintenance="result"]').textContent()).trim()
    assert.match(shown, new RegExp(texts.results.cancelled))
    assert.match(shown, new RegExp(texts.mutation.notChanged))
    // It says why: the prompt was declined.
    assert.equal(shown, `${texts.lastRun.replace('{result}', texts.results.cancelled)} ${texts.promptDeclined} ${texts.mutation.notChanged}`)
    await until(async () => timeSync.locator('[data-action="run"]').isEnabled(), 'the run button again')
    assert.equal(await page.locator('.qf-toast[data-toast-id="application-error"]').count(), 0)
  })

  test('without an elevation prompt marks the tasks that need administrator rights, runs only the others, in English and Japanese', { timeout: 90_000 }, async () => {
    const app = await application({
      prompt: 'unavailable',
      commands: { 'ipconfig.exe': [{ arguments: ['/flushdns'], stdout: 'Successfully flushed the DNS Resolver Cache.\r\n', exitCode: 0, delayMs: 2_000 }] },
    })
    const page = await openMaintenance(app)
    assert.equal((await page.locator('[data-notice="elevation-unavailable"]').textContent()).trim(), texts.elevationUnavailable)
    assert.equal(
      (await page.locator('[data-maintenance="summary"]').textContent()).trim(),
      texts.summary.replace('{count}', '11').replace('{recommended}', '0').replace('{unavailable}', '9'),
    )
    const rows = page.locator('.qf-maintenance__task')
    const own = [DNS, task('explorer-cache')]
    for (let index = 0; index < 11; index++) {
      const entry = rows.nth(index)
      const taskId = await entry.getAttribute('data-task-id')
      if (own.includes(taskId)) {
        assert.equal(await entry.getAttribute('data-blocked'), 'false', taskId)
        assert.equal(await entry.locator('[data-action="run"]').isEnabled(), true, taskId)
        continue
      }
      assert.equal(await entry.getAttribute('data-blocked'), 'true', taskId)
      assert.equal(await entry.getAttribute('data-availability'), 'unavailable', taskId)
      assert.equal((await entry.locator('[data-badge="elevation-unavailable"]').textContent()).trim(), texts.badges.elevationUnavailable)
      assert.equal((await entry.locator('.qf-maintenance__availability').textContent()).trim(), texts.statuses.unavailable)
      assert.equal(await entry.locator('[data-action="run"]').count(), 0, taskId)
    }
    // Within a group too: the network group's time-sync needs administrator rights, dns-cache does not.
    await page.locator('[data-filter="network"]').click()
    assert.deepEqual(await rows.evaluateAll((entries) => entries.map((entry) => entry.dataset.blocked)), ['false', 'true'])
    await page.locator('[data-filter="all"]').click()
    saveArtifact('system-maintenance-no-elevation-en-US.png', await page.screenshot())

    // A running job shows its state alone, not the "Ready" of the last check beside it.
    const dns = row(page, DNS)
    await dns.locator('[data-action="run"]').click()
    await until(async () => (await dns.getAttribute('data-job-status')) === 'running', 'the running job')
    assert.equal(await dns.locator('.qf-maintenance__availability').count(), 0)
    assert.equal((await dns.locator('[data-maintenance="job"] .qf-maintenance__state').textContent()).trim(), texts.jobStatuses.running)
    await dns.scrollIntoViewIfNeeded()
    saveArtifact('system-maintenance-no-elevation-running.png', await page.screenshot())
    await until(async () => (await dns.getAttribute('data-result')) === 'completed', 'the completed job', 30_000)
    assert.doesNotMatch(app.stdout, /windows_system_maintenance_helper_elevation_started/)

    const japanese = await openMaintenance(app, { beforeLoad: inLanguage('ja-JP', 'ja') })
    assert.equal(await japanese.locator('html').getAttribute('lang'), 'ja-JP')
    const ja = jaJP.systemMaintenance
    assert.equal((await japanese.locator('[data-notice="elevation-unavailable"]').textContent()).trim(), ja.elevationUnavailable)
    assert.equal(
      (await row(japanese, INTEGRITY).locator('[data-badge="elevation-unavailable"]').textContent()).trim(),
      ja.badges.elevationUnavailable,
    )
    // The notice of the last result: its sentences follow each other without a space after "。".
    const last = (await japanese.locator('[data-maintenance="last-result"]').textContent()).trim()
    assert.doesNotMatch(last, /。 /)
    saveArtifact('system-maintenance-no-elevation-ja-JP.png', await japanese.screenshot())
  })

  test('shows waiting for authorisation, each live phase and a restart-required result (the job scripted)', { timeout: 60_000 }, async () => {
    const app = await application()
    // The job's commands and its event stream are answered here: each new connection of the page's
    // event stream carries the next scripted update, so every state shows on its own.
    const script = []
    const requests = []
    let job = null
    const page = await suite.openPage(app, {
      beforeLoad: async (next) => {
        await next.route('**/events?token=*', async (route) => {
          const scripted = script.shift()
          if (!scripted) await new Promise((resolve) => setTimeout(resolve, 150))
          const body = scripted ? `event: system-maintenance-job-updated\ndata: ${JSON.stringify(scripted)}\n\n` : ': idle\n\n'
          await route.fulfill({ status: 200, headers: { 'content-type': 'text/event-stream', 'cache-control': 'no-store' }, body })
        })
        await next.route('**/ipc/execute_system_maintenance', async (route) => {
          const { request } = JSON.parse(route.request().postData())
          requests.push(request)
          job = {
            executionId: 'system-maintenance-9-1',
            scanId: request.scanId,
            taskId: request.taskId,
            revision: 1,
            status: 'queued',
            cancelable: true,
            queuedAtMs: Date.now(),
            startedAtMs: null,
            finishedAtMs: null,
            progress: null,
            result: null,
          }
          await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(job) })
        })
      },
    })
    await navigateTo(page, 'system-maintenance')
    await page.locator('[data-maintenance="summary"]').waitFor()
    const integrity = row(page, INTEGRITY)
    const progress = integrity.locator('[data-maintenance="progress"]')
    const lines = await recordProgressLines(page, INTEGRITY)
    await integrity.locator('[data-action="run"]').click()
    await page.locator('.qf-dialog [data-action="confirm"]').click()
    await until(async () => (await integrity.getAttribute('data-job-status')) === 'queued', 'the queued job')
    assert.equal(requests.length, 1)
    assert.equal(requests[0].authorizationPrompt, texts.authorizationPrompt.replace('{task}', itemText(texts, INTEGRITY).name))

    const update = (revision, fields) => {
      job = { ...job, revision, ...fields }
      script.push(job)
    }
    const startedAtMs = Date.now()
    update(2, { status: 'running', startedAtMs, cancelable: false, progress: { phase: 'waitingForAuthorization', currentStep: null, totalSteps: null, percent: null } })
    await until(async () => (await progress.textContent()).includes(texts.phases.waitingForAuthorization), 'waiting for authorisation')
    assert.equal(await integrity.locator('[data-action="cancel"]').isDisabled(), true)
    await integrity.scrollIntoViewIfNeeded()
    saveArtifact('system-maintenance-authorization.png', await page.screenshot())

    update(3, { progress: { phase: 'repairingComponentImage', currentStep: 1, totalSteps: 2, percent: 35 } })
    const step = (current) => texts.progress.step.replace('{current}', current).replace('{total}', '2')
    await until(async () => (await progress.textContent()).startsWith(`${step(1)} · ${texts.phases.repairingComponentImage} · 35% · `), 'the first phase')
    assert.equal(await integrity.locator('[role="progressbar"]').getAttribute('aria-valuenow'), '35')
    // An update that arrives late (a lower revision) changes nothing.
    script.push({ ...job, revision: 2, progress: { phase: 'preparing', currentStep: null, totalSteps: null, percent: null } })
    update(4, { progress: { phase: 'checkingSystemFiles', currentStep: 2, totalSteps: 2, percent: 80 } })
    await until(async () => (await progress.textContent()).startsWith(`${step(2)} · ${texts.phases.checkingSystemFiles} · 80% · `), 'the second phase')
    saveArtifact('system-maintenance-phases.png', await page.screenshot())

    update(5, {
      status: 'finished',
      finishedAtMs: Date.now(),
      progress: null,
      result: { taskId: INTEGRITY, status: 'completed', mutationState: 'changed', verified: true, requiresRestart: true, failureReason: null },
    })
    await until(async () => (await integrity.getAttribute('data-result')) === 'completed', 'the completed job')
    // Each phase showed once, in order; the late update never took the line back.
    const phases = (await lines()).map((line) => Object.keys(texts.phases).find((phase) => line.includes(texts.phases[phase])))
    assert.deepEqual(
      phases.filter((phase, index) => phase !== phases[index - 1]),
      ['preparing', 'waitingForAuthorization', 'repairingComponentImage', 'checkingSystemFiles'],
    )
    const shown = (await integrity.locator('[data-maintenance="result"]').textContent()).trim()
    assert.match(shown, new RegExp(texts.restartRequired))
    assert.match(await page.locator('[data-maintenance="last-result"]').textContent(), new RegExp(texts.restartRequired))
    // The finished job asked the executable for a new scan.
    await until(() => scansLogged(app) === 2, 'the scan after the job')
    saveArtifact('system-maintenance-restart-required.png', await page.screenshot())
  })

  test('a page reloaded in the middle of a job shows it running again, from the runtime, and can cancel it', { timeout: 90_000 }, async () => {
    const app = await application({ commands: { 'ipconfig.exe': [{ arguments: ['/flushdns'], delayMs: 20_000 }] } })
    const page = await openMaintenance(app)
    const dns = row(page, DNS)
    await dns.locator('[data-action="run"]').click()
    await until(async () => (await dns.getAttribute('data-job-status')) === 'running', 'the running job')
    await until(async () => (await dns.locator('[data-maintenance="progress"]').textContent()).includes(texts.phases.refreshingNetwork), 'the phase')

    // A new load of the page (the token travels in the fragment of the start-up URL again).
    await page.goto('about:blank')
    await page.goto(app.url)
    await page.locator('#app .qf-app-shell').waitFor()
    await navigateTo(page, 'system-maintenance')
    const restored = row(page, DNS)
    await until(async () => (await restored.getAttribute('data-job-status')) === 'running', 'the restored job')
    assert.match(await restored.locator('[data-maintenance="progress"]').textContent(), new RegExp(texts.phases.refreshingNetwork))
    // Restored, not scanned again: the catalogue came with the runtime.
    assert.equal(scansLogged(app), 1)
    // The running job marks the page busy in the sidebar.
    assert.equal(await page.locator('nav.qf-sidebar button[data-page="system-maintenance"] .qf-sidebar__busy').count(), 1)
    await restored.scrollIntoViewIfNeeded()
    saveArtifact('system-maintenance-restored.png', await page.screenshot())

    await restored.locator('[data-action="cancel"]').click()
    await until(async () => (await restored.getAttribute('data-result')) === 'cancelled', 'the cancelled job', 30_000)
    assert.match(await restored.locator('[data-maintenance="result"]').textContent(), new RegExp(texts.results.cancelled))
    assert.equal(await page.locator('.qf-toast[data-toast-id="application-error"]').count(), 0)
  })
})

describe('the maintenance screen on the default machine', () => {
  const suite = browserSuite()

  test('shows the catalogue, or the failure of its scan with a way to try again, and never runs a tool', { timeout: 60_000 }, async () => {
    const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quillfern-default-maintenance-')))
    suite.cleanups.push(async () => fs.rmSync(root, { recursive: true, force: true }))
    const home = path.join(root, 'home')
    fs.mkdirSync(home)
    // No machine document and no Windows variables: C: is the host's "/" and nothing runs a tool.
    const app = await startApp({
      root,
      env: defaultMachineEnv(home, { QUILLFERN_SHELL_HOST: 'loopback' }),
    })
    suite.cleanups.push(async () => {
      await app.stop()
    })
    const page = await suite.openPage(app)
    await navigateTo(page, 'system-maintenance')
    const summary = page.locator('[data-maintenance="summary"]')
    const failed = page.locator('[data-maintenance="failed"]')
    await until(async () => (await summary.count()) + (await failed.count()) > 0, 'the catalogue or its failure')
    if ((await failed.count()) > 0) {
      // This machine has no Windows folder the scan accepts: the screen says so with the command's
      // own answer, the error display shows it, and trying again asks the back end again.
      assert.equal((await failed.textContent()).trim().startsWith(texts.scanFailed), true)
      await page.locator('.qf-toast[data-toast-id="application-error"]').waitFor()
      await app.waitForOutput('command_failed operation=scan_system_maintenance')
      await failed.locator('[data-action="retry-scan"]').click()
      await until(() => app.stdout.split('command_failed operation=scan_system_maintenance').length === 3, 'the second scan')
      await failed.waitFor()
      assert.equal(await page.locator('.qf-maintenance__task').count(), 0)
    } else {
      // Without the Windows tools no task can run.
      const rows = page.locator('.qf-maintenance__task')
      assert.equal(await rows.count(), 11)
      const statuses = await rows.evaluateAll((entries) => entries.map((entry) => entry.dataset.availability))
      assert.deepEqual(new Set(statuses), new Set(['unavailable']))
      assert.equal(await page.locator('.qf-maintenance__task [data-action="run"]').count(), 0)
    }
    assert.doesNotMatch(app.stdout, /system_maintenance_task_started/)
    saveArtifact('system-maintenance-default-machine.png', await page.screenshot())
  })
})
