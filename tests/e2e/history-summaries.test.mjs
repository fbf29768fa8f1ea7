// The history list in summary form, through the real executable: list_history with `summaries`
// leaves out the details of every record but an uninstall (details null) and with `operationId`
// answers that one record whole, while a call without arguments still answers every record whole.
// The History page in headless Chromium lists the summaries and fetches a record's files when it
// opens; with the history held by another process it opens at once, says the history is busy
// (never a running disk task), shows the rows by itself once the history is free (and a record's
// files in its open dialog), and drops the records cleared meanwhile when one is opened.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import {
  appendHistoryRecords,
  browserSuite,
  callCommand,
  commandRefusal,
  enUS,
  expectPageErrors,
  holdHistoryLock,
  inLanguage,
  jaJP,
  navigateTo,
  saveArtifact,
  until,
} from './harness.mjs'

async function historyWithRecords(suite, sandbox, app) {
  assert.equal((await callCommand(app, 'list_history', {})).status, 200)
  const [lock] = sandbox.findFiles('history.lock')
  assert.ok(lock, 'history.lock exists after listing')
  const storageRoot = path.dirname(path.dirname(lock))
  await appendHistoryRecords(storageRoot, 'kept', 3)
  return storageRoot
}

const squeeze = (text) => text.replace(/\s+/g, ' ').trim()

describe('the history in summary form', () => {
  const suite = browserSuite()

  test('list_history answers summaries on request, one record whole by its id, and every record whole by default', { timeout: 60_000 }, async () => {
    const { sandbox, app } = await suite.application()
    await historyWithRecords(suite, sandbox, app)

    const whole = (await callCommand(app, 'list_history', {})).body
    assert.deepEqual(whole.map((record) => record.operationId), ['kept-2', 'kept-1', 'kept-0'])
    assert.equal(whole[0].details.type, 'largeFileCleanup')

    const summaries = await callCommand(app, 'list_history', { summaries: true })
    assert.equal(summaries.status, 200, JSON.stringify(summaries.body))
    assert.deepEqual(
      summaries.body,
      whole.map((record) => ({ ...record, details: null })),
    )

    const one = await callCommand(app, 'list_history', { operationId: 'kept-1' })
    assert.deepEqual(one.body, [whole[1]])
    assert.deepEqual((await callCommand(app, 'list_history', { operationId: 'gone' })).body, [])
    const refused = await app.post('ipc/list_history', JSON.stringify({ summaries: 'yes' }))
    assert.notEqual(refused.status, 200, refused.text)
  })

  test('a startup or settings summary says its kind of change instead of its items; an uninstall stays whole', { timeout: 60_000 }, async () => {
    const { sandbox, app } = await suite.application()
    const storageRoot = await historyWithRecords(suite, sandbox, app)
    const historyFile = path.join(storageRoot, 'data', 'history.json')
    const stored = JSON.parse(fs.readFileSync(historyFile, 'utf8'))
    const base = { schemaVersion: 2, startedAtMs: 1, finishedAtMs: 2, outcome: 'completed', dryRun: false, selectedItemCount: 2, affectedItemCount: 2, expectedBytes: 0, releasedBytes: null, releasedBytesIsEstimate: false, failedItemCount: 0 }
    const item = (id, desiredState) => ({ itemId: id, displayName: id, previousState: 'enabled', desiredState, status: 'changed', failureReason: null })
    const startup = (operationId, states) => ({
      ...base,
      operationId,
      category: 'startupManagement',
      details: { type: 'startupManagement', payload: { planId: 'plan', items: states.map((state, index) => item(`item-${index}`, state)) } },
    })
    const settings = (operationId, restoration, targets) => ({
      ...base,
      operationId,
      category: 'systemOptimization',
      details: {
        type: 'systemOptimization',
        payload: { planId: 'plan', restoration, items: targets.map((target, index) => ({ settingId: `setting.${index}`, status: 'changed', failureReason: null, desiredOptimized: target })) },
      },
    })
    stored.records.unshift(
      startup('off', ['disabled', 'disabled']),
      startup('mixed', ['disabled', 'removed']),
      settings('restored', true, [null, false]),
      settings('both', false, [true, false]),
    )
    fs.writeFileSync(historyFile, JSON.stringify(stored))
    const summaries = await callCommand(app, 'list_history', { summaries: true })
    assert.equal(summaries.status, 200, JSON.stringify(summaries.body))
    assert.deepEqual(
      summaries.body.slice(0, 4).map((record) => [record.operationId, record.details, record.change]),
      [
        ['off', null, 'startupDisabled'],
        ['mixed', null, undefined],
        ['restored', null, 'settingsRestored'],
        ['both', null, 'settingsOptimizedAndRestored'],
      ],
    )
    const whole = await callCommand(app, 'list_history', { operationId: 'off' })
    assert.equal(whole.body[0].details.payload.items.length, 2)
    assert.equal(whole.body[0].change, undefined)
  })

  for (const [language, texts, tag] of [
    ['en-US', enUS, 'en'],
    ['ja-JP', jaJP, 'ja'],
  ]) {
    test(`the page lists summaries and fetches a record's files when it opens (${language})`, { timeout: 60_000 }, async () => {
      const { sandbox, app } = await suite.application()
      await historyWithRecords(suite, sandbox, app)
      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      const asked = []
      page.on('request', (request) => {
        if (new URL(request.url()).pathname.endsWith('/list_history')) asked.push(JSON.parse(request.postData() || '{}'))
      })
      await navigateTo(page, 'history')
      const row = page.locator('tr.qf-history__row[data-operation-id="kept-1"]')
      await row.waitFor()
      assert.deepEqual(asked, [{ summaries: true }])
      assert.equal(await page.locator('tr.qf-history__row').count(), 3)
      assert.equal((await row.locator('td').first().locator('strong').textContent()).trim(), texts.history.categories.largeFileCleanup)

      await row.locator('button').click()
      const item = page.locator('.qf-dialog .qf-history__items li')
      await item.first().waitFor()
      assert.match(await item.first().textContent(), /kept-1\.bin/)
      assert.deepEqual(asked, [{ summaries: true }, { operationId: 'kept-1' }])
      await until(async () => (await page.locator('[data-history="loading-items"]').count()) === 0, 'the items loaded')
      saveArtifact(`history-summary-opened-${tag}.png`, await page.screenshot())
    })
  }

  for (const [language, texts, tag] of [
    ['en-US', enUS, 'en'],
    ['ja-JP', jaJP, 'ja'],
  ]) {
    test(`a history held by another process opens the page, is said busy, shows its rows once free without a click, and records gone meanwhile are dropped (${language})`, { timeout: 120_000 }, async () => {
      const { sandbox, app } = await suite.application()
      const storageRoot = await historyWithRecords(suite, sandbox, app)
      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      expectPageErrors(page, commandRefusal('list_history'))
      await page.setViewportSize({ width: 1024, height: 700 })
      let release = await holdHistoryLock(storageRoot)
      try {
        // The page opens while the list waits for the lock, and says that it is loading.
        await page.locator('nav.qf-sidebar button[data-page="history"]').click()
        await page.locator('[data-history="loading"]').waitFor()
        assert.equal((await page.locator('main.qf-app-shell__page h1').textContent()).trim(), texts.navigation.history)
        saveArtifact(`history-busy-loading-${tag}.png`, await page.screenshot())
        // Then that the history is busy: no disk task, nothing to cancel.
        const problem = page.locator('[data-history="problem-busy"]')
        await problem.waitFor({ timeout: 60_000 })
        const busy = texts.history.problems.busy
        assert.ok(squeeze(await problem.textContent()).startsWith(squeeze(`${busy.title} ${busy.message}`)))
        assert.equal(await page.locator('.qf-toast[data-toast-id="application-error"]').count(), 0)
        assert.ok(!squeeze(await page.locator('body').textContent()).includes(texts.errorTitles.operationBusy))
        saveArtifact(`history-busy-${tag}.png`, await page.screenshot())
      } finally {
        await release()
      }
      // Free again: the rows come by themselves, within 10 s, with no click on Try again.
      const freedAt = Date.now()
      await page.locator('tr.qf-history__row[data-operation-id="kept-1"]').waitFor({ timeout: 10_000 })
      assert.ok(Date.now() - freedAt < 10_000)
      assert.equal(await page.locator('[data-history^="problem"]').count(), 0)

      // A record opened while the history is busy again says so in its dialog, and shows its
      // files once the history is free, without a click.
      release = await holdHistoryLock(storageRoot)
      try {
        await page.locator('tr.qf-history__row[data-operation-id="kept-1"] button').click()
        const recordBusy = page.locator('.qf-dialog [data-history="record-busy"]')
        await recordBusy.waitFor({ timeout: 60_000 })
        assert.ok(squeeze(await recordBusy.textContent()).includes(texts.history.recordBusy))
        saveArtifact(`history-record-busy-${tag}.png`, await page.screenshot())
      } finally {
        await release()
      }
      await page.locator('.qf-dialog .qf-history__items li').first().waitFor({ timeout: 10_000 })
      assert.match(await page.locator('.qf-dialog .qf-history__items li').first().textContent(), /kept-1\.bin/)
      await page.keyboard.press('Escape')
      await until(async () => (await page.locator('.qf-dialog').count()) === 0, 'the dialog closed')

      // Cleared meanwhile: opening a record says it is gone, and the list read again drops every
      // row that is gone, not only the one opened.
      assert.equal((await callCommand(app, 'clear_history', {})).status, 200)
      await page.locator('tr.qf-history__row[data-operation-id="kept-1"] button').click()
      const gone = page.locator('.qf-toast[data-toast-id="history-record-gone"]')
      await gone.waitFor()
      assert.ok(squeeze(await gone.textContent()).includes(texts.history.gone.title))
      await until(async () => (await page.locator('tr.qf-history__row').count()) === 0, 'every gone record dropped')
      assert.equal(await page.locator('.qf-dialog').count(), 0)
      saveArtifact(`history-record-gone-${tag}.png`, await page.screenshot())
    })
  }
})
