// Where nothing can be sent or opened, the screens say so before the user tries, and where to go
// instead: feedback without a service offers no Send, and a link this window cannot open shows its
// address for a browser.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { shell } from './support/fakeBackend'

vi.mock('@/services/ipc/client', () => import('./support/fakeBackend'))
vi.mock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))

const { sendingAvailable } = await import('@/services/feedback')
const { openExternalLinkOrAddress } = await import('@/services/opener')
const { applyLanguage, translate } = await import('@/i18n')

const shellMock = vi.mocked(shell) as unknown as ReturnType<typeof vi.fn>

beforeEach(() => {
  shellMock.mockReset()
  applyLanguage('en-US')
})

describe('feedback without a service', () => {
  const answers: [string, () => Promise<boolean>, boolean][] = [
    ['a service is set up', async () => true, true],
    ['no service is set up', async () => false, false],
    ['the shell cannot tell', async () => Promise.reject(new Error('unknown facility')), true],
  ]
  it.each(answers)('%s', async (_name, answer, available) => {
    shellMock.mockImplementation(answer)
    expect(await sendingAvailable()).toBe(available)
    expect(shellMock).toHaveBeenCalledWith('app.feedback_available')
  })

  it.each([
    ['en-US', 'not set up', 'issue page'],
    ['ja-JP', '設定されていません', 'Issue ページ'],
  ] as const)('says where to report instead (%s)', (language, said, where) => {
    applyLanguage(language)
    const text = translate('settings.feedbackDialog.notConfigured')
    expect(text).toContain(said)
    expect(text).toContain(where)
  })
})

describe('a link this window cannot open', () => {
  it('answers nothing once opened, its address where the shell refused', async () => {
    shellMock.mockImplementation(async () => null)
    expect(await openExternalLinkOrAddress('https://quillfern.app/ja')).toBeNull()
    shellMock.mockImplementation(async () => Promise.reject('Operation not supported'))
    expect(await openExternalLinkOrAddress('https://quillfern.app/ja')).toBe('https://quillfern.app/ja')
    // An address the link rule refuses is never shown as one to open.
    await expect(openExternalLinkOrAddress('file:///etc/passwd')).rejects.toThrow()
  })

  it.each([
    ['en-US', 'Open this address in your browser'],
    ['ja-JP', 'ブラウザーで次のアドレスを開いてください'],
  ] as const)('says to open it in a browser, not to try again (%s)', (language, said) => {
    applyLanguage(language)
    expect(translate('common.openInBrowser')).toContain(said)
    expect(translate('common.openInBrowser')).not.toContain(translate('errors.operationFailed'))
  })
})
