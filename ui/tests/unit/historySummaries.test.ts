import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { answers, calls, resetBackend } from './support/fakeBackend'

vi.mock('@/services/ipc/client', () => import('./support/fakeBackend'))
vi.mock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))

const { useHistoryStore, resetHistoryStateForTests, registerHistoryLoader, HISTORY_OPEN_WAIT_MS, HISTORY_BUSY_RETRY_MS } = await import('@/stores/history')
const { loadPageData } = await import('@/navigation/pages')
const { applyLanguage, translate } = await import('@/i18n')
const { getHistoryRecord } = await import('@/services/history')
const { recordChange, recordSize, recordedRuleNames, confirmedSize } = await import('@/shared/history')
type OperationRecord = import('@/shared/history').OperationRecord
type HistorySummary = import('@/shared/history').HistorySummary

function largeFileRecord(operationId: string, items: number): OperationRecord {
  return {
    schemaVersion: 2,
    operationId,
    category: 'largeFileCleanup',
    startedAtMs: 1,
    finishedAtMs: 2,
    outcome: 'completed',
    dryRun: false,
    selectedItemCount: items,
    affectedItemCount: items,
    expectedBytes: 100,
    releasedBytes: 100,
    releasedBytesIsEstimate: false,
    failedItemCount: 0,
    details: {
      type: 'largeFileCleanup',
      payload: { items: Array.from({ length: items }, (_, index) => ({ path: `C:\\f${index}.bin`, status: 'deleted' })), omittedItemCount: 0 },
    },
  }
}
const summaryOf = (record: OperationRecord): HistorySummary => ({ ...record, details: null })

beforeEach(() => {
  setActivePinia(createPinia())
  resetHistoryStateForTests()
  const whole = [largeFileRecord('a', 1000), largeFileRecord('b', 3)]
  resetBackend({
    list_history: (args) => {
      if (args?.operationId) return whole.filter((record) => record.operationId === args.operationId)
      return args?.summaries ? whole.map(summaryOf) : whole
    },
  })
})

describe('the history list', () => {
  it('asks for summaries, without the file lists of large-file and duplicate records', async () => {
    const history = useHistoryStore()
    await history.loadOnce()
    expect(calls).toEqual([{ command: 'list_history', args: { summaries: true } }])
    expect(history.records.map((record) => [record.operationId, record.details])).toEqual([
      ['a', null],
      ['b', null],
    ])
  })

  it('fetches one record whole when it is opened; a record gone meanwhile is none', async () => {
    const record = await getHistoryRecord('a')
    expect(calls.at(-1)).toEqual({ command: 'list_history', args: { operationId: 'a' } })
    expect(record?.details.type === 'largeFileCleanup' && record.details.payload.items).toHaveLength(1000)
    expect(await getHistoryRecord('gone')).toBeNull()
    answers.list_history = () => []
    expect(await getHistoryRecord('a')).toBeNull()
  })

  it('a summary row shows the size, change and names its record holds without the details', () => {
    const summary = summaryOf(largeFileRecord('a', 2))
    expect(recordSize(summary)).toEqual({ bytes: 100, estimated: false })
    expect(recordChange(summary)).toBeNull()
    expect(recordedRuleNames(summary)).toEqual([])
    expect(confirmedSize(summary)).toBeNull()
  })
})

const busyAnswer = () => {
  throw { code: 'operationBusy', retryable: true, details: { operation: 'list_history', reason: 'historyBusy' } }
}

describe('a history that is busy or changed meanwhile', () => {
  it('the page opens after a short wait while the list is still on its way', async () => {
    vi.useFakeTimers()
    try {
      let answer: (records: HistorySummary[]) => void = () => undefined
      answers.list_history = () => new Promise((resolve) => (answer = resolve))
      registerHistoryLoader()
      let opened = false
      void loadPageData('history').then(() => (opened = true))
      await vi.advanceTimersByTimeAsync(HISTORY_OPEN_WAIT_MS)
      expect(opened).toBe(true)
      const history = useHistoryStore()
      expect([history.loading, history.loaded]).toEqual([true, false])
      answer([summaryOf(largeFileRecord('a', 1))])
      await vi.runAllTimersAsync()
      expect([history.loading, history.loaded, history.records.length]).toEqual([false, true, 1])
    } finally {
      vi.useRealTimers()
    }
  })

  it.each([
    ['en-US', 'The history is busy.', 'Another Quillfern window or process is using it; no disk task is running. The records show once it is free.'],
    ['ja-JP', '履歴を使用中です。', '別の Quillfern のウィンドウまたはプロセスが使用しています。ディスクのタスクは実行されていません。空き次第、記録を表示します。'],
  ])('a busy history is said as such in %s, never as a running disk task, and a new try loads it', async (language, title, message) => {
    applyLanguage(language)
    answers.list_history = busyAnswer
    const history = useHistoryStore()
    await history.loadOnce()
    expect(history.problem).toBe('busy')
    expect([translate(`history.problems.${history.problem}.title`), translate(`history.problems.${history.problem}.message`)]).toEqual([title, message])
    expect(translate('errorReasons.historyBusy.title')).not.toBe(translate('errorTitles.operationBusy'))
    // The next visit tries again, and so does the button.
    answers.list_history = (args) => (args?.summaries ? [summaryOf(largeFileRecord('a', 1))] : [])
    await history.loadOnce()
    expect([history.problem, history.records.length]).toEqual([null, 1])
    answers.list_history = () => {
      throw { code: 'persistenceFailed', retryable: true, details: { operation: 'list_history' } }
    }
    await history.load()
    expect([history.problem, history.records.length]).toEqual(['failed', 1])
    applyLanguage('en-US')
  })

  it.each([
    ['en-US', 'Record no longer in the history'],
    ['ja-JP', 'この記録は履歴にありません'],
  ])('a record gone since the list was read is dropped from it, and said in %s', async (language, title) => {
    applyLanguage(language)
    const history = useHistoryStore()
    await history.loadOnce()
    history.drop('a')
    expect(history.records.map((record) => record.operationId)).toEqual(['b'])
    expect(translate('history.gone.title')).toBe(title)
    applyLanguage('en-US')
  })

  it('a startup or settings summary says its kind of change without its items', () => {
    const startup = { ...summaryOf(largeFileRecord('s', 1)), category: 'startupManagement' as const, change: 'startupDisabled' as const }
    expect(recordChange(startup)).toBe('startupDisabled')
    expect(recordChange({ ...startup, change: undefined })).toBeNull()
  })
})

// Another program held the history when the page opened: once it lets go, the rows come without a
// click, and the record dialog that found it busy too.
describe('a busy history while the page shows it', () => {
  it('is asked again every few seconds until it answers, and no more after that', async () => {
    vi.useFakeTimers()
    const history = useHistoryStore()
    const stop = history.retryWhileBusy()
    try {
      answers.list_history = busyAnswer
      await history.loadOnce()
      expect(history.problem).toBe('busy')
      await vi.advanceTimersByTimeAsync(HISTORY_BUSY_RETRY_MS)
      expect([history.problem, history.records.length]).toEqual(['busy', 0])
      answers.list_history = (args) => (args?.summaries ? [summaryOf(largeFileRecord('a', 1))] : [])
      await vi.advanceTimersByTimeAsync(HISTORY_BUSY_RETRY_MS)
      expect([history.problem, history.records.length]).toEqual([null, 1])
      const asked = calls.length
      await vi.advanceTimersByTimeAsync(HISTORY_BUSY_RETRY_MS * 3)
      expect(calls).toHaveLength(asked)
    } finally {
      stop()
      vi.useRealTimers()
    }
  })

  it.each([
    ['en-US', 'Every operation written to the history will be removed from it. Files and settings are not affected.', 'The changes themselves were made.'],
    ['ja-JP', '履歴に書き込まれたすべての操作を履歴から削除します。ファイルや設定には影響しません。', '変更自体は行われています。'],
  ])('clearing says it removes what was written to the history, and the missing-record notice ends its sentence (%s)', (language, clear, ending) => {
    applyLanguage(language)
    expect(translate('history.confirmClear.message')).toBe(clear)
    expect(translate('history.notRecorded.busyChanged').endsWith(ending)).toBe(true)
    applyLanguage('en-US')
  })
})
