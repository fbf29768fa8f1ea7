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
    ['execute_system_maintenance', 'taskUnavailable', 'unavailable on this system or not needed now'],
    ['execute_system_maintenance', 'elevationUnavailable', 'this session cannot get'],
    ['execute_system_maintenance', 'checkAgainFirst', 'Check again before running it once more'],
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

// The same task asked twice (a second client, a second click, a task still queued): told as that,
// not as some other disk task that runs.
describe('a task that is already running', () => {
  it.each([
    ['en-US', 'Already running', 'already doing this task'],
    ['ja-JP', 'すでに実行中です', 'すでに実行しています'],
  ] as const)('is said as such (%s)', (language, title, message) => {
    applyLanguage(language)
    const refusal = { code: 'operationBusy', retryable: true, details: { operation: 'execute_system_maintenance', reason: 'sameTaskRunning' } }
    const app = useAppStore()
    app.reportError(refusal)
    expect([app.errorCode, app.errorReason]).toEqual(['operationBusy', 'sameTaskRunning'])
    expect(translate('errorReasons.sameTaskRunning.title')).toBe(title)
    expect(translate(errorMessageKey(refusal))).toContain(message)
    expect(translate('errorReasons.sameTaskRunning.title')).not.toBe(translate('errorTitles.operationBusy'))
  })
})
