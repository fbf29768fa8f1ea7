import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { answers, calls, resetBackend } from './support/fakeBackend'

vi.mock('@/services/ipc/client', () => import('./support/fakeBackend'))
vi.mock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))

const { useHistoryStore, resetHistoryStateForTests } = await import('@/stores/history')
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
