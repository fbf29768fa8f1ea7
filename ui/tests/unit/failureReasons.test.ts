import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { answers, calls, resetBackend } from './support/fakeBackend'

vi.mock('@/services/ipc/client', () => import('./support/fakeBackend'))
vi.mock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))
vi.mock('@/services/ipc/events', () => ({
  listen: vi.fn(async () => () => undefined),
  withListener: vi.fn((_name: string, _handler: unknown, run: () => Promise<unknown>) => run()),
}))

const { useLargeFilesStore } = await import('@/stores/largeFiles')
const { useToastStore } = await import('@/stores/toasts')
const { failureLines } = await import('@/stores/fileDeleteResult')
const { fileItemOutcome } = await import('@/shared/history')
const { folderRefusal } = await import('@/services/folders')
const { applyLanguage, translate, translatePlural } = await import('@/i18n')

const MB = 1024 * 1024
const CHANGED = 'the file changed after scanning'
const LANGUAGES = ['en-US', 'ja-JP', 'zh-CN', 'zh-TW'] as const

beforeEach(() => {
  setActivePinia(createPinia())
  resetBackend()
  applyLanguage('en-US')
})

describe('why a file was not deleted, in the user\u2019s language', () => {
  for (const language of ['en-US', 'ja-JP'] as const) {
    it(`the large-file toast names each failure by its reason, a change after the search once, in the screen's words (${language})`, async () => {
      applyLanguage(language)
      answers.find_large_files = () => ({
        scanId: 1,
        root: 'C:\\',
        scannedAtMs: 0,
        minimumBytes: 100 * MB,
        totalBytes: 480 * MB,
        totalCount: 2,
        returnedCount: 2,
        truncated: false,
        skippedCount: 0,
        cacheReused: false,
        entries: [
          { path: 'C:\\Videos\\concert.mkv', name: 'concert.mkv', bytes: 300 * MB, modifiedAtMs: 1 },
          { path: 'C:\\Windows\\big.bin', name: 'big.bin', bytes: 180 * MB, modifiedAtMs: 1 },
        ],
      })
      answers.delete_files_permanently = () => ({
        removedPaths: [],
        failed: [
          { path: 'C:\\Videos\\concert.mkv', message: CHANGED, reason: 'itemChanged' },
          { path: 'C:\\Windows\\big.bin', message: 'Quillfern cannot process a protected system or application file', reason: 'protectedItem' },
        ],
        releasedBytes: 0,
      })
      answers.list_history = () => []
      const largeFiles = useLargeFilesStore()
      await largeFiles.query('C:\\')
      await largeFiles.deletePaths(['C:\\Videos\\concert.mkv', 'C:\\Windows\\big.bin'])
      const [toast] = useToastStore().toasts
      expect(toast).toMatchObject({ id: 'large-file-delete-result', kind: 'warning' })
      const lines = toast.description!.split('\n')
      expect(lines).toContain(`big.bin${language === 'en-US' ? ': ' : '：'}${translate('fileFailureReasons.protectedItem')}`)
      expect(lines).toContain(translatePlural('largeFiles.deleteResult.changed', 1))
      expect(lines.filter((line) => line.startsWith('concert.mkv'))).toEqual([])
      expect(toast.description).not.toContain(translate('fileFailureReasons.itemChanged'))
      if (language !== 'en-US') {
        expect(toast.description).not.toContain(CHANGED)
        expect(toast.description).not.toContain('protected')
      }
    })

    it(`History names a failed item by its reason; a record written before reasons were kept shows its message (${language})`, () => {
      applyLanguage(language)
      const payload = {
        items: [
          { path: 'C:\\Videos\\concert.mkv', status: 'failed' },
          { path: 'C:\\old.bin', status: 'failed' },
          { path: 'C:\\Downloads\\a.iso', status: 'deleted' },
        ],
        omittedItemCount: 0,
        failures: [
          { path: 'C:\\Videos\\concert.mkv', message: CHANGED, reason: 'itemChanged' },
          { path: 'C:\\old.bin', message: 'the item was replaced before permanent deletion' },
        ],
      }
      expect(payload.items.map((item) => fileItemOutcome(payload, item).reason)).toEqual([
        translate('fileFailureReasons.itemChanged'),
        'the item was replaced before permanent deletion',
        null,
      ])
    })
  }

  it('every reason the back end gives a failed file has its words in all four languages; an unknown one reads as a plain failure', () => {
    const reasons = ['itemChanged', 'resourceBusy', 'accessDeniedOrBusy', 'diskFull', 'protectedItem', 'referenceCopy', 'noCopyRemains', 'keptCopyChanged', 'operationCancelled', 'deleteFailed']
    const english = reasons.map((reason) => translate(`fileFailureReasons.${reason}`))
    for (const language of LANGUAGES) {
      applyLanguage(language)
      const lines = failureLines(reasons.map((reason) => ({ path: `C:\\${reason}.bin`, message: 'detail', reason })))
      expect(lines).toHaveLength(4) // three named, the others counted
      for (const [index, reason] of reasons.entries()) {
        const text = translate(`fileFailureReasons.${reason}`)
        expect(text).not.toBe(`fileFailureReasons.${reason}`)
        if (language !== 'en-US') expect(text).not.toBe(english[index])
      }
      const [future] = failureLines([{ path: 'C:\\x.bin', message: 'detail', reason: 'somethingNew' }])
      expect(future).toContain(translate('fileFailureReasons.deleteFailed'))
    }
  })
})

describe('a typed folder checked before it is taken', () => {
  it('is taken when the back end finds a folder there, else refused with the reason it gives', async () => {
    answers.filter_directory_paths = (args) => {
      const [path] = (args?.paths as string[]) ?? []
      if (path === 'C:\\Users') return { schemaVersion: 1, directories: [{ requestedPath: path, path }], rejectedCount: 0, redirectedCount: 0, rejected: [] }
      const reason = { 'C:\\No such folder': 'folderNotFound', 'C:\\notes.txt': 'notAFolder', '\\\\server\\share': 'folderUnreachable' }[path] ?? 'somethingNew'
      return { schemaVersion: 1, directories: [], rejectedCount: 1, redirectedCount: 0, rejected: [{ requestedPath: path, reason }] }
    }
    expect(await folderRefusal('C:\\Users')).toBeNull()
    expect(await folderRefusal('C:\\No such folder')).toBe('folderNotFound')
    expect(await folderRefusal('C:\\notes.txt')).toBe('notAFolder')
    expect(await folderRefusal('\\\\server\\share')).toBe('folderUnreachable')
    expect(await folderRefusal('Q:\\')).toBe('folderUnavailable')
    expect(calls.map((call) => call.args)).toEqual(
      ['C:\\Users', 'C:\\No such folder', 'C:\\notes.txt', '\\\\server\\share', 'Q:\\'].map((path) => ({ paths: [path] })),
    )
  })

  it('the refusals and the guards\u2019 reason have a title and a message in all four languages', () => {
    const english = new Map<string, string>()
    for (const language of LANGUAGES) {
      applyLanguage(language)
      for (const reason of ['folderNotFound', 'notAFolder', 'folderUnreachable', 'protectedItem']) {
        for (const part of ['title', 'message']) {
          const key = `errorReasons.${reason}.${part}`
          const text = translate(key)
          expect(text).not.toBe(key)
          if (language === 'en-US') english.set(key, text)
          else expect(text).not.toBe(english.get(key))
        }
      }
    }
    applyLanguage('en-US')
    expect(translate('errorReasons.folderNotFound.title')).toBe('This folder does not exist')
    expect(translate('fileFailureReasons.protectedItem')).toBe('a protected folder')
  })
})

// The refusals and warnings of the error dialog and toasts are sentences: each ends with its
// language's full stop, also where it tells the user what to do next.
describe('a refusal or warning ends as a sentence', () => {
  it.each([
    ['en-US', '.', 'The operation could not be completed. Try again.'],
    ['ja-JP', '。', null],
    ['zh-CN', '。', null],
    ['zh-TW', '。', null],
  ] as const)('in %s', async (language, stop, operationFailed) => {
    applyLanguage(language)
    const table = (await import(`@/locales/${language}.json`)).default as {
      errors: Record<string, string>
      errorReasons: Record<string, { title: string; message: string }>
    }
    const messages = [
      ...Object.keys(table.errors).map((code) => translate(`errors.${code}`)),
      ...Object.keys(table.errorReasons).map((reason) => translate(`errorReasons.${reason}.message`)),
    ]
    expect(messages.length).toBeGreaterThan(30)
    expect(messages.filter((message) => !message.endsWith(stop))).toEqual([])
    if (operationFailed) expect(translate('errors.operationFailed')).toBe(operationFailed)
  })
})

// A request refused for what it chooses (nothing, or one item twice) or for the text it gives the
// administrator prompt: the reason comes through to the error toast, which explains it in each language.
describe('a request refused for its selection or its permission text', () => {
  it('is shown with the reason\u2019s title and message in all four languages', async () => {
    const { useAppStore } = await import('@/stores/app')
    const { errorMessageKey } = await import('@/services/errors')
    const cases = [
      ['delete_files_permanently', 'emptySelection'],
      ['delete_duplicate_files_permanently', 'repeatedSelection'],
      ['execute_system_maintenance', 'invalidAuthorizationPrompt'],
    ] as const
    for (const [operation, reason] of cases) {
      const refusal = { code: 'invalidInput', retryable: false, details: { operation, reason } }
      const app = useAppStore()
      app.reportError(refusal)
      expect([app.errorCode, app.errorReason]).toEqual(['invalidInput', reason])
      expect(errorMessageKey(refusal)).toBe(`errorReasons.${reason}.message`)
      const english = new Map<string, string>()
      for (const language of LANGUAGES) {
        applyLanguage(language)
        for (const part of ['title', 'message']) {
          const key = `errorReasons.${reason}.${part}`
          const text = translate(key)
          expect(text, `${language} ${key}`).not.toBe(key)
          if (language === 'en-US') english.set(key, text)
          else expect(text, `${language} ${key}`).not.toBe(english.get(key))
        }
      }
      applyLanguage('en-US')
    }
    expect(translate('errorReasons.invalidAuthorizationPrompt.message')).toContain('240 characters')
  })
})
