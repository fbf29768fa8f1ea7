// The history screen's figures: a user's rule named as its record kept it, what an unfinished
// record shows as released, the one meaning of the Items column, and what a rule removed by name.
import { beforeEach, describe, expect, it } from 'vitest'
import { createSSRApp, h } from 'vue'
import { renderToString } from 'vue/server-renderer'
import QfRemovedItems from '@/components/QfRemovedItems.vue'
import { applyLanguage, i18n, translate } from '@/i18n'
import { ruleDisplayName } from '@/i18n/ruleNames'
import {
  confirmedSize,
  fileItemPutBack,
  interruptedProgress,
  recordedRuleNames,
  recordItemCount,
  recordSize,
  type CleanupActionRecord,
  type OperationRecord,
} from '@/shared/history'

const CUSTOM_ID = 'custom.3c5d461f-2d8a-4178-9b1e-5f0a6c2d7e90'

const record = (fields: Partial<OperationRecord>): OperationRecord =>
  ({
    schemaVersion: 2,
    operationId: 'x',
    category: 'deepCleanup',
    startedAtMs: 1,
    finishedAtMs: 2,
    outcome: 'completed',
    dryRun: false,
    selectedItemCount: 4,
    affectedItemCount: 120,
    expectedBytes: 915_000_000,
    releasedBytes: 0,
    releasedBytesIsEstimate: false,
    failedItemCount: 0,
    details: { type: 'deepCleanup', payload: { cleanup: null, applicationLeftovers: null } },
    ...fields,
  }) as OperationRecord

const cleanupRecord = (ruleNames?: { ruleId: string; name: string }[]) =>
  record({
    details: {
      type: 'deepCleanup',
      payload: { cleanup: { selectedRuleIds: [CUSTOM_ID], expectedBytes: 10, actions: [], ruleNames }, applicationLeftovers: null },
    },
  })

beforeEach(() => applyLanguage('en-US'))

describe("a user's rule in the history", () => {
  it('is named as its record kept it, also after the rule was renamed or deleted', () => {
    const kept = recordedRuleNames(cleanupRecord([{ ruleId: CUSTOM_ID, name: 'Old setup leftovers' }]))
    expect(ruleDisplayName(CUSTOM_ID, [], kept)).toBe('Old setup leftovers')
    const renamed = [{ id: CUSTOM_ID.slice('custom.'.length), name: 'Setup leftovers (2024)' }]
    expect(ruleDisplayName(CUSTOM_ID, renamed, kept)).toBe('Old setup leftovers')
  })

  it('falls back to the saved rule for a record written before names were kept, and never shows its id', () => {
    const older = recordedRuleNames(cleanupRecord())
    expect(older).toEqual([])
    expect(ruleDisplayName(CUSTOM_ID, [{ id: CUSTOM_ID.slice(7), name: 'Old setup leftovers' }], older)).toBe('Old setup leftovers')
    const unknown = ruleDisplayName(CUSTOM_ID, [], older)
    expect(unknown).toBe('Custom rule (no longer saved)')
    applyLanguage('ja-JP')
    expect(ruleDisplayName(CUSTOM_ID)).not.toMatch(/3c5d461f/i)
  })

  it('leaves catalogue rules to their localized names', () => {
    expect(ruleDisplayName('dev.npm-cache', [], [{ ruleId: 'dev.npm-cache', name: 'ignored' }])).not.toBe('ignored')
  })
})

describe('the history columns', () => {
  const uninstallDetails = (actions: { status: string; releasedBytes: number }[][]) => ({
    type: 'applicationUninstall' as const,
    payload: {
      batchId: 'b',
      restartRequired: false,
      applications: actions.map((list, index) => ({
        applicationName: `App ${index}`,
        actions: list.map((entry) => ({ componentId: 'c', kind: 'nativeInstaller', expectedBytes: 0, ...entry })),
      })),
    },
  })

  it('shows no released size for an interrupted uninstall that confirmed nothing, only what it planned', () => {
    const interrupted = record({
      category: 'applicationUninstall',
      outcome: 'interrupted',
      releasedBytes: null,
      details: uninstallDetails([[], []]),
    })
    expect(confirmedSize(interrupted)).toBeNull()
    expect(recordSize(interrupted)).toEqual({ bytes: 915_000_000, estimated: true })
  })

  it('shows as released what an interrupted uninstall confirmed before it stopped', () => {
    const interrupted = record({
      category: 'applicationUninstall',
      outcome: 'interrupted',
      releasedBytes: null,
      releasedBytesIsEstimate: true,
      details: uninstallDetails([[{ status: 'completed', releasedBytes: 300 }], []]),
    })
    expect(confirmedSize(interrupted)).toEqual({ bytes: 300, estimated: true })
  })

  it('confirms nothing released for a running record of another kind', () => {
    expect(confirmedSize(record({ outcome: 'running' }))).toBeNull()
    expect(interruptedProgress(record({ outcome: 'running', category: 'largeFileCleanup' }))).toBeNull()
  })

  // A large-file deletion of 8 × 50 MiB killed after 4 went: its record, settled at the next start,
  // says what left the disk; the row shows it against what was planned.
  const MiB = 1024 * 1024
  const killed = record({
    category: 'largeFileCleanup',
    outcome: 'interrupted',
    selectedItemCount: 8,
    affectedItemCount: 4,
    expectedBytes: 8 * 50 * MiB,
    releasedBytes: 4 * 50 * MiB,
    details: {
      type: 'largeFileCleanup',
      payload: {
        items: [
          { path: 'C:\\big\\f0.bin', status: 'deleted' },
          { path: 'C:\\big\\f4.bin', status: 'notDeleted' },
        ],
        omittedItemCount: 6,
      },
    },
  })

  it.each([
    ['en-US', 'Items processed: 8', 'Items processed'],
    ['ja-JP', '処理した項目: 8', '処理した項目'],
  ])('names a clean-up record\u2019s processed items in the words of the result (%s)', (language, line, label) => {
    applyLanguage(language)
    expect(translate('history.itemsProcessed', { count: '8' })).toBe(line)
    expect(line.startsWith(translate('cleanup.result.affected'))).toBe(true)
    expect(line.startsWith(label)).toBe(true)
  })

  it.each([
    ['en-US', '4 of 8', 'Not deleted'],
    ['ja-JP', '8 件中 4 件', '未削除'],
  ])('shows what an interrupted deletion did against what it planned, and an item found in place (%s)', (language, done, notDeleted) => {
    applyLanguage(language)
    expect(confirmedSize(killed)).toEqual({ bytes: 200 * MiB, estimated: false })
    expect(recordSize(killed)).toEqual({ bytes: 400 * MiB, estimated: true })
    const progress = interruptedProgress(killed)!
    expect(translate('history.doneOfPlanned', { done: String(progress.done), planned: String(progress.planned) })).toBe(done)
    expect(translate('history.fileStatuses.notDeleted')).toBe(notDeleted)
    // An interrupted clean-up counts rules selected and files affected: no "of" between them.
    expect(interruptedProgress(record({ outcome: 'interrupted' }))).toBeNull()
    expect(interruptedProgress({ ...killed, category: 'startupManagement' })).toEqual({ done: 4, planned: 8 })
  })

  it.each([
    ['en-US', 'Put back as report (2).txt'],
    ['ja-JP', 'report (2).txt として戻しました'],
  ])('says where an item went back when a new file had taken its name at the restart, and nothing for the others (%s)', (language, putBack) => {
    applyLanguage(language)
    const items = [
      { path: 'C:\\big\\report.txt', status: 'notDeleted', restoredAs: 'C:\\big\\report (2).txt' },
      { path: 'C:\\big\\f4.bin', status: 'notDeleted' },
      { path: 'C:\\big\\f0.bin', status: 'deleted' },
    ]
    expect(items.map(fileItemPutBack)).toEqual([putBack, null, null])
  })

  it.each([
    ['an uninstall', record({ category: 'applicationUninstall', details: uninstallDetails([[{ status: 'completed', releasedBytes: 1 }]]) })],
    ['a duplicate deletion', record({ category: 'duplicateFileCleanup', details: { type: 'duplicateFileCleanup', payload: { items: [], omittedItemCount: 0 } } })],
    ['a clean-up', record({})],
    ['an interrupted clean-up', record({ outcome: 'interrupted', affectedItemCount: 0 })],
  ])('counts the selected items for %s', (_kind, entry) => {
    expect(recordItemCount(entry)).toBe(4)
  })
})

describe('what a clean-up rule removed by name', () => {
  const action = (fields: Partial<CleanupActionRecord>): CleanupActionRecord => ({
    ruleId: 'dev.rust-toolchains',
    actionKind: 'command',
    status: 'completed',
    bytesExpected: 10,
    releasedBytes: 10,
    affectedItemCount: 2,
    failedItemCount: 0,
    runningProcesses: [],
    ...fields,
  })
  const render = (entry: CleanupActionRecord) => renderToString(createSSRApp({ render: () => h(QfRemovedItems, { action: entry }) }).use(i18n))

  it.each([
    ['en-US', 'and 1,250 more'],
    ['ja-JP', 'ほか 1,250 件'],
  ])('lists each name under the rule, and counts the rest (%s)', async (language, rest) => {
    applyLanguage(language)
    const html = await render(
      action({ removedItems: ['nightly-2024-01-01-x86_64-pc-windows-msvc', 'C:\\Users\\alice\\.ollama\\models\\llama'], omittedRemovedItemCount: 1250 }),
    )
    expect(html).toContain('data-history="removed-items"')
    expect(html).toContain('nightly-2024-01-01-x86_64-pc-windows-msvc')
    expect(html).toContain('C:\\Users\\alice\\.ollama\\models\\llama')
    expect(html).toContain(rest)
  })

  it('draws nothing for a record written before names were kept, or a rule that names none', async () => {
    expect(await render(action({}))).not.toContain('removed-items')
    expect(await render(action({ removedItems: [], omittedRemovedItemCount: 0 }))).not.toContain('removed-items')
  })
})
