import fs from 'node:fs'
import { beforeEach, describe, expect, it, vi } from 'vitest'

const table = (locale: string) =>
  JSON.parse(fs.readFileSync(new URL(`../../src/locales/${locale}.json`, import.meta.url), 'utf8')) as {
    navigation: Record<string, string>
  }

/** A translation facility as the app starts it: no table loaded yet. */
async function freshI18n() {
  vi.resetModules()
  return import('@/i18n')
}

describe('locale loading', () => {
  beforeEach(() => vi.resetModules())

  it('loads only the shown language and the fallback, and shows its texts once loaded', async () => {
    const { i18n, loadLanguage, translate, activeLocale } = await freshI18n()
    expect(i18n.global.availableLocales).toEqual([])
    expect(await loadLanguage('ja-JP')).toBe('ja-JP')
    expect(activeLocale()).toBe('ja-JP')
    expect(translate('navigation.history')).toBe(table('ja-JP').navigation.history)
    expect([...i18n.global.availableLocales].sort()).toEqual(['en-US', 'ja-JP'])
  })

  it.each(['zh-CN', 'zh-TW', 'en-US'])('switches to %s with its texts on every screen key', async (locale) => {
    const { loadLanguage, translate } = await freshI18n()
    await loadLanguage('ja-JP')
    await loadLanguage(locale)
    for (const [key, text] of Object.entries(table(locale).navigation)) {
      if (typeof text === 'string') expect(translate(`navigation.${key}`)).toBe(text)
    }
  })

  it('keeps the language asked last when switches overlap, and the shown one until the new table is in', async () => {
    const { loadLanguage, activeLocale } = await freshI18n()
    await loadLanguage('en-US')
    const first = loadLanguage('zh-TW')
    const second = loadLanguage('ja-JP')
    expect(activeLocale()).toBe('en-US')
    await Promise.all([first, second])
    expect(activeLocale()).toBe('ja-JP')
  })

  it('takes an unknown language as the fallback', async () => {
    const { i18n, loadLanguage } = await freshI18n()
    expect(await loadLanguage('fr-FR')).toBe('en-US')
    expect(i18n.global.availableLocales).toEqual(['en-US'])
  })
})
