import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

vi.mock('@/services/ipc/client', () => import('./support/fakeBackend'))
vi.mock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))
vi.mock('@/services/ipc/events', () => ({
  listen: vi.fn(async () => () => undefined),
  withListener: vi.fn((_name: string, _handler: unknown, run: () => Promise<unknown>) => run()),
}))

const { useAppStore } = await import('@/stores/app')
const { commandErrorReason, errorMessageKey } = await import('@/services/errors')
const { applyLanguage, translate } = await import('@/i18n')

const LANGUAGES = ['en-US', 'ja-JP', 'zh-CN', 'zh-TW'] as const

beforeEach(() => {
  setActivePinia(createPinia())
  applyLanguage('en-US')
})

// A clean-up narrowed to sources it cannot take, a custom rule that breaks a limit and a running
// step that cannot be stopped: the back end says why, and the error display explains it in each
// language instead of the generic text of its code.
describe('a refusal of a clean-up, a custom rule or a cancellation', () => {
  const cases = [
    ['execute_cleanup', 'unselectedRule', 'references an unselected rule'],
    ['execute_cleanup', 'tooManySources', '4,096 sources'],
    ['execute_cleanup', 'relativePath', 'where it starts'],
    ['scan_cleanup_candidates', 'tooManyCustomRules', 'Up to 20 custom rules'],
    ['scan_cleanup_candidates', 'customRuleSchemaUnsupported', 'schema version'],
    ['scan_cleanup_candidates', 'customRuleIdentifierInvalid', 'invalid identifier'],
    ['scan_cleanup_candidates', 'customRuleIdentifierRepeated', 'must be unique'],
    ['scan_cleanup_candidates', 'customRuleNameInvalid', '1 to 80 characters'],
    ['scan_cleanup_candidates', 'customRuleFolderCountInvalid', 'invalid directory count'],
    ['scan_cleanup_candidates', 'customRulePatternCountInvalid', '1 to 16 patterns'],
    ['scan_cleanup_candidates', 'customRulePatternInvalid', 'filename pattern is invalid'],
    ['scan_cleanup_candidates', 'customRuleSizeRangeInvalid', 'size limits are inconsistent'],
    ['scan_cleanup_candidates', 'customRuleAgeInvalid', '1 to 3650'],
    ['cancel_system_maintenance_execution', 'cannotCancelNow', 'cannot be cancelled safely'],
  ] as const

  it.each(cases)('%s refused with %s is shown with its title and message in all four languages', (operation, reason, english) => {
    const refusal = { code: 'invalidInput', retryable: false, details: { operation, reason } }
    expect(commandErrorReason(refusal)).toBe(reason)
    const app = useAppStore()
    app.reportError(refusal)
    expect([app.errorCode, app.errorReason]).toEqual(['invalidInput', reason])
    expect(errorMessageKey(refusal)).toBe(`errorReasons.${reason}.message`)
    const texts = new Map<string, string>()
    for (const language of LANGUAGES) {
      applyLanguage(language)
      for (const part of ['title', 'message']) {
        const key = `errorReasons.${reason}.${part}`
        const text = translate(key)
        expect(text, `${language} ${key}`).not.toBe(key)
        if (language === 'en-US') texts.set(key, text)
        else expect(text, `${language} ${key}`).not.toBe(texts.get(key))
      }
    }
    expect(texts.get(`errorReasons.${reason}.message`)).toContain(english)
  })
})
