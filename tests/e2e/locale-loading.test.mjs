// Translation tables on demand: the first load brings only the shown language's texts (and the
// fallback's), and a switch of language loads the new table before the screens show it.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { browserSuite, enUS, jaJP, repoRoot, until } from './harness.mjs'

describe('locale loading', () => {
  const { application, openPage } = browserSuite()
  const table = (locale) => JSON.parse(fs.readFileSync(path.join(repoRoot, 'ui', 'src', 'locales', `${locale}.json`), 'utf8'))
  const tables = { 'en-US': enUS, 'ja-JP': jaJP, 'zh-CN': table('zh-CN'), 'zh-TW': table('zh-TW') }
  // A text each table alone holds.
  const ownText = (locale) => tables[locale].history.subtitle

  test('the first load holds one language; each switch shows the new language once its table is in', { timeout: 90_000 }, async () => {
    const { app } = await application()
    const scripts = []
    const page = await openPage(app, {
      beforeLoad: (page) =>
        page.on('response', (response) => {
          if (response.request().resourceType() === 'script') scripts.push(response.text())
        }),
    })
    const loaded = async () => (await Promise.all(scripts)).join('\n')
    const first = await loaded()
    assert.ok(first.includes(ownText('en-US')), 'the English texts are loaded')
    for (const locale of ['ja-JP', 'zh-CN', 'zh-TW']) assert.ok(!first.includes(ownText(locale)), `no ${locale} texts at the first load`)

    await page.locator('nav.qf-sidebar button[data-page="settings"]').click()
    for (const locale of ['ja-JP', 'zh-TW', 'zh-CN', 'en-US']) {
      await page.locator('select[data-setting="language"]').selectOption(locale)
      await until(async () => (await page.locator('html').getAttribute('lang')) === locale, `the ${locale} locale`)
      assert.equal((await page.locator('main.qf-app-shell__page h1').textContent()).trim(), tables[locale].navigation.settings)
      const label = page.locator('nav.qf-sidebar button[data-page="history"]')
      assert.equal(await label.getAttribute('aria-label'), tables[locale].navigation.history)
      assert.ok((await loaded()).includes(ownText(locale)), `the ${locale} table was loaded`)
    }
    await page.locator('nav.qf-sidebar button[data-page="history"]').click()
    await until(async () => ((await page.locator('main.qf-app-shell__page').textContent()) ?? '').includes(ownText('en-US')), 'the history subtitle')
  })
})
