import fs from 'node:fs'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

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
    // English, the fallback, is built in: the shell has its texts before any table arrives.
    expect(i18n.global.availableLocales).toEqual(['en-US'])
    expect(translate('errorTitles.operationFailed')).toBe('Operation failed')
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

/**
 * The app store over a fresh translation facility whose tables of `failing` cannot be loaded and
 * whose tables of `slow` arrive only after `SLOW_TABLE_MS`.
 */
const SLOW_TABLE_MS = 300
async function appWithFailingTables(failing: string[], slow: string[] = []) {
  vi.resetModules()
  for (const locale of failing) {
    vi.doMock(`@/locales/${locale}.json`, () => {
      throw new Error(`the ${locale} table failed`)
    })
  }
  for (const locale of slow) {
    vi.doMock(`@/locales/${locale}.json`, async () => {
      await new Promise((resolve) => setTimeout(resolve, SLOW_TABLE_MS))
      return { default: table(locale) }
    })
  }
  const saved: unknown[] = []
  vi.doMock('@/services/keyValueStore', () => ({
    settingsDocument: { get: async () => undefined, set: async (_key: string, value: unknown) => void saved.push(value), delete: async () => undefined },
  }))
  vi.doMock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))
  const { createPinia, setActivePinia } = await import('pinia')
  setActivePinia(createPinia())
  const i18n = await import('@/i18n')
  const { useAppStore } = await import('@/stores/app')
  const { useToastStore } = await import('@/stores/toasts')
  return { i18n, app: useAppStore(), toasts: useToastStore(), saved }
}

describe('a language whose table fails', () => {
  afterEach(() => {
    for (const locale of ['ja-JP', 'zh-CN', 'zh-TW']) vi.doUnmock(`@/locales/${locale}.json`)
  })
  const failures = [
    ['en-US', 'Language not available', 'The texts of 繁體中文 could not be loaded, so Quillfern stays in English. Choose the language again to try once more.'],
    ['ja-JP', '言語を利用できません', '繁體中文 のテキストを読み込めなかったため、日本語 のまま表示しています。もう一度試すには、言語をもう一度選択してください。'],
  ] as const

  it.each(failures)('is said in %s, keeps the language shown selected, and is not saved', { timeout: 30_000 }, async (shown, title, message) => {
    const { i18n, app, toasts, saved } = await appWithFailingTables(['zh-TW'])
    await app.saveSettings({ ...app.settings, language: shown })
    expect(i18n.activeLocale()).toBe(shown)
    saved.length = 0
    expect(await app.saveSettings({ ...app.settings, language: 'zh-TW' })).toBe(true)
    expect(i18n.activeLocale()).toBe(shown)
    expect(app.settings.language).toBe(shown)
    expect(saved).toEqual([expect.objectContaining({ language: shown })])
    expect(app.errorCode).toBeNull()
    expect(toasts.toasts).toEqual([expect.objectContaining({ id: 'language-unavailable', kind: 'warning', title, description: message })])
    expect(app.languageLoading).toBeNull()
  })

  it('at the start leaves the screens in built-in English, never raw keys, and keeps the saved choice', { timeout: 30_000 }, async () => {
    const { i18n, app, toasts } = await appWithFailingTables(['ja-JP'])
    app.settings = { ...app.settings, language: 'ja-JP' }
    expect(await app.showLanguage('ja-JP', 1000)).toBe(false)
    expect(i18n.activeLocale()).toBe('en-US')
    expect(i18n.translate('errorTitles.operationFailed')).toBe('Operation failed')
    expect(i18n.translate('navigation.history')).toBe(table('en-US').navigation.history)
    expect(toasts.toasts[0].description).toBe(
      'The texts of 日本語 could not be loaded, so Quillfern stays in English. Choose the language again to try once more.',
    )
    expect(app.settings.language).toBe('ja-JP')
  })

  it('a table slower than the start waits shows once it is in', { timeout: 30_000 }, async () => {
    const { i18n, app } = await appWithFailingTables([], ['ja-JP'])
    expect(await app.showLanguage('ja-JP', 0)).toBe(false)
    expect(app.languageLoading).toBe('ja-JP')
    await vi.waitFor(() => expect(i18n.activeLocale()).toBe('ja-JP'), { timeout: 20_000 })
    expect(app.languageLoading).toBeNull()
  })

  it.each([
    ['en-US', 'Duplicates deleted'],
    ['ja-JP', '重複ファイルを削除しました'],
  ] as const)('a toast shown in %s is written again in the language switched to', { timeout: 30_000 }, async (first, title) => {
    const { i18n, toasts } = await appWithFailingTables([])
    await i18n.loadLanguage(first)
    toasts.show({ id: 'result', kind: 'success', title: () => i18n.translate('duplicateFiles.deleteResult.title'), description: () => 'as it stands' })
    expect(toasts.toasts[0].title).toBe(title)
    await i18n.loadLanguage(first === 'en-US' ? 'ja-JP' : 'en-US')
    toasts.rewrite()
    expect(toasts.toasts[0].title).toBe(first === 'en-US' ? '重複ファイルを削除しました' : 'Duplicates deleted')
    expect(toasts.toasts[0].description).toBe('as it stands')
  })
})

describe('a theme chosen while a slow language table loads', () => {
  afterEach(() => vi.doUnmock('@/locales/ja-JP.json'))

  it('stays chosen: the language saved after it brings only the language', { timeout: 30_000 }, async () => {
    const { i18n, app, saved } = await appWithFailingTables([], ['ja-JP'])
    await app.saveSettings({ ...app.settings, language: 'en-US', theme: 'light' })
    const language = app.saveSettings({ ...app.settings, language: 'ja-JP' })
    expect(await app.saveSettings({ ...app.settings, theme: 'dark' })).toBe(true)
    expect(await language).toBe(true)
    expect(i18n.activeLocale()).toBe('ja-JP')
    expect(app.settings).toMatchObject({ language: 'ja-JP', theme: 'dark' })
    expect(saved.at(-1)).toMatchObject({ language: 'ja-JP', theme: 'dark' })
  })
})
