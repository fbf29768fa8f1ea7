// An interrupted record whose items the next start settled says its list is exact, not only what
// was asked, and its dialog repeats the row's "5 of 8 · 250 MB".
import { describe, expect, it } from 'vitest'

const { applyLanguage, translate, freedSizeText } = await import('@/i18n')
const { interruptedListExact, openRecordNoticeKey, interruptedProgress, confirmedSize } = await import('@/shared/history')
type HistorySummary = import('@/shared/history').HistorySummary

const MB = 1024 * 1024
function record(statuses: string[] | null, outcome = 'interrupted'): HistorySummary {
  return {
    schemaVersion: 2,
    operationId: 'large-1',
    category: 'largeFileCleanup',
    startedAtMs: 1,
    finishedAtMs: 2,
    outcome,
    dryRun: false,
    selectedItemCount: 8,
    affectedItemCount: 5,
    expectedBytes: 400 * MB,
    releasedBytes: 250 * MB,
    releasedBytesIsEstimate: false,
    failedItemCount: 0,
    details: statuses && {
      type: 'largeFileCleanup',
      payload: { items: statuses.map((status, index) => ({ path: `C:\\f${index}.bin`, status })), omittedItemCount: 0 },
    },
  } as HistorySummary
}

describe('an interrupted record', () => {
  const settled = [...Array(5).fill('deleted'), ...Array(3).fill('notDeleted')]
  it.each([
    ['settled at the next start', record(settled), true, 'history.openNotices.interruptedSettled'],
    ['with an item still pending', record([...settled.slice(0, 7), 'pending']), false, 'history.openNotices.interrupted'],
    ['not fetched yet', record(null), false, 'history.openNotices.interrupted'],
    ['running', record(settled, 'running'), false, 'history.openNotices.running'],
  ] as const)('%s', (_name, shown, exact, key) => {
    expect(interruptedListExact(shown)).toBe(exact)
    expect(openRecordNoticeKey(shown)).toBe(key)
  })

  it.each([
    ['en-US', 'The list shows what was found done', 'part of it may already have been done', '5 of 8 · 250 MB'],
    ['ja-JP', '次回の起動時に確認した実際の結果', 'その一部はすでに実行されている可能性', '8 件中 5 件 · 250 MB'],
  ] as const)('says so, and repeats what was done (%s)', (language, exact, asked, progressLine) => {
    applyLanguage(language)
    const shown = record(settled)
    const notice = translate(openRecordNoticeKey(shown))
    expect(notice).toContain(exact)
    expect(notice).not.toContain(asked)
    const progress = interruptedProgress(shown)!
    const size = confirmedSize(shown)!
    expect(`${translate('history.doneOfPlanned', { done: progress.done, planned: progress.planned })} · ${freedSizeText(size.bytes, size.estimated)}`).toBe(
      progressLine,
    )
    applyLanguage('en-US')
  })
})
