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
        [{ historyMissing: true }, true],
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
        expect(notice?.description).toBe(translate('history.notRecorded.message'))
        expect(notice?.title).not.toBe('history.notRecorded.title')
        expect(notice?.description).not.toBe('history.notRecorded.message')
      }
    })
  }

  it('every answer that says so is told apart from one that does not', () => {
    expect(reportMissingHistory('cleanup', { historyMissing: true })).toBe(true)
    expect(reportMissingHistory('startup', {})).toBe(false)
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
