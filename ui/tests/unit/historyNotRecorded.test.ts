// An operation whose record could not be written to the history says so on screen, in every
// language; refusals the back end explains by a reason the screen can show have their words in
// every language too.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { answers, resetBackend } from './support/fakeBackend'

vi.mock('@/services/ipc/client', () => import('./support/fakeBackend'))
vi.mock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))
vi.mock('@/services/ipc/events', () => ({
  listen: vi.fn(async () => () => undefined),
  withListener: vi.fn((_name: string, _handler: unknown, run: () => Promise<unknown>) => run()),
}))

const { useLargeFilesStore } = await import('@/stores/largeFiles')
const { useToastStore } = await import('@/stores/toasts')
const { HISTORY_NOT_RECORDED_TOAST, reportMissingHistory } = await import('@/stores/historyRecord')
const { errorMessageKey, makeCommandError } = await import('@/services/errors')
const { applyLanguage, translate } = await import('@/i18n')

const MB = 1024 * 1024
const LANGUAGES = ['en-US', 'ja-JP', 'zh-CN', 'zh-TW'] as const

beforeEach(() => {
  setActivePinia(createPinia())
  resetBackend()
  applyLanguage('en-US')
})

/** A large-file deletion of one file whose answer is `answer`. */
async function deleteOneLargeFile(answer: Record<string, unknown>) {
  answers.find_large_files = () => ({
    scanId: 1,
    root: 'C:\\',
    scannedAtMs: 0,
    minimumBytes: 100 * MB,
    totalBytes: 300 * MB,
    totalCount: 1,
    returnedCount: 1,
    truncated: false,
    skippedCount: 0,
    cacheReused: false,
    entries: [{ path: 'C:\\Videos\\concert.mkv', name: 'concert.mkv', bytes: 300 * MB, modifiedAtMs: 1 }],
  })
  answers.delete_files_permanently = () => ({ removedPaths: ['C:\\Videos\\concert.mkv'], failed: [], releasedBytes: 300 * MB, ...answer })
  answers.list_history = () => []
  const largeFiles = useLargeFilesStore()
  await largeFiles.query('C:\\')
  await largeFiles.deletePaths(['C:\\Videos\\concert.mkv'])
}

describe('a record missing from the history', () => {
  for (const language of LANGUAGES) {
    it(`a deletion whose record is missing warns in ${language}; one that is recorded does not`, async () => {
      applyLanguage(language)
      const cases: [Record<string, unknown>, boolean][] = [
        [{ historyMissing: true, historyMissingCause: 'historyBusy' }, true],
        [{}, false],
        [{ historyMissing: false }, false],
      ]
      for (const [answer, warned] of cases) {
        setActivePinia(createPinia())
        await deleteOneLargeFile(answer)
        const notice = useToastStore().toasts.find((toast) => toast.id === HISTORY_NOT_RECORDED_TOAST)
        if (!warned) {
          expect(notice).toBeUndefined()
          continue
        }
        expect(notice).toMatchObject({ kind: 'warning', lasting: true })
        expect(notice?.title).toBe(translate('history.notRecorded.title'))
        expect(notice?.description).toBe(translate('history.notRecorded.busyChanged'))
        expect(notice?.title).not.toBe('history.notRecorded.title')
        expect(notice?.description).not.toBe('history.notRecorded.busyChanged')
      }
    })
  }

  it('every answer that says so is told apart from one that does not', () => {
    expect(reportMissingHistory('cleanup', { historyMissing: true }, true)).toBe(true)
    expect(reportMissingHistory('startup', {}, true)).toBe(false)
  })

  // The cause said is the one the answer names, and that the changes were made only when some were.
  it.each([
    ['en-US', 'historyBusy', true, 'another program kept the history busy', 'The changes themselves were made.'],
    ['en-US', 'historyBusy', false, 'another program kept the history busy', null],
    ['en-US', 'historyNotWritten', true, 'the operation history could not be saved', 'The changes themselves were made.'],
    ['en-US', 'historyNotWritten', false, 'the operation history could not be saved', null],
    ['ja-JP', 'historyBusy', true, '別のプログラムに使用され続けていた', '変更自体は行われています。'],
    ['ja-JP', 'historyBusy', false, '別のプログラムに使用され続けていた', null],
    ['ja-JP', 'historyNotWritten', true, '操作履歴を保存できません', '変更自体は行われています。'],
    ['ja-JP', 'historyNotWritten', false, '操作履歴を保存できません', null],
  ] as const)('%s: %s, changed %s', (language, cause, changed, said, made) => {
    applyLanguage(language)
    expect(reportMissingHistory('settings', { historyMissing: true, historyMissingCause: cause }, changed)).toBe(true)
    const notice = useToastStore().toasts.find((toast) => toast.id === HISTORY_NOT_RECORDED_TOAST)
    const text = String(notice?.description)
    expect(text).toContain(said)
    const other = cause === 'historyBusy' ? translate('history.notRecorded.notWritten') : translate('history.notRecorded.busy')
    expect(text.startsWith(other)).toBe(false)
    const ending = language === 'ja-JP' ? '変更自体は行われています。' : 'The changes themselves were made.'
    if (made) expect(text.endsWith(made)).toBe(true)
    else expect(text).not.toContain(ending)
  })

  it('a deletion that removed nothing never says that changes were made', async () => {
    answers.delete_files_permanently = () => ({})
    setActivePinia(createPinia())
    await deleteOneLargeFile({
      removedPaths: [],
      failed: [{ path: 'C:\\Videos\\concert.mkv', message: 'in use', reason: 'resourceBusy' }],
      releasedBytes: 0,
      historyMissing: true,
      historyMissingCause: 'historyNotWritten',
    })
    const notice = useToastStore().toasts.find((toast) => toast.id === HISTORY_NOT_RECORDED_TOAST)
    expect(notice?.description).toBe(translate('history.notRecorded.notWritten'))
  })
})

describe('refusals the screen explains', () => {
  it('each new reason has its title and message in every language', () => {
    const refusals = [
      makeCommandError('invalidInput', 'stage_feedback_attachment', false, 'invalidAttachment'),
      makeCommandError('invalidInput', 'stage_feedback_attachment', false, 'attachmentTooLarge'),
      makeCommandError('invalidInput', 'submit_feedback', false, 'tooManyAttachments'),
      makeCommandError('invalidInput', 'prepare_application_uninstall_batch', false, 'nothingToUninstall'),
    ]
    for (const language of LANGUAGES) {
      applyLanguage(language)
      for (const refusal of refusals) {
        const key = errorMessageKey(refusal)
        expect(key).toBe(`errorReasons.${refusal.details.reason}.message`)
        expect(translate(key)).not.toBe(key)
        const title = `errorReasons.${refusal.details.reason}.title`
        expect(translate(title)).not.toBe(title)
      }
    }
  })
})
