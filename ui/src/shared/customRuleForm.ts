// The custom rule form's texts and the rule they stand for: name patterns as a comma-separated list,
// size limits in MiB (empty, not a number or negative: none), the modification-time filter in days.
import { DEFAULT_MODIFIED_DAYS, type CustomCleanupRule, type ModifiedTimeFilter } from '@/preferences/customCleanup'

export const MIB = 1_048_576

export interface CustomRuleForm {
  id: string
  name: string
  roots: string[]
  patternsText: string
  minimumText: string
  maximumText: string
  modifiedMode: ModifiedTimeFilter['mode']
  modifiedDays: number
  recursive: boolean
}

const mibText = (bytes: number | null) => (bytes === null ? '' : String(Math.round((bytes / MIB) * 1000) / 1000))

export function customRuleForm(rule: CustomCleanupRule): CustomRuleForm {
  return {
    id: rule.id,
    name: rule.name,
    roots: [...rule.roots],
    patternsText: rule.namePatterns.join(', '),
    minimumText: mibText(rule.minimumBytes),
    maximumText: mibText(rule.maximumBytes),
    modifiedMode: rule.modifiedTime.mode,
    modifiedDays: rule.modifiedTime.mode === 'any' ? DEFAULT_MODIFIED_DAYS : rule.modifiedTime.days,
    recursive: rule.recursive,
  }
}

/** A size entered in MiB as bytes (rounded); null for an empty, non-numeric or negative entry. */
export function mibToBytes(text: string): number | null {
  const trimmed = text.trim()
  if (trimmed === '') return null
  const value = Number(trimmed)
  if (!Number.isFinite(value) || value < 0) return null
  return Math.round(value * MIB)
}

/** The rule as entered, not yet validated. */
export function customRuleFromForm(form: CustomRuleForm): CustomCleanupRule {
  return {
    schemaVersion: 1,
    id: form.id,
    name: form.name,
    roots: [...form.roots],
    namePatterns: form.patternsText
      .split(',')
      .map((pattern) => pattern.trim())
      .filter((pattern) => pattern.length > 0),
    minimumBytes: mibToBytes(form.minimumText),
    maximumBytes: mibToBytes(form.maximumText),
    modifiedTime: form.modifiedMode === 'any' ? { mode: 'any' } : { mode: form.modifiedMode, days: Number(form.modifiedDays) },
    recursive: form.recursive,
  }
}
