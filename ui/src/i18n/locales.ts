// The four languages and the resolution of the browser's preferred languages.

export const SUPPORTED_LOCALES = ['zh-CN', 'zh-TW', 'ja-JP', 'en-US'] as const
export type Locale = (typeof SUPPORTED_LOCALES)[number]
export const FALLBACK_LOCALE: Locale = 'en-US'

/** Tried in this order for every preferred language. */
const LOCALE_PREFIXES: readonly (readonly [Locale, readonly string[]])[] = [
  ['zh-TW', ['zh-tw', 'zh-hk', 'zh-mo', 'zh-hant']],
  ['zh-CN', ['zh-cn', 'zh-sg', 'zh-hans', 'zh']],
  ['ja-JP', ['ja']],
  ['en-US', ['en']],
]

/** Path of each language on the maker's web site (none for English). */
export const WEBSITE_LOCALE_PATHS: Record<Locale, string> = {
  'zh-TW': '/tw',
  'zh-CN': '/zh',
  'ja-JP': '/ja',
  'en-US': '',
}

export function isLocale(value: unknown): value is Locale {
  return (SUPPORTED_LOCALES as readonly unknown[]).includes(value)
}

function matchLanguage(language: string): Locale | null {
  const tag = language.trim().toLowerCase()
  if (!tag) return null
  for (const [locale, prefixes] of LOCALE_PREFIXES) {
    if (prefixes.some((prefix) => tag === prefix || tag.startsWith(`${prefix}-`))) return locale
  }
  return null
}

/** The first supported locale matching the preferred languages in order; en-US when none does. */
export function resolveLocale(languages: readonly string[]): Locale {
  for (const language of languages) {
    const locale = matchLanguage(language)
    if (locale) return locale
  }
  return FALLBACK_LOCALE
}

/** The browser's preferred languages (or its single language). */
export function browserLanguages(): string[] {
  if (typeof navigator === 'undefined') return []
  if (Array.isArray(navigator.languages) && navigator.languages.length > 0) return [...navigator.languages]
  return navigator.language ? [navigator.language] : []
}

export function resolveSystemLocale(): Locale {
  return resolveLocale(browserLanguages())
}
