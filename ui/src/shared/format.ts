// Shared formats: sizes, size presets, numbers, percentages, dates and elapsed times.
import { UNIT_BASE } from './platform'

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const
export type PresetUnit = 'KB' | 'MB' | 'GB'

const THOUSANDS = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 })

/** A size in bytes with the unit base: 1,536 → "1.50 KB" (base 1024). */
export function formatBytes(size: number, base: number = UNIT_BASE): string {
  if (!Number.isFinite(size) || size <= 0) return '0 B'
  let exponent = Math.floor(Math.log(size) / Math.log(base))
  // Correct the rounding of the logarithm at exact powers of the base.
  while (exponent > 0 && size < base ** exponent) exponent -= 1
  while (size >= base ** (exponent + 1)) exponent += 1
  exponent = Math.max(0, Math.min(exponent, SIZE_UNITS.length - 1))
  const value = size / base ** exponent
  const decimals = exponent === 0 || value >= 100 ? 0 : value >= 10 ? 1 : 2
  // 1,000 to 1,023 of a unit (base 1024) keep their thousands separator, as every shown language writes it.
  const digits = value >= 1000 ? THOUSANDS.format(Math.round(value)) : value.toFixed(decimals)
  return `${digits} ${SIZE_UNITS[exponent]}`
}

/** A size preset (amount and unit) in bytes. */
export function presetBytes(amount: number, unit: PresetUnit, base: number = UNIT_BASE): number {
  const power = unit === 'KB' ? 1 : unit === 'MB' ? 2 : 3
  return amount * base ** power
}

/**
 * Formatters made once and kept: making one costs far more than using it, and a list redraws
 * thousands of numbers and dates. Those that depend on the time zone are kept per zone (see `zoneKey`).
 */
const formatters = new Map<string, Intl.NumberFormat | Intl.ListFormat | Intl.DateTimeFormat>()

function kept<T extends Intl.NumberFormat | Intl.ListFormat | Intl.DateTimeFormat>(key: string, make: () => T): T {
  let formatter = formatters.get(key)
  if (!formatter) {
    formatter = make()
    formatters.set(key, formatter)
  }
  return formatter as T
}

/**
 * The system's time zone as far as local times go, cheaply: its offsets from UTC in winter and in
 * summer. The zone can change under a running page (a change of the system's setting).
 */
function zoneKey(): string {
  return `${new Date(2001, 0, 1).getTimezoneOffset()}/${new Date(2001, 6, 1).getTimezoneOffset()}`
}

export function formatInteger(value: number, locale: string): string {
  return kept(`integer|${locale}`, () => new Intl.NumberFormat(locale, { maximumFractionDigits: 0 })).format(value)
}

/**
 * The locale's short conjunction list; an English list takes no comma before its "&" ("Images,
 * Documents & Other"): the ampersand already joins the last two.
 */
export function formatList(items: readonly string[], locale: string): string {
  const list = kept(`list|${locale}`, () => new Intl.ListFormat(locale, { style: 'short', type: 'conjunction' })).format(items)
  return locale.startsWith('en') ? list.replace(/, & (?=[^,]*$)/, ' & ') : list
}

/** Sentence ends after which Chinese and Japanese text goes on without a space. */
const FULL_WIDTH_END = /[。！？]$/

/**
 * Sentences as one text: after a full-width sentence end ("。") the next follows directly, as
 * Chinese and Japanese write it; otherwise a space separates them. Empty sentences are left out.
 */
export function joinSentences(sentences: readonly string[]): string {
  return sentences
    .map((sentence) => sentence.trim())
    .filter((sentence) => sentence !== '')
    .reduce((text, sentence) => (text === '' ? sentence : FULL_WIDTH_END.test(text) ? text + sentence : `${text} ${sentence}`), '')
}

/** Percentage of part to whole, clamped to 0..100; 0 for a whole of 0 or less. */
export function percentOf(part: number, whole: number): number {
  if (!(whole > 0) || !Number.isFinite(part)) return 0
  return Math.min(100, Math.max(0, (part / whole) * 100))
}

export const MISSING_VALUE = '—'

/** Date and time in the user's locale, 24-hour clock, commas in the literal parts turned into spaces. */
export function formatDateTime(timeMs: number | null | undefined, locale: string): string {
  if (timeMs === null || timeMs === undefined || !Number.isFinite(timeMs)) return MISSING_VALUE
  const formatter = kept(
    `date-time|${locale}|${zoneKey()}`,
    () =>
      new Intl.DateTimeFormat(locale, {
        year: 'numeric',
        month: '2-digit',
        day: '2-digit',
        hour: '2-digit',
        minute: '2-digit',
        hourCycle: 'h23',
      }),
  )
  const parts = formatter.formatToParts(new Date(timeMs))
  return parts.map((part) => (part.type === 'literal' ? part.value.replace(/,/g, ' ') : part.value)).join('')
}

const DAY_MS = 86_400_000

/**
 * A day in the user's locale, without a time. A value at midnight UTC is a date-only value (such as a
 * registry "InstallDate") and keeps its calendar day in every time zone; any other value is the local day.
 */
export function formatDate(timeMs: number | null | undefined, locale: string): string {
  if (timeMs === null || timeMs === undefined || !Number.isFinite(timeMs)) return MISSING_VALUE
  const dateOnly = timeMs % DAY_MS === 0
  const formatter = kept(
    `date|${locale}|${dateOnly ? 'UTC' : zoneKey()}`,
    () => new Intl.DateTimeFormat(locale, { year: 'numeric', month: '2-digit', day: '2-digit', ...(dateOnly ? { timeZone: 'UTC' } : {}) }),
  )
  return formatter.format(new Date(timeMs))
}

/**
 * A release date as the update service sends it (RFC 3339 text) written as a date in the user's
 * locale; null when the text is not a date, so that nothing unreadable is shown.
 */
export function formatReleaseDate(text: string | null | undefined, locale: string): string | null {
  if (!text) return null
  const timeMs = Date.parse(text.trim())
  if (!Number.isFinite(timeMs)) return null
  return new Intl.DateTimeFormat(locale, { year: 'numeric', month: 'long', day: 'numeric' }).format(new Date(timeMs))
}

/** Whole elapsed seconds between two times, never negative; null when a time is missing. */
export function elapsedSeconds(startMs: number | null | undefined, endMs: number | null | undefined): number | null {
  if (startMs == null || endMs == null || !Number.isFinite(startMs) || !Number.isFinite(endMs)) return null
  return Math.max(0, Math.round((endMs - startMs) / 1000))
}

export function formatElapsedSeconds(startMs: number | null | undefined, endMs: number | null | undefined): string {
  const seconds = elapsedSeconds(startMs, endMs)
  return seconds === null ? MISSING_VALUE : String(seconds)
}

/** Elapsed whole seconds as a clock: 75 → "1:15", 3,725 → "1:02:05"; never negative. */
export function formatElapsedClock(totalSeconds: number): string {
  const seconds = Number.isFinite(totalSeconds) ? Math.max(0, Math.floor(totalSeconds)) : 0
  const hours = Math.floor(seconds / 3600)
  const minutes = Math.floor((seconds % 3600) / 60)
  const rest = String(seconds % 60).padStart(2, '0')
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, '0')}:${rest}` : `${minutes}:${rest}`
}
