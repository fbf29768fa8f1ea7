// Custom clean-up preferences (key "customCleanupPreferences" of "settings.json").
import { collapseOverlappingRoots, comparisonKey, displayPath } from '@/shared/paths'
import { randomUuid } from '@/shared/uuid'

export const CUSTOM_RULE_LIMIT = 20
export const CUSTOM_RULE_ROOT_LIMIT = 8
export const CUSTOM_RULE_PATTERN_LIMIT = 16
export const CUSTOM_RULE_NAME_LIMIT = 80
export const CUSTOM_RULE_PATTERN_LENGTH_LIMIT = 80
export const MODIFIED_DAYS_LIMIT = 3650
export const DEFAULT_MODIFIED_DAYS = 30

export type ModifiedTimeFilter = { mode: 'any' } | { mode: 'olderThan' | 'newerThan'; days: number }

export interface CustomCleanupRule {
  schemaVersion: 1
  id: string
  name: string
  roots: string[]
  namePatterns: string[]
  minimumBytes: number | null
  maximumBytes: number | null
  modifiedTime: ModifiedTimeFilter
  recursive: boolean
}

export interface CustomCleanupPreferences {
  schemaVersion: 1
  includeStandardRules: boolean
  rules: CustomCleanupRule[]
}

export type CustomCleanupValidationCode =
  | 'schemaVersionMismatch'
  | 'ruleCountInvalid'
  | 'scanScopeInvalid'
  | 'duplicateRuleId'
  | 'ruleInvalid'
  | 'ruleNameInvalid'
  | 'directoryInvalid'
  | 'patternInvalid'
  | 'sizeRangeInvalid'
  | 'sizeLimitInvalid'
  | 'modifiedTimeInvalid'
  | 'unexpected'

export class CustomCleanupPreferencesError extends Error {
  override name = 'CustomCleanupPreferencesError'
  constructor(readonly code: CustomCleanupValidationCode) {
    super(`Invalid custom cleanup preferences: ${code}`)
  }
}

const fail = (code: CustomCleanupValidationCode): never => {
  throw new CustomCleanupPreferencesError(code)
}

const RULE_ID = /^[A-Za-z0-9-]{1,64}$/

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

const characterCount = (text: string) => Array.from(text).length

export function defaultCustomCleanupPreferences(): CustomCleanupPreferences {
  return { schemaVersion: 1, includeStandardRules: true, rules: [] }
}

export function newCustomCleanupRule(name: string): CustomCleanupRule {
  return {
    schemaVersion: 1,
    id: randomUuid(),
    name,
    roots: [],
    namePatterns: ['*.tmp'],
    minimumBytes: null,
    maximumBytes: null,
    modifiedTime: { mode: 'any' },
    recursive: true,
  }
}

function parseSizeLimit(value: unknown): number | null {
  if (value === null || value === undefined) return null
  if (typeof value !== 'number' || !Number.isSafeInteger(value) || value < 0) return fail('sizeLimitInvalid')
  return value
}

function parseModifiedTime(value: unknown): ModifiedTimeFilter {
  if (!isPlainObject(value)) return fail('modifiedTimeInvalid')
  if (value.mode === 'any') return { mode: 'any' }
  if (value.mode !== 'olderThan' && value.mode !== 'newerThan') return fail('modifiedTimeInvalid')
  const days = value.days
  if (typeof days !== 'number' || !Number.isInteger(days) || days < 1 || days > MODIFIED_DAYS_LIMIT) {
    return fail('modifiedTimeInvalid')
  }
  return { mode: value.mode, days }
}

function parseRoots(value: unknown): string[] {
  if (!Array.isArray(value) || value.length < 1 || value.length > CUSTOM_RULE_ROOT_LIMIT) return fail('directoryInvalid')
  const roots = value.map((root) => {
    if (typeof root !== 'string') return fail('directoryInvalid')
    const path = displayPath(root.trim())
    return path.length > 0 ? path : fail('directoryInvalid')
  })
  if (new Set(roots.map(comparisonKey)).size !== roots.length) fail('directoryInvalid')
  return collapseOverlappingRoots(roots)
}

function parsePatterns(value: unknown): string[] {
  if (!Array.isArray(value) || value.length < 1 || value.length > CUSTOM_RULE_PATTERN_LIMIT) return fail('patternInvalid')
  return value.map((pattern) => {
    if (typeof pattern !== 'string') return fail('patternInvalid')
    const trimmed = pattern.trim()
    const length = characterCount(trimmed)
    if (length < 1 || length > CUSTOM_RULE_PATTERN_LENGTH_LIMIT || /[\\/]/.test(trimmed) || trimmed.includes('**')) {
      return fail('patternInvalid')
    }
    return trimmed
  })
}

export function parseCustomCleanupRule(value: unknown): CustomCleanupRule {
  if (!isPlainObject(value) || value.schemaVersion !== 1) return fail('ruleInvalid')
  if (typeof value.id !== 'string' || !RULE_ID.test(value.id)) return fail('ruleInvalid')
  if (typeof value.name !== 'string') return fail('ruleNameInvalid')
  const name = value.name.trim()
  const nameLength = characterCount(name)
  if (nameLength < 1 || nameLength > CUSTOM_RULE_NAME_LIMIT) return fail('ruleNameInvalid')
  const roots = parseRoots(value.roots)
  const namePatterns = parsePatterns(value.namePatterns)
  const minimumBytes = parseSizeLimit(value.minimumBytes)
  const maximumBytes = parseSizeLimit(value.maximumBytes)
  if (minimumBytes !== null && maximumBytes !== null && minimumBytes > maximumBytes) fail('sizeRangeInvalid')
  const modifiedTime = parseModifiedTime(value.modifiedTime)
  if (typeof value.recursive !== 'boolean') return fail('ruleInvalid')
  return {
    schemaVersion: 1,
    id: value.id,
    name,
    roots,
    namePatterns,
    minimumBytes,
    maximumBytes,
    modifiedTime,
    recursive: value.recursive,
  }
}

/** Validates the whole document; every failure is a CustomCleanupPreferencesError with its code. */
export function parseCustomCleanupPreferences(value: unknown): CustomCleanupPreferences {
  try {
    if (!isPlainObject(value) || value.schemaVersion !== 1) return fail('schemaVersionMismatch')
    const includeStandardRules = value.includeStandardRules ?? true
    if (typeof includeStandardRules !== 'boolean') return fail('scanScopeInvalid')
    if (!Array.isArray(value.rules) || value.rules.length > CUSTOM_RULE_LIMIT) return fail('ruleCountInvalid')
    const rules = value.rules.map(parseCustomCleanupRule)
    if (new Set(rules.map((rule) => rule.id)).size !== rules.length) fail('duplicateRuleId')
    return { schemaVersion: 1, includeStandardRules, rules }
  } catch (error) {
    if (error instanceof CustomCleanupPreferencesError) throw error
    throw new CustomCleanupPreferencesError('unexpected')
  }
}
