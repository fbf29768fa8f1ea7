// Display names of clean-up rules and texts of their actions, shared by the clean-up screen and the history.
import type { CleanupWithheld } from '@/services/cleanup'
import { distinctApplications } from '@/shared/cleanup'
import { formatInteger } from '@/shared/format'
import { displayPath } from '@/shared/paths'
import { activeLocale, lookupNested } from './index'

export interface NamedCustomRule {
  id: string
  name: string
}

export const CUSTOM_RULE_PREFIX = 'custom.'

/** "special.build-cache_temp" → "Build Cache Temp". */
export function fallbackRuleName(ruleId: string): string {
  const tail = ruleId.slice(ruleId.lastIndexOf('.') + 1)
  return tail
    .split(/[-_]+/)
    .filter((part) => part.length > 0)
    .map((part) => part.charAt(0).toUpperCase() + part.slice(1))
    .join(' ')
}

/**
 * A rule's name: a user's rule by the name it was recorded with (`recorded`, by full rule id) or
 * by its saved rule, and as "a custom rule" when neither knows it any more (its id means nothing
 * to the user); a catalogue rule by its entry, else in words made from its id.
 */
export function ruleDisplayName(
  ruleId: string,
  customRules: readonly NamedCustomRule[] = [],
  recorded: readonly { ruleId: string; name: string }[] = [],
): string {
  if (ruleId.startsWith(CUSTOM_RULE_PREFIX)) {
    const kept = recorded.find((entry) => entry.ruleId === ruleId)
    if (kept) return kept.name
    const custom = customRules.find((rule) => CUSTOM_RULE_PREFIX + rule.id === ruleId)
    if (custom) return custom.name
    return lookupNested(['cleanupRules', 'unknownCustomRule']) ?? fallbackRuleName(ruleId)
  }
  return lookupNested(['cleanupRules', 'entries', ruleId, 'name']) ?? fallbackRuleName(ruleId)
}

export function ruleDescription(ruleId: string): string {
  return lookupNested(['cleanupRules', 'entries', ruleId, 'description']) ?? ''
}

export function ruleImpact(ruleId: string): string {
  return lookupNested(['cleanupRules', 'entries', ruleId, 'impact']) ?? ''
}

const CATEGORY_KEYS: Record<string, string> = {
  custom: 'custom',
  application: 'app',
  development: 'dev',
  ai: 'ai',
  browser: 'browser',
  container: 'container',
  system: 'system',
}

export function ruleCategoryLabel(category: string): string {
  const key = CATEGORY_KEYS[category] ?? 'system'
  return lookupNested(['cleanupRules', 'categories', key]) ?? category
}

export interface RuleActionText {
  status: string
  reasonCode?: string | null
  runningProcesses?: readonly string[]
  failedItemCount?: number
  withheld?: CleanupWithheld
}

/** Why a rule (or one of its roots) was withheld for a repository, in the user's language. */
export function ruleWithheldMessage(withheld: CleanupWithheld): string {
  const locale = activeLocale()
  const kinds = withheld.work.map((kind) => lookupNested(['cleanupRules', 'repositoryWork', kind]) ?? kind)
  const work = new Intl.ListFormat(locale, { type: 'conjunction' }).format(kinds)
  const path = displayPath(withheld.repository)
  return (
    lookupNested(['cleanupRules', 'withheld', withheld.reason], { path, work }) ??
    lookupNested(['cleanupRules', 'withheld', 'repositoryUnreadable'], { path, work }) ??
    withheld.reason
  )
}

/**
 * The outcome of one rule: its reason when it has one (with the running applications, each named
 * once, or the number of items left), else its status; with why a repository kept a root of it.
 */
export function ruleActionMessage(action: RuleActionText): string {
  const withheld = action.withheld ? ruleWithheldMessage(action.withheld) : null
  // A rule the check before cleaning withheld whole: why, in place of "the check failed".
  if (withheld !== null && action.reasonCode === 'preflightFailed') return withheld
  const message = outcomeMessage(action)
  return withheld === null ? message : `${message} · ${withheld}`
}

function outcomeMessage(action: RuleActionText): string {
  if (action.reasonCode) {
    const processes = distinctApplications(action.runningProcesses ?? []).join(', ')
    const items = action.failedItemCount ?? 0
    const message = lookupNested(
      ['cleanupRules', 'actionReasons', action.reasonCode],
      { processes, count: formatInteger(items, activeLocale()) },
      items,
    )
    if (message !== null) return message
  }
  return lookupNested(['cleanupRules', 'actionMessages', action.status]) ?? action.status
}
