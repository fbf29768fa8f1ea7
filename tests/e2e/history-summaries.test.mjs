// The history list in summary form, through the real executable: list_history with `summaries`
// leaves out the file lists of large-file records (details null) and with `operationId` answers
// that one record whole, while a call without arguments still answers every record whole. The
// History page in headless Chromium lists the summaries and fetches a record's files when it opens.
import assert from 'node:assert/strict'
import path from 'node:path'
import { describe, test } from 'node:test'
import { appendHistoryRecords, browserSuite, callCommand, enUS, inLanguage, jaJP, navigateTo, saveArtifact, until } from './harness.mjs'

async function historyWithRecords(suite, sandbox, app) {
  assert.equal((await callCommand(app, 'list_history', {})).status, 200)
  const [lock] = sandbox.findFiles('history.lock')
  assert.ok(lock, 'history.lock exists after listing')
  await appendHistoryRecords(path.dirname(path.dirname(lock)), 'kept', 3)
}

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
})
