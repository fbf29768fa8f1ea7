// Display names of switchable system settings, shared by the optimisation screen and the history.
import { settingTextKey } from '@/shared/systemSettings'
import { lookupNested } from './index'
import { fallbackRuleName } from './ruleNames'

/** The setting's translated name; for an id the tables do not know, its last part in words. */
export function settingDisplayName(settingId: string): string {
  return lookupNested([...settingTextKey(settingId).split('.'), 'name']) ?? fallbackRuleName(settingId)
}
