// The translation facility: one precompiled table per locale. The en-US table, the fallback, is
// built into the application, so that every text the shell shows (an error, the language that could
// not be loaded) has its words before any other table arrives and whatever fails; each other table
// is its own chunk, loaded when its language is first used.
import { createI18n, type LocaleMessages, type VueMessageType } from 'vue-i18n'
import { formatBytes, formatInteger } from '@/shared/format'
import englishTable from '../locales/en-US.json'
import { FALLBACK_LOCALE, isLocale, type Locale } from './locales'

type Messages = LocaleMessages<VueMessageType>

export const i18n = createI18n({
  legacy: false,
  globalInjection: false,
  locale: FALLBACK_LOCALE,
  fallbackLocale: FALLBACK_LOCALE,
  messages: { [FALLBACK_LOCALE]: englishTable as unknown as Messages },
  missingWarn: false,
  fallbackWarn: false,
})

const tables = import.meta.glob<{ default: Messages }>(['../locales/*.json', '!../locales/en-US.json'])
const loads = new Map<Locale, Promise<void>>([[FALLBACK_LOCALE, Promise.resolve()]])
let languageRequest = 0

/** Loads a locale's table once; a failed load is tried again the next time. */
export function loadLocaleMessages(locale: Locale): Promise<void> {
  let load = loads.get(locale)
  if (!load) {
    const table = tables[`../locales/${locale}.json`]
    load = (table ? table() : Promise.reject(new Error(`no messages for ${locale}`))).then((module) => {
      i18n.global.setLocaleMessage(locale, module.default)
    })
    load.catch(() => loads.delete(locale))
    loads.set(locale, load)
  }
  return load
}

/**
 * Sets the translation locale (en-US for anything else than the four) and the root's lang. The
 * locale's table must be loaded already; `loadLanguage` loads it first.
 */
export function applyLanguage(language: string): Locale {
  const locale = isLocale(language) ? language : FALLBACK_LOCALE
  languageRequest += 1
  i18n.global.locale.value = locale
  if (typeof document !== 'undefined') document.documentElement.lang = locale
  return locale
}

/**
 * Loads the language's table, then makes it the active language; of requests that overlap, the
 * latest wins. A table that cannot be loaded leaves the language as it was (and fails).
 */
export async function loadLanguage(language: string): Promise<Locale> {
  const locale = isLocale(language) ? language : FALLBACK_LOCALE
  const request = ++languageRequest
  await loadLocaleMessages(locale)
  if (request === languageRequest) applyLanguage(locale)
  return activeLocale()
}

export function activeLocale(): Locale {
  const locale = i18n.global.locale.value
  return isLocale(locale) ? locale : FALLBACK_LOCALE
}

// A sentence puts a space before a value that starts with a digit ("释放 {size}"); where the value
// is itself a text that starts with an ideograph or kana ("约 670 MB"), the space would stand between
// two words of one Chinese or Japanese phrase. Such a value is marked while the sentence is written,
// and the space before it dropped where both sides are ideographs or kana.
const VALUE_MARK = '\u2063'
const STARTS_CJK = /^[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}]/u
const SPACE_BEFORE_MARK = /([\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}]) \u2063(?=[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}])/gu

function marked(named: Record<string, unknown>): Record<string, unknown> {
  const values: Record<string, unknown> = {}
  for (const [name, value] of Object.entries(named)) values[name] = typeof value === 'string' && STARTS_CJK.test(value) ? VALUE_MARK + value : value
  return values
}

const unmarked = (text: string): string => (text.includes(VALUE_MARK) ? text.replace(SPACE_BEFORE_MARK, '$1').replaceAll(VALUE_MARK, '') : text)

export const translate: (key: string, named?: Record<string, unknown>) => string = (key, named) =>
  named ? unmarked(i18n.global.t(key, marked(named))) : i18n.global.t(key)

/**
 * A message with plural forms ("1 file deleted | {count} files deleted"): the form is chosen by
 * `count` as a number, and `{count}` shows it formatted in the active locale ("1,088").
 */
export function translatePlural(key: string, count: number, named: Record<string, unknown> = {}): string {
  return unmarked(i18n.global.t(key, marked({ count: formatInteger(count, activeLocale()), ...named }), count))
}

/** A size that was freed: "about 670 MB" where it is an estimate, else "670 MB". */
export function freedSizeText(bytes: number, estimate: boolean): string {
  const size = formatBytes(bytes)
  return estimate ? translate('common.aboutSize', { size }) : size
}

/** A message of the precompiled tables: the production build holds message trees, not strings or functions. */
function isCompiledMessage(node: unknown): boolean {
  if (typeof node !== 'object' || node === null) return false
  const message = node as Record<string, unknown>
  return (message.t ?? message.type) === 0 && ('b' in message || 'body' in message)
}

/**
 * A message looked up as a nested path of objects (keys may contain dots), with the en-US fallback;
 * `plural` chooses among its plural forms.
 */
export function lookupNested(path: readonly string[], named?: Record<string, unknown>, plural?: number): string | null {
  for (const locale of [activeLocale(), FALLBACK_LOCALE]) {
    let node: unknown = i18n.global.getLocaleMessage(locale)
    for (const key of path) {
      node = typeof node === 'object' && node !== null ? (node as Record<string, unknown>)[key] : undefined
    }
    if (node !== undefined && node !== null && (typeof node !== 'object' || isCompiledMessage(node))) {
      // Compiled messages (functions or message trees); render them with the runtime.
      const message = node as Parameters<typeof i18n.global.rt>[0]
      if (plural !== undefined) return i18n.global.rt(message, named ?? {}, { plural })
      return named ? i18n.global.rt(message, named) : i18n.global.rt(message)
    }
  }
  return null
}
