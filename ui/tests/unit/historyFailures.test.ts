// The history's failures told as they are: a record whose items cannot be read says so in its
// dialog (never as a failure to save), a busy history keeps saying so while it is asked again, and a
// list that cannot be read shows no rows under its "could not be read".
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { createSSRApp, h } from 'vue'
import { renderToString } from 'vue/server-renderer'
import { answers, resetBackend } from './support/fakeBackend'

vi.mock('@/services/ipc/client', () => import('./support/fakeBackend'))
vi.mock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))

const { useRecordDetails } = await import('@/stores/historyDetails')
const { useHistoryStore, resetHistoryStateForTests } = await import('@/stores/history')
const { useAppStore } = await import('@/stores/app')
const { useToastStore } = await import('@/stores/toasts')
const { i18n, applyLanguage, translate } = await import('@/i18n')
const HistoryView = (await import('@/views/HistoryView.vue')).default
type HistorySummary = import('@/shared/history').HistorySummary

const summary: HistorySummary = {
  schemaVersion: 2,
  operationId: 'large-1',
  category: 'largeFileCleanup',
  startedAtMs: 1,
  finishedAtMs: 2,
  outcome: 'completed',
  dryRun: false,
  selectedItemCount: 1,
  affectedItemCount: 1,
  expectedBytes: 100,
  releasedBytes: 100,
  releasedBytesIsEstimate: false,
  failedItemCount: 0,
  details: null,
} as HistorySummary
const whole = { ...summary, details: { type: 'largeFileCleanup', payload: { items: [{ path: 'C:\\a.bin', status: 'deleted' }], omittedItemCount: 0 } } }

const busy = () => {
  throw { code: 'operationBusy', retryable: true, details: { operation: 'list_history', reason: 'historyBusy' } }
}
const unreadable = () => {
  throw { code: 'persistenceFailed', retryable: true, details: { operation: 'list_history' } }
}

let pinia: Pinia
beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  resetHistoryStateForTests()
  resetBackend()
  applyLanguage('en-US')
})

function details() {
  const gone = vi.fn()
  return { gone, record: useRecordDetails({ gone }) }
}

describe('the items of an opened record', () => {
  it('a read failure is said in the dialog, not as data that could not be saved; a new try shows the items', async () => {
    const { record } = details()
    answers.list_history = unreadable
    await record.open(summary)
    expect([record.recordUnreadable.value, record.recordBusy.value, record.loadingItems.value]).toEqual([true, false, false])
    // Nothing goes to the error toast ("Data could not be saved").
    expect(useAppStore().errorCode).toBeNull()
    expect(useToastStore().toasts).toHaveLength(0)

    answers.list_history = () => [whole]
    await record.open(summary, { again: true })
    expect(record.recordUnreadable.value).toBe(false)
    expect(record.shown.value).toEqual(whole)
  })

  it('while a busy history is asked again, the busy note stays and no loading text replaces it', async () => {
    const { record } = details()
    answers.list_history = busy
    await record.open(summary)
    expect([record.recordBusy.value, record.loadingItems.value]).toEqual([true, false])

    // Each retry finds it busy again: at no moment does the dialog fall back to "Loading…".
    let answer: (value: unknown) => void = () => undefined
    answers.list_history = () => new Promise((resolve, reject) => (answer = (value) => (value === 'busy' ? reject(busyError()) : resolve(value))))
    for (let attempt = 0; attempt < 3; attempt += 1) {
      record.retryIfBusy()
      expect([record.recordBusy.value, record.loadingItems.value, record.retryingItems.value]).toEqual([true, false, true])
      // A second tick while one try is on its way asks nothing more.
      record.retryIfBusy()
      answer('busy')
      await vi.waitFor(() => expect(record.retryingItems.value).toBe(false))
      expect([record.recordBusy.value, record.loadingItems.value]).toEqual([true, false])
    }
    record.retryIfBusy()
    answer([whole])
    await vi.waitFor(() => expect(record.recordBusy.value).toBe(false))
    expect(record.shown.value).toEqual(whole)
  })

  it('opening another record starts afresh', async () => {
    const { record } = details()
    answers.list_history = unreadable
    await record.open(summary)
    answers.list_history = () => new Promise(() => undefined)
    void record.open({ ...summary, operationId: 'large-2' })
    expect([record.recordUnreadable.value, record.loadingItems.value]).toEqual([false, true])
  })
})

function busyError() {
  return { code: 'operationBusy', retryable: true, details: { operation: 'list_history', reason: 'historyBusy' } }
}

async function render(): Promise<string> {
  const app = createSSRApp({ render: () => h(HistoryView) })
  app.use(pinia)
  app.use(i18n)
  const context: { teleports?: Record<string, string> } = {}
  return (await renderToString(app, context)) + Object.values(context.teleports ?? {}).join('')
}

describe('a history that cannot be read', () => {
  it.each([
    ['en-US', 'The history could not be read.', 'The items of this record could not be read: the history could not be read.'],
    ['ja-JP', '履歴を読み込めませんでした。', 'この記録の項目を読み込めませんでした。操作履歴を読み込めません。'],
  ] as const)('lists no rows under its failure and says so in words of reading (%s)', async (language, page, dialog) => {
    applyLanguage(language)
    const history = useHistoryStore()
    history.records = [summary] as never
    history.loaded = true
    expect(await render()).toContain('data-operation-id="large-1"')

    answers.list_history = unreadable
    await history.load()
    expect(history.problem).toBe('failed')
    const html = await render()
    expect(html).toContain(page)
    expect(html).not.toContain('data-operation-id="large-1"')
    expect(html).not.toContain('data-history="empty"')
    // The dialog's words say reading, never saving.
    expect(translate('history.recordUnreadable')).toBe(dialog)
    expect(translate('history.recordUnreadable')).not.toContain(translate('errorTitles.persistenceFailed'))
  })

  it('a busy history keeps its rows', async () => {
    const history = useHistoryStore()
    history.records = [summary] as never
    history.loaded = true
    answers.list_history = busy
    await history.load()
    expect(history.problem).toBe('busy')
    expect(await render()).toContain('data-operation-id="large-1"')
  })
})
