// Translation tables on demand: the first load brings only the shown language's texts (and the
// fallback's), and a switch of language loads the new table before the screens show it. A table
// that fails leaves the screens in English (built in, never raw keys) with the shown language
// selected and the failed one not saved; a slow one shows the loading splash until it arrives.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { browserSuite, enUS, expectPageErrors, inLanguage, jaJP, repoRoot, saveArtifact, until } from './harness.mjs'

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

  const fill = (text, values) => text.replace(/\{(\w+)\}/g, (_, name) => values[name])
  const squeeze = (text) => text.replace(/\s+/g, ' ').trim()
  /** Answers the table of `locale` with an error. */
  const failTable = (page, locale) => page.route(new RegExp(`/assets/${locale}-[^/]*\\.js$`), (route) => route.fulfill({ status: 500, body: 'failed' }))
  const expectTableFailure = (page) => expectPageErrors(page, 'language_load_failed', /Failed to load resource: the server responded with a status of 500/, /Failed to fetch dynamically imported module/)
  const noRawKeys = async (page) => {
    const text = await page.locator('body').textContent()
    assert.doesNotMatch(text, /\b(errorTitles|errors|errorReasons|navigation|settings|history)\.[a-zA-Z]+/, 'a raw key is shown')
  }

  test('a failing table leaves the screens in English, the shown language selected and the failed one unsaved', { timeout: 90_000 }, async () => {
    const { app } = await application()
    // First start in Japanese, the Japanese table failing: English texts, said in a warning.
    const page = await openPage(app, {
      beforeLoad: async (page) => {
        expectTableFailure(page)
        await inLanguage('ja-JP')(page)
        await failTable(page, 'ja-JP')
        await failTable(page, 'zh-TW')
      },
    })
    await page.setViewportSize({ width: 1024, height: 700 })
    const toast = page.locator('.qf-toast[data-toast-id="language-unavailable"]')
    await toast.waitFor()
    const unavailable = enUS.settings.languageUnavailable
    const names = enUS.settings.languageNames
    assert.equal(await page.locator('html').getAttribute('lang'), 'en-US')
    assert.ok(squeeze(await toast.textContent()).includes(fill(unavailable.message, { language: names['ja-JP'], shown: names['en-US'] })))
    assert.equal(await page.locator('nav.qf-sidebar button[data-page="history"]').getAttribute('aria-label'), enUS.navigation.history)
    await noRawKeys(page)
    saveArtifact('locale-table-failed-first-start-en.png', await page.screenshot())

    // A switch to a language whose table fails: English stays, and so does its selection.
    await page.locator('nav.qf-sidebar button[data-page="settings"]').click()
    const select = page.locator('select[data-setting="language"]')
    await select.selectOption('zh-TW')
    await until(async () => squeeze(await toast.textContent()).includes(names['zh-TW']), 'the zh-TW warning')
    await until(async () => (await select.inputValue()) === 'en-US', 'English selected again')
    assert.equal(await page.locator('html').getAttribute('lang'), 'en-US')
    assert.equal((await page.locator('main.qf-app-shell__page h1').textContent()).trim(), enUS.navigation.settings)
    await noRawKeys(page)
    saveArtifact('locale-table-failed-switch-en.png', await page.screenshot())

    // The failed choice was not saved: a new start with every table there is in Japanese, the
    // language saved or resolved before, never in Traditional Chinese.
    const again = await openPage(app, { beforeLoad: inLanguage('ja-JP') })
    await until(async () => (await again.locator('html').getAttribute('lang')) === 'ja-JP', 'Japanese after the restart')
    await again.locator('nav.qf-sidebar button[data-page="settings"]').click()
    assert.equal(await again.locator('select[data-setting="language"]').inputValue(), 'ja-JP')
  })

  test('a slow table shows the loading splash, then the screens in that language', { timeout: 90_000 }, async () => {
    const { app } = await application()
    let splashWhileLoading = null
    const page = await openPage(app, {
      beforeLoad: async (page) => {
        await inLanguage('ja-JP')(page)
        await page.route(/\/assets\/ja-JP-[^/]*\.js$/, async (route) => {
          await until(async () => page.locator('.qf-splash').isVisible(), 'the splash')
          splashWhileLoading = await page.locator('.qf-splash').isVisible()
          saveArtifact('locale-table-slow-splash.png', await page.screenshot())
          await new Promise((resolve) => setTimeout(resolve, 1500))
          await route.continue()
        })
      },
    })
    assert.equal(splashWhileLoading, true)
    await until(async () => (await page.locator('html').getAttribute('lang')) === 'ja-JP', 'Japanese')
    assert.equal(await page.locator('nav.qf-sidebar button[data-page="history"]').getAttribute('aria-label'), jaJP.navigation.history)
    assert.equal(await page.locator('.qf-toast').count(), 0)
    await noRawKeys(page)
    saveArtifact('locale-table-slow-shown-ja.png', await page.screenshot())
  })
})
