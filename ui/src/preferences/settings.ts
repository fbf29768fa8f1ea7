// The application settings document (key "settings" of "settings.json").
import { isLocale, type Locale } from '@/i18n/locales'
import { presetBytes, type PresetUnit } from '@/shared/format'
import { UNIT_BASE } from '@/shared/platform'

export const THEMES = ['system', 'light', 'dark'] as const
export type Theme = (typeof THEMES)[number]

export const DUPLICATE_KEEPER_RULES = ['shortestPath', 'shortestName', 'oldestModified', 'newestModified'] as const
export type DuplicateKeeperRule = (typeof DUPLICATE_KEEPER_RULES)[number]

export interface AppSettings {
  language: Locale
  theme: Theme
  largeFileMinimumBytes: number
  duplicateFileMinimumBytes: number
  duplicateKeeperRule: DuplicateKeeperRule
}

const SETTINGS_KEYS = [
  'language',
  'theme',
  'largeFileMinimumBytes',
  'duplicateFileMinimumBytes',
  'duplicateKeeperRule',
] as const satisfies readonly (keyof AppSettings)[]

export interface SizePreset {
  amount: number
  unit: PresetUnit
}

export const LARGE_FILE_PRESETS: readonly SizePreset[] = [
  { amount: 50, unit: 'MB' },
  { amount: 100, unit: 'MB' },
  { amount: 500, unit: 'MB' },
  { amount: 1, unit: 'GB' },
  { amount: 5, unit: 'GB' },
]
export const DEFAULT_LARGE_FILE_PRESET: SizePreset = { amount: 100, unit: 'MB' }

export const DUPLICATE_FILE_PRESETS: readonly SizePreset[] = [
  { amount: 200, unit: 'KB' },
  { amount: 1, unit: 'MB' },
  { amount: 10, unit: 'MB' },
  { amount: 100, unit: 'MB' },
  { amount: 500, unit: 'MB' },
]
export const DEFAULT_DUPLICATE_FILE_PRESET: SizePreset = { amount: 200, unit: 'KB' }

export class AppSettingsError extends Error {
  override name = 'AppSettingsError'
}
const INVALID_DOCUMENT = 'Invalid app settings document'
const INVALID_VALUE = 'Invalid app settings value'

export function defaultSettings(language: Locale, base: number = UNIT_BASE): AppSettings {
  return {
    language,
    theme: 'system',
    largeFileMinimumBytes: presetBytes(DEFAULT_LARGE_FILE_PRESET.amount, DEFAULT_LARGE_FILE_PRESET.unit, base),
    duplicateFileMinimumBytes: presetBytes(
      DEFAULT_DUPLICATE_FILE_PRESET.amount,
      DEFAULT_DUPLICATE_FILE_PRESET.unit,
      base,
    ),
    duplicateKeeperRule: 'shortestPath',
  }
}

/**
 * The preset a stored size stands for, in the current base: a preset of the current base as it is,
 * or a preset written in the other base (1000 against 1024) taken as the same preset. Null otherwise.
 */
export function presetSizeFor(value: unknown, presets: readonly SizePreset[], base: number = UNIT_BASE): number | null {
  if (typeof value !== 'number' || !Number.isFinite(value)) return null
  const otherBase = base === 1024 ? 1000 : 1024
  for (const preset of presets) {
    const current = presetBytes(preset.amount, preset.unit, base)
    if (value === current || value === presetBytes(preset.amount, preset.unit, otherBase)) return current
  }
  return null
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** Validates a stored or edited settings document; sizes come back in the current base. */
export function parseAppSettings(value: unknown, base: number = UNIT_BASE): AppSettings {
  if (!isPlainObject(value)) throw new AppSettingsError(INVALID_DOCUMENT)
  const keys = Object.keys(value)
  if (keys.length !== SETTINGS_KEYS.length || !SETTINGS_KEYS.every((key) => keys.includes(key))) {
    throw new AppSettingsError(INVALID_DOCUMENT)
  }
  const largeFileMinimumBytes = presetSizeFor(value.largeFileMinimumBytes, LARGE_FILE_PRESETS, base)
  const duplicateFileMinimumBytes = presetSizeFor(value.duplicateFileMinimumBytes, DUPLICATE_FILE_PRESETS, base)
  if (
    !isLocale(value.language) ||
    !(THEMES as readonly unknown[]).includes(value.theme) ||
    largeFileMinimumBytes === null ||
    duplicateFileMinimumBytes === null ||
    !(DUPLICATE_KEEPER_RULES as readonly unknown[]).includes(value.duplicateKeeperRule)
  ) {
    throw new AppSettingsError(INVALID_VALUE)
  }
  return {
    language: value.language,
    theme: value.theme as Theme,
    largeFileMinimumBytes,
    duplicateFileMinimumBytes,
    duplicateKeeperRule: value.duplicateKeeperRule as DuplicateKeeperRule,
  }
}
