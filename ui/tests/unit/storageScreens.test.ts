import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { answers, calls, resetBackend } from './support/fakeBackend'

vi.mock('@/services/ipc/client', () => import('./support/fakeBackend'))
vi.mock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))
vi.mock('@/services/ipc/events', () => ({
  listen: vi.fn(async () => () => undefined),
  withListener: vi.fn((_name: string, _handler: unknown, run: () => Promise<unknown>) => run()),
}))

const { useAnalysisStore, adjustCacheAfterDelete, ANALYSIS_CACHE_LIMIT } = await import('@/stores/analysis')
const { useLargeFilesStore, adjustAfterDelete } = await import('@/stores/largeFiles')
const { useAppStore } = await import('@/stores/app')
const { useToastStore } = await import('@/stores/toasts')
const { fitTileLabel, layoutTreemap, treemapItems } = await import('@/shared/treemap')
const { fileItemOutcome, freedSizeUnknown, isOpenRecord, recordChange, recordSize, recordItemCount, settingDirection } = await import('@/shared/history')
const { applyLanguage, translate, translatePlural } = await import('@/i18n')
const { settingDisplayName } = await import('@/i18n/settingNames')
const { fileCategory } = await import('@/shared/fileCategories')
type AnalysisScanResult = import('@/services/analysis').AnalysisScanResult
type LargeFileScanResult = import('@/services/largeFiles').LargeFileScanResult
type OperationRecord = import('@/shared/history').OperationRecord

const MB = 1024 * 1024

function analysisOf(root: string, entries: [string, number, boolean?][] = []): AnalysisScanResult {
  return {
    scanId: 1,
    root,
    scannedAtMs: 0,
    totalBytes: entries.reduce((sum, [, bytes]) => sum + bytes, 0),
    skippedCount: 0,
    entries: entries.map(([name, bytes, isDirectory]) => ({
      path: `${root}\\${name}`,
      name,
      isDirectory: isDirectory ?? true,
      bytes,
      fileCount: 10,
      modifiedAtMs: null,
    })),
  }
}

beforeEach(() => {
  setActivePinia(createPinia())
  resetBackend({
    analyze_path: (args) => analysisOf(String(args?.path)),
  })
  useAppStore().disk = { name: 'Local Disk', mountPoint: 'C:\\', totalBytes: 0, availableBytes: 0, usedBytes: 0 }
})

const analyzeCalls = () => calls.filter((call) => call.command === 'analyze_path').map((call) => call.args?.path)

describe('analysis cache', () => {
  it('keeps 80 roots: the 81st drops the least recently used, which is then analysed again', async () => {
    const analysis = useAnalysisStore()
    for (let index = 0; index <= ANALYSIS_CACHE_LIMIT; index += 1) await analysis.analyze(`C:\\f${index}`)
    expect(Object.keys(analysis.cache)).toHaveLength(ANALYSIS_CACHE_LIMIT)
    await analysis.analyze('C:\\F1') // cached: no call, and now recently used
    expect(analyzeCalls()).toHaveLength(ANALYSIS_CACHE_LIMIT + 1)
    await analysis.analyze('c:/f0/')
    expect(analyzeCalls()).toHaveLength(ANALYSIS_CACHE_LIMIT + 2)
    expect(analysis.cache['c:\\f1']).toBeDefined()
  })

  it('a rescan of the home path drops its subfolders and keeps it as home', async () => {
    const analysis = useAnalysisStore()
    await analysis.start('C:\\Users')
    await analysis.analyze('C:\\Users\\alice')
    await analysis.analyze('C:\\Other')
    await analysis.start('c:\\users')
    expect(analyzeCalls()).toEqual(['C:\\Users', 'C:\\Users\\alice', 'C:\\Other', 'c:\\users'])
    expect(calls.at(-1)?.args?.refresh).toBe(true)
    expect(Object.keys(analysis.cache).sort()).toEqual(['c:\\other', 'c:\\users'])
    expect(analysis.homePath?.toLowerCase()).toBe('c:\\users')
  })

  it('back and forward move through visited roots; a new root after going back cuts the forward part', async () => {
    const analysis = useAnalysisStore()
    await analysis.start('C:\\a')
    await analysis.analyze('C:\\a\\b')
    await analysis.analyze('C:\\a\\b\\c')
    await analysis.goBack()
    await analysis.goBack()
    expect(analysis.result?.root).toBe('C:\\a')
    await analysis.goForward()
    expect(analysis.result?.root).toBe('C:\\a\\b')
    await analysis.analyze('C:\\a\\d')
    expect(analysis.canGoForward).toBe(false)
    expect(analysis.visits).toEqual(['C:\\a', 'C:\\a\\b', 'C:\\a\\d'])
    expect(analyzeCalls()).toHaveLength(4) // back and forward came from the cache
  })

  it('an empty folder choice analyses the system volume; a cancelled analysis is not reported', async () => {
    const analysis = useAnalysisStore()
    await analysis.start('  ')
    expect(analyzeCalls()).toEqual(['C:\\'])
    answers.analyze_path = () => {
      void analysis.cancel()
      throw { code: 'operationCancelled', retryable: false, details: { operation: 'analyze_path' } }
    }
    await analysis.analyze('C:\\x')
    expect(useAppStore().errorCode).toBeNull()
    expect(analysis.pending).toBe(false)
  })
})

describe('analysis cache after a deletion', () => {
  it('drops results inside the removed folder and subtracts from the folders that contain it', () => {
    const cache = {
      'c:\\a': analysisOf('C:\\a', [['b', 100], ['z', 5]]),
      'c:\\a\\b': analysisOf('C:\\a\\b', [['c', 60], ['d', 40]]),
      'c:\\a\\b\\c': analysisOf('C:\\a\\b\\c', [['e', 60]]),
      'c:\\other': analysisOf('C:\\other', [['x', 1]]),
    }
    const next = adjustCacheAfterDelete(cache, { removedPath: 'C:\\A\\b\\c', releasedBytes: 60, removedFileCount: 4 })
    expect(Object.keys(next)).toEqual(['c:\\a', 'c:\\a\\b', 'c:\\other'])
    expect(next['c:\\a'].totalBytes).toBe(45)
    expect(next['c:\\a'].entries.map((entry) => [entry.name, entry.bytes, entry.fileCount])).toEqual([
      ['b', 40, 6],
      ['z', 5, 10],
    ])
    expect(next['c:\\a\\b'].totalBytes).toBe(40)
    expect(next['c:\\a\\b'].entries.map((entry) => entry.name)).toEqual(['d'])
    expect(next['c:\\other']).toBe(cache['c:\\other'])
  })

  it('a deletion that stopped part-way keeps the entry, smaller, and the store keeps what it said', async () => {
    const analysis = useAnalysisStore()
    await analysis.analyze('C:\\a')
    analysis.cache = {
      'c:\\a': analysisOf('C:\\a', [['held', 500], ['z', 5]]),
      'c:\\a\\held': analysisOf('C:\\a\\held', [['f0', 100]]),
    }
    analysis.result = analysis.cache['c:\\a']
    const partial = {
      removedPath: 'C:\\a\\held',
      releasedBytes: 400,
      removedFileCount: 4,
      removedBytes: 400,
      complete: false,
      remainingBytes: 100,
      remainingFileCount: 1,
      failureMessage: 'the item was partially deleted; remaining contents were restored: in use',
      failureReason: 'resourceBusy',
    }
    answers.delete_analysis_entry_permanently = () => partial
    expect(await analysis.deleteEntry('C:\\a\\held')).toBe(true)
    expect(Object.keys(analysis.cache)).toEqual(['c:\\a'])
    expect(analysis.result?.totalBytes).toBe(105)
    expect(analysis.result?.entries.map((entry) => [entry.name, entry.bytes, entry.fileCount])).toEqual([
      ['held', 100, 6],
      ['z', 5, 10],
    ])
    expect(analysis.partialDeletion).toEqual(partial)
    expect(useAppStore().errorCode).toBeNull()

    answers.delete_analysis_entry_permanently = () => ({ ...partial, complete: true, failureMessage: null, failureReason: null })
    expect(await analysis.deleteEntry('C:\\a\\held')).toBe(true)
    expect(analysis.partialDeletion).toBeNull()
  })

  it('never goes below zero', () => {
    const cache = { 'c:\\a': analysisOf('C:\\a', [['b', 10]]) }
    const next = adjustCacheAfterDelete(cache, { removedPath: 'C:\\a\\b\\c', releasedBytes: 50, removedFileCount: 99 })
    expect(next['c:\\a'].totalBytes).toBe(0)
    expect(next['c:\\a'].entries[0]).toMatchObject({ bytes: 0, fileCount: 0 })
  })
})

describe('treemap', () => {
  it.each([
    ['fits whole', 'Videos', 10, true, 'Videos'],
    ['shortened, a folder', 'Documents and Settings', 10, true, 'Documents…'],
    ['shortened, a file keeps its extension', 'holiday-2023 copy.mp4', 12, false, 'holiday….mp4'],
    ['too narrow for the extension too', 'holiday-2023.mp4', 6, false, 'holid…'],
    ['wide characters count double', '写真と動画のフォルダー', 9, true, '写真と動…'],
    ['no room for a readable name: none, never ".."', 'holiday-2023.mp4', 3, false, ''],
  ])('a tile label %s', (_, name, units, isDirectory, shown) => {
    expect(fitTileLabel(name, units, isDirectory)).toBe(shown)
  })

  it('folds trailing entries below 0.75 % into one remainder tile and keeps at least one entry', () => {
    const items = treemapItems([{ bytes: 1000 }, { bytes: 5 }, { bytes: 0 }, { bytes: 2 }, { bytes: 300 }])
    expect(items.map((item) => [item.entry?.bytes ?? null, item.bytes, item.count])).toEqual([
      [1000, 1000, 1],
      [300, 300, 1],
      [null, 7, 2],
    ])
    expect(treemapItems([{ bytes: 1 }]).map((item) => item.count)).toEqual([1])
  })

  it('fills the 100 x 100 square with areas proportional to size and no overlaps', () => {
    const sizes = [600, 600, 400, 300, 200, 100, 60, 40]
    const tiles = layoutTreemap(sizes.map((bytes) => ({ entry: { bytes }, bytes, count: 1 })))
    const total = sizes.reduce((sum, size) => sum + size, 0)
    tiles.forEach((tile) => {
      expect(tile.width * tile.height).toBeCloseTo((tile.bytes / total) * 10000, 6)
      expect(tile.x + tile.width).toBeLessThanOrEqual(100 + 1e-9)
      expect(tile.y + tile.height).toBeLessThanOrEqual(100 + 1e-9)
    })
    for (const [i, a] of tiles.entries()) {
      for (const b of tiles.slice(i + 1)) {
        const overlapX = Math.min(a.x + a.width, b.x + b.width) - Math.max(a.x, b.x)
        const overlapY = Math.min(a.y + a.height, b.y + b.height) - Math.max(a.y, b.y)
        expect(overlapX <= 1e-9 || overlapY <= 1e-9).toBe(true)
      }
    }
    // Squarified: the two largest equal tiles share the first column of a square.
    expect(tiles[0]).toMatchObject({ x: 0, y: 0 })
    expect(tiles[1].x).toBeCloseTo(0)
  })
})

function largeResult(minimumBytes: number, sizes: number[]): LargeFileScanResult {
  return {
    scanId: 7,
    root: 'C:\\',
    scannedAtMs: 0,
    minimumBytes,
    totalBytes: sizes.reduce((sum, size) => sum + size, 0),
    totalCount: sizes.length,
    returnedCount: sizes.length,
    truncated: false,
    skippedCount: 0,
    cacheReused: false,
    entries: sizes.map((bytes, index) => ({ path: `C:\\f${index}.bin`, name: `f${index}.bin`, bytes, modifiedAtMs: null })),
  }
}

describe('large files', () => {
  it('choosing another folder takes the previous folder\'s result and selection off the screen', async () => {
    answers.find_large_files = (args) => largeResult(Number(args?.minimumBytes), [900 * MB])
    const largeFiles = useLargeFilesStore()
    await largeFiles.query('C:\\')
    largeFiles.toggle('C:\\f0.bin')
    largeFiles.folderChosen('c:/')
    expect(largeFiles.result).not.toBeNull()
    expect(largeFiles.selected).toEqual(['C:\\f0.bin'])
    largeFiles.folderChosen('C:\\Users\\alice\\Videos')
    expect(largeFiles.result).toBeNull()
    expect(largeFiles.selected).toEqual([])
  })

  it('raising the threshold filters without a call; lowering it below the result queries again', async () => {
    const app = useAppStore()
    answers.find_large_files = (args) => largeResult(Number(args?.minimumBytes), [900 * MB, 300 * MB, 120 * MB])
    const largeFiles = useLargeFilesStore()
    await largeFiles.query('C:\\')
    expect(app.settings.largeFileMinimumBytes).toBe(100 * MB)
    largeFiles.toggle('C:\\f2.bin')

    await largeFiles.setThreshold(500 * MB, 'C:\\')
    expect(calls.filter((call) => call.command === 'find_large_files')).toHaveLength(1)
    expect(largeFiles.entries.map((entry) => entry.name)).toEqual(['f0.bin'])
    expect(largeFiles.totals).toEqual({ count: 1, bytes: 900 * MB })
    expect(largeFiles.selected).toEqual([])

    await largeFiles.setThreshold(50 * MB, 'C:\\')
    const queries = calls.filter((call) => call.command === 'find_large_files')
    expect(queries.map((call) => call.args)).toEqual([
      { path: 'C:\\', minimumBytes: 100 * MB, refresh: false },
      { path: 'C:\\', minimumBytes: 50 * MB, refresh: false },
    ])
    expect(largeFiles.totals).toEqual({ count: 3, bytes: 1320 * MB })
  })

  it.each([
    ['completes anyway', 'result'],
    ['answers cancelled', 'cancelled'],
  ])('a query superseded by a threshold change that %s is ignored, and the new one runs after it', async (_, ending) => {
    let finishFirst: () => void = () => undefined
    let first = true
    answers.find_large_files = (args) => {
      const result = largeResult(Number(args?.minimumBytes), [900 * MB, 300 * MB, 60 * MB])
      if (!first) return result
      first = false
      return new Promise((resolve, reject) => {
        finishFirst = () =>
          ending === 'result'
            ? resolve(result)
            : reject({ code: 'operationCancelled', retryable: false, details: { operation: 'find_large_files' } })
      })
    }
    answers.cancel_large_files = () => {
      finishFirst()
      return null
    }
    const largeFiles = useLargeFilesStore()
    const running = largeFiles.query('C:\\')
    await vi.waitFor(() => expect(largeFiles.loading).toBe(true))
    await largeFiles.setThreshold(50 * MB, 'C:\\')
    await running
    await vi.waitFor(() => expect(largeFiles.loading).toBe(false))
    expect(calls.map((call) => [call.command, call.args?.minimumBytes])).toEqual([
      ['find_large_files', 100 * MB],
      ['cancel_large_files', undefined],
      ['find_large_files', 50 * MB],
    ])
    expect(largeFiles.result?.minimumBytes).toBe(50 * MB)
    expect([largeFiles.failed, largeFiles.cancelled, useAppStore().errorCode]).toEqual([false, false, null])
  })

  it('a query refused because another disk task runs is not a failed search; a cancelled one says so', async () => {
    answers.find_large_files = () => {
      throw { code: 'operationBusy', retryable: true, details: { operation: 'find_large_files' } }
    }
    const largeFiles = useLargeFilesStore()
    await largeFiles.query('C:\\')
    expect([largeFiles.failed, useAppStore().errorCode]).toEqual([false, 'operationBusy'])

    answers.find_large_files = async () => {
      await largeFiles.cancel()
      throw { code: 'operationCancelled', retryable: false, details: { operation: 'find_large_files' } }
    }
    await largeFiles.query('C:\\')
    expect([largeFiles.failed, largeFiles.cancelled, useAppStore().errorCode]).toEqual([false, true, null])
  })

  it('a failed query stays on the screen and goes to the global error display', async () => {
    answers.find_large_files = () => {
      throw { code: 'operationFailed', retryable: true, details: { operation: 'find_large_files' } }
    }
    const largeFiles = useLargeFilesStore()
    await largeFiles.query('C:\\')
    expect(largeFiles.failed).toBe(true)
    expect(useAppStore().errorCode).toBe('operationFailed')
  })

  it('a deletion takes the removed files out, adjusts the totals and reports failures as a warning', async () => {
    answers.find_large_files = () => largeResult(100 * MB, [900 * MB, 300 * MB, 120 * MB])
    answers.delete_files_permanently = () => ({
      removedPaths: ['C:\\F0.bin'],
      failed: [{ path: 'C:\\f1.bin', message: 'in use' }],
      releasedBytes: 900 * MB,
    })
    answers.list_history = () => []
    const largeFiles = useLargeFilesStore()
    await largeFiles.query('C:\\')
    largeFiles.toggle('C:\\f0.bin')
    largeFiles.toggle('C:\\f1.bin')
    await largeFiles.deletePaths([...largeFiles.selected])
    expect(largeFiles.result).toMatchObject({ totalBytes: 420 * MB, totalCount: 2, returnedCount: 2, truncated: false })
    expect(largeFiles.selected).toEqual(['C:\\f1.bin'])
    expect(calls.some((call) => call.command === 'list_history')).toBe(true)
    expect(useToastStore().toasts).toMatchObject([{ id: 'large-file-delete-result', kind: 'warning' }])
  })

  it('marks the result truncated when fewer rows remain than its count', () => {
    const result = { ...largeResult(100 * MB, [300 * MB, 200 * MB]), totalCount: 10 }
    const next = adjustAfterDelete(result, { removedPaths: ['C:\\f0.bin'], failed: [], releasedBytes: 300 * MB })
    expect(next).toMatchObject({ totalCount: 9, returnedCount: 1, truncated: true, totalBytes: 200 * MB })
  })
})

describe('a list cut without saying so', () => {
  it('large files say how many files are found but not listed, and their size, in every language', async () => {
    const listed = [900 * MB, 300 * MB, 120 * MB]
    answers.find_large_files = () => ({ ...largeResult(100 * MB, listed), totalCount: 10_000, totalBytes: 2_000_000 * MB, truncated: true })
    const largeFiles = useLargeFilesStore()
    await largeFiles.query('C:\\')
    expect(largeFiles.unlisted).toEqual({ count: 9_997, bytes: 2_000_000 * MB - 1_320 * MB })
    const texts = ['en-US', 'ja-JP', 'zh-CN', 'zh-TW'].map((language) => {
      applyLanguage(language)
      return translatePlural('largeFiles.moreFiles', largeFiles.unlisted.count, { size: '1.9 TB', shown: '3' })
    })
    applyLanguage('en-US')
    expect(texts[0]).toBe('9,997 more files, 1.9 TB, not listed (only the largest 3 are shown)')
    for (const text of texts) expect(text).toMatch(/9,997.*1\.9 TB.*3/)

    // A raised threshold shows the listed files only: there is nothing to say then.
    await largeFiles.setThreshold(500 * MB, 'C:\\')
    expect(largeFiles.unlisted).toEqual({ count: 0, bytes: 0 })
  })

  it('a complete list has no note', async () => {
    answers.find_large_files = () => largeResult(100 * MB, [900 * MB])
    const largeFiles = useLargeFilesStore()
    await largeFiles.query('C:\\')
    expect(largeFiles.unlisted.count).toBe(0)
  })

  it('a folder path the back end refuses is reported with its reason, in every language', async () => {
    answers.analyze_path = () => {
      throw { code: 'invalidInput', retryable: false, details: { operation: 'analyze_path', reason: 'invalidPath' } }
    }
    await useAnalysisStore().analyze('C:\\C:\\Scale')
    expect([useAppStore().errorCode, useAppStore().errorReason]).toEqual(['invalidInput', 'invalidPath'])
    for (const language of ['en-US', 'ja-JP', 'zh-CN', 'zh-TW']) {
      applyLanguage(language)
      expect(translate('errorReasons.invalidPath.message')).not.toBe('errorReasons.invalidPath.message')
      expect(translate('errorReasons.invalidPath.title')).not.toBe('errorReasons.invalidPath.title')
    }
    applyLanguage('en-US')
  })
})

describe('a deletion the back end refuses', () => {
  const refusal = { code: 'permissionDenied', retryable: false, details: { operation: 'delete' } }
  it.each([
    {
      screen: 'analysis',
      command: 'delete_analysis_entry_permanently',
      run: async () => {
        const analysis = useAnalysisStore()
        answers.analyze_path = () => analysisOf('C:\\a', [['b', 10]])
        await analysis.analyze('C:\\a')
        const shown = analysis.result
        return { store: analysis, remove: () => analysis.deleteEntry('C:\\a\\b'), unchanged: () => analysis.result === shown }
      },
    },
    {
      screen: 'large files',
      command: 'delete_files_permanently',
      run: async () => {
        answers.find_large_files = () => largeResult(100 * MB, [300 * MB])
        const largeFiles = useLargeFilesStore()
        await largeFiles.query('C:\\')
        const shown = largeFiles.result
        return { store: largeFiles, remove: () => largeFiles.deletePaths(['C:\\f0.bin']), unchanged: () => largeFiles.result === shown }
      },
    },
  ])('$screen: the result stays, the error is shown and the page is free again', async ({ command, run }) => {
    answers[command] = () => {
      throw refusal
    }
    const { store, remove, unchanged } = await run()
    const done = remove()
    expect(store.deleting).toBe(true)
    await done
    expect(store.deleting).toBe(false)
    expect(unchanged()).toBe(true)
    expect(useAppStore().errorCode).toBe('permissionDenied')
    expect(useToastStore().toasts).toEqual([])
  })
})

describe('file categories', () => {
  it.each([
    ['Movie.MKV', 'video'],
    ['notes.md', 'document'],
    ['model.safetensors', 'aiModel'],
    ['photo.CR3', 'image'],
    ['backup.tar.gz', 'archive'],
    ['.mp4', 'other'],
    ['clip.mp4.', 'other'],
    ['README', 'other'],
  ])('%s is %s', (name, category) => {
    expect(fileCategory(name)).toBe(category)
  })

  it('the category filter keeps the selection to the files it shows', async () => {
    answers.find_large_files = () => ({
      ...largeResult(100 * MB, [300 * MB, 200 * MB]),
      entries: [
        { path: 'C:\\a.mkv', name: 'a.mkv', bytes: 300 * MB, modifiedAtMs: null },
        { path: 'C:\\b.zip', name: 'b.zip', bytes: 200 * MB, modifiedAtMs: null },
      ],
    })
    const largeFiles = useLargeFilesStore()
    await largeFiles.query('C:\\')
    largeFiles.selectAllShown(true)
    largeFiles.setCategory('archive')
    expect(largeFiles.visibleEntries.map((entry) => entry.name)).toEqual(['b.zip'])
    expect(largeFiles.selected).toEqual(['C:\\b.zip'])
    expect(largeFiles.categoryCounts).toMatchObject({ all: 2, video: 1, archive: 1, image: 0 })
  })
})

describe('history records', () => {
  const base = {
    schemaVersion: 2,
    operationId: 'x',
    startedAtMs: 1,
    finishedAtMs: 2,
    outcome: 'completed',
    dryRun: false,
    selectedItemCount: 3,
    affectedItemCount: 2,
    expectedBytes: 500,
    releasedBytes: 400,
    failedItemCount: 0,
  } as const

  it('shows the released bytes, as an estimate where they are one, never the expected bytes, and the uninstall sum over applications', () => {
    const fileRecord = (estimate: boolean) =>
      ({
        ...base,
        category: 'largeFileCleanup',
        releasedBytesIsEstimate: estimate,
        details: { type: 'largeFileCleanup', payload: { items: [], omittedItemCount: 0 } },
      }) as OperationRecord
    expect(recordSize(fileRecord(true))).toEqual({ bytes: 400, estimated: true })
    expect(recordSize(fileRecord(false))).toEqual({ bytes: 400, estimated: false })
    // An estimate recorded without its figure shows none: what was asked for is not what was freed.
    expect(recordSize({ ...fileRecord(true), releasedBytes: null })).toBeNull()
    expect(freedSizeUnknown({ ...fileRecord(true), releasedBytes: null })).toBe(true)
    expect(freedSizeUnknown(fileRecord(true))).toBe(false)
    // The Items column counts the selected items for every kind of record.
    expect(recordItemCount(fileRecord(false))).toBe(3)

    const action = (releasedBytes: number) => ({ componentId: 'c', kind: 'cache', status: 'completed', expectedBytes: 0, releasedBytes })
    const uninstall = {
      ...base,
      category: 'applicationUninstall',
      releasedBytesIsEstimate: false,
      details: {
        type: 'applicationUninstall',
        payload: {
          batchId: 'b',
          restartRequired: false,
          applications: [
            { applicationName: 'One', actions: [action(10), action(20)] },
            { applicationName: 'Two', actions: [action(5)] },
          ],
        },
      },
    } as OperationRecord
    expect(recordSize(uninstall)).toEqual({ bytes: 35, estimated: false })
    expect(recordItemCount(uninstall)).toBe(3)
  })

  const settingsRecord = (restoration: boolean, ...desired: (boolean | null)[]) =>
    ({
      ...base,
      category: 'systemOptimization',
      expectedBytes: 0,
      releasedBytes: null,
      releasedBytesIsEstimate: false,
      details: {
        type: 'systemOptimization',
        payload: {
          planId: 'p',
          restoration,
          items: desired.map((desiredOptimized, index) => ({ settingId: `s${index}`, status: 'changed', desiredOptimized })),
        },
      },
    }) as OperationRecord
  const startupRecord = (...states: string[]) =>
    ({
      ...base,
      category: 'startupManagement',
      expectedBytes: 0,
      releasedBytes: null,
      releasedBytesIsEstimate: false,
      details: {
        type: 'startupManagement',
        payload: {
          planId: 'p',
          items: states.map((desiredState, index) => ({
            itemId: `i${index}`,
            displayName: `Item ${index}`,
            previousState: 'enabled',
            desiredState,
            status: 'changed',
          })),
        },
      },
    }) as OperationRecord

  it('shows no size for startup and settings changes, which free no space', () => {
    expect(recordSize(settingsRecord(false, true))).toBeNull()
    expect(recordSize(startupRecord('disabled'))).toBeNull()
    expect(recordItemCount(settingsRecord(false, true, false))).toBe(3)
  })

  it.each([
    ['every setting optimised', settingsRecord(false, true, true), 'settingsOptimized'],
    ['every setting back to its previous value (restore previous)', settingsRecord(false, false, false), 'settingsRestored'],
    ['some optimised, some restored', settingsRecord(false, true, false), 'settingsOptimizedAndRestored'],
    ['no plan target in an ordinary change', settingsRecord(false, null), 'settingsOptimized'],
    ['no plan target in a restoration', settingsRecord(true, null, false), 'settingsRestored'],
    ['startup items turned off', startupRecord('disabled', 'disabled'), 'startupDisabled'],
    ['startup items turned on', startupRecord('enabled'), 'startupEnabled'],
    ['startup entries removed', startupRecord('removed'), 'startupRemoved'],
    ['startup items asked for different states', startupRecord('enabled', 'disabled'), null],
  ])('names the kind of change: %s', (_, record, change) => {
    expect(recordChange(record)).toBe(change)
  })

  it('has no kind of change for records that only delete', () => {
    const record = {
      ...base,
      category: 'largeFileCleanup',
      releasedBytesIsEstimate: false,
      details: { type: 'largeFileCleanup', payload: { items: [], omittedItemCount: 0 } },
    } as OperationRecord
    expect(recordChange(record)).toBeNull()
  })

  it('reads a settings item as optimised or restored by its plan target, else by the record', () => {
    expect(settingDirection({ settingId: 'a', status: 'changed', desiredOptimized: false }, false)).toBe('restore')
    expect(settingDirection({ settingId: 'a', status: 'changed', desiredOptimized: true }, true)).toBe('optimize')
    expect(settingDirection({ settingId: 'a', status: 'failed' }, true)).toBe('restore')
  })

  it('names settings in the active language, and unknown ids in words', () => {
    applyLanguage('en-US')
    expect(settingDisplayName('windows.explorer.confirm-file-delete')).not.toContain('windows.')
    const english = settingDisplayName('windows.explorer.confirm-file-delete')
    applyLanguage('ja-JP')
    const japanese = settingDisplayName('windows.explorer.confirm-file-delete')
    expect(japanese).not.toBe(english)
    expect(japanese).not.toContain('windows.')
    expect(settingDisplayName('windows.future.turn-off-thing')).toBe('Turn Off Thing')
    applyLanguage('en-US')
  })

  it('gives the reason of each failed file the record kept; an older record has none', () => {
    const payload = {
      items: [
        { path: 'C:\\Users\\alice\\Pictures', status: 'failed' },
        { path: 'C:\\old.bin', status: 'failed' },
        { path: 'C:\\Users\\alice\\Downloads\\IMG_0001.jpg', status: 'deleted' },
      ],
      omittedItemCount: 0,
      failures: [{ path: 'C:\\Users\\alice\\Pictures', message: 'no unselected copy of this duplicate group remains on disk' }],
    }
    expect(payload.items.map((item) => fileItemOutcome(payload, item).reason)).toEqual([
      'no unselected copy of this duplicate group remains on disk',
      null,
      null,
    ])
    expect(fileItemOutcome({}, { path: 'C:\\x', status: 'failed' })).toEqual({ status: 'failed', reason: null })
  })

  it('shows what a running or interrupted operation was asked: its expected bytes as an estimate and its selected items', () => {
    for (const outcome of ['running', 'interrupted'] as const) {
      const open = {
        ...base,
        outcome,
        category: 'applicationUninstall',
        affectedItemCount: 0,
        releasedBytes: null,
        releasedBytesIsEstimate: false,
        details: {
          type: 'applicationUninstall',
          payload: { batchId: 'b', restartRequired: false, applications: [{ applicationName: 'One', actions: [] }] },
        },
      } as OperationRecord
      expect(isOpenRecord(open)).toBe(true)
      expect(recordSize(open)).toEqual({ bytes: 500, estimated: true })
      expect(recordItemCount({ ...open, category: 'startupManagement' } as OperationRecord)).toBe(3)
    }
    expect(isOpenRecord({ ...base, outcome: 'cancelled' } as unknown as OperationRecord)).toBe(false)
  })
})

describe('a large-file deletion refused because the file changed', () => {
  const changedFailure = { path: 'C:\\f0.bin', message: 'the file changed after scanning', reason: 'itemChanged' }

  it.each([
    ['en-US', 'Nothing deleted', '1 file changed after the search: search again to delete it.', 'Deleted in part'],
    ['ja-JP', '何も削除されませんでした', '1 個のファイルは検索後に変更されました。削除するには、もう一度検索してください。', '一部のみ削除しました'],
  ])('is titled by what happened, says to search again and is not sent again (%s)', async (language, nothing, searchAgain, partial) => {
    applyLanguage(language)
    answers.find_large_files = () => largeResult(100 * MB, [300 * MB, 200 * MB])
    answers.delete_files_permanently = () => ({ removedPaths: [], failed: [changedFailure], releasedBytes: 0 })
    const largeFiles = useLargeFilesStore()
    await largeFiles.query('C:\\')
    largeFiles.toggle('C:\\f0.bin')
    await largeFiles.deletePaths([...largeFiles.selected])
    const [toast] = useToastStore().toasts
    expect(toast.title).toBe(nothing)
    expect(toast.description).toContain(searchAgain)
    // The row stays, unticked, and cannot be ticked or sent again until a new search.
    expect(largeFiles.entries.map((entry) => entry.path)).toContain('C:\\f0.bin')
    expect(largeFiles.selected).toEqual([])
    largeFiles.toggle('C:\\f0.bin')
    largeFiles.selectAllShown(true)
    expect(largeFiles.selected).toEqual(['C:\\f1.bin'])
    expect(largeFiles.allSelected).toBe(true)
    await largeFiles.deletePaths(['C:\\f0.bin'])
    expect(calls.filter((call) => call.command === 'delete_files_permanently')).toHaveLength(1)

    answers.delete_files_permanently = () => ({
      removedPaths: ['C:\\f1.bin'],
      failed: [{ path: 'C:\\f1.bin.other', message: 'in use', reason: 'deleteFailed' }],
      releasedBytes: 200 * MB,
    })
    await largeFiles.deletePaths(['C:\\f1.bin', 'C:\\f0.bin'])
    expect(calls.filter((call) => call.command === 'delete_files_permanently').at(-1)?.args?.selectedPaths).toEqual(['C:\\f1.bin'])
    expect(useToastStore().toasts[0].title).toBe(partial)

    await largeFiles.query('C:\\', true)
    expect(largeFiles.changed).toEqual([])
    applyLanguage('en-US')
  })
})

describe('a large-file deletion whose freed figure is an estimate', () => {
  it.each([
    ['en-US', 'about 64', '64'],
    ['ja-JP', '約 64', '64'],
  ])('says the size is about what it shows, and only then (%s)', async (language, estimated, measured) => {
    applyLanguage(language)
    answers.find_large_files = () => largeResult(100 * MB, [300 * MB, 200 * MB])
    for (const [estimate, expected] of [[true, estimated], [undefined, measured]] as const) {
      answers.delete_files_permanently = () => ({
        removedPaths: ['C:\\f0.bin'],
        failed: [],
        releasedBytes: 64 * MB,
        ...(estimate ? { releasedBytesIsEstimate: true } : {}),
      })
      const largeFiles = useLargeFilesStore()
      await largeFiles.query('C:\\', true)
      await largeFiles.deletePaths(['C:\\f0.bin'])
      const description = String(useToastStore().toasts[0].description)
      expect(description).toContain(expected)
      if (!estimate) expect(description).not.toContain(estimated)
    }
    applyLanguage('en-US')
  })
})

describe('the analysis after deleting a name of a file that keeps another', () => {
  it('shows what the back end measures, never a subtraction the disk contradicts', async () => {
    const MiB = 1024 * 1024
    // One 3 MiB file named d1\a and d2\b, counted once, under d1; 1 MiB elsewhere.
    const before = { ...analysisOf('C:\\t', [['d1', 3 * MiB], ['d2', 0], ['other', MiB]]), totalBytes: 4 * MiB }
    const after = { ...analysisOf('C:\\t', [['d2', 3 * MiB], ['other', MiB]]), totalBytes: 4 * MiB, scanId: 2 }
    const d2Before = { ...analysisOf('C:\\t\\d2', [['b', 3 * MiB, false]]), totalBytes: 3 * MiB }
    let deleted = false
    answers.analyze_path = (args) => (String(args?.path) === 'C:\\t\\d2' ? d2Before : deleted ? after : before)
    answers.delete_analysis_entry_permanently = () => {
      deleted = true
      return {
        removedPath: 'C:\\t\\d1',
        releasedBytes: 0,
        removedFileCount: 1,
        removedBytes: 3 * MiB,
        complete: true,
        remainingBytes: 0,
        remainingFileCount: 0,
        failureMessage: null,
        failureReason: null,
      }
    }
    const analysis = useAnalysisStore()
    await analysis.start('C:\\t')
    await analysis.analyze('C:\\t\\d2')
    await analysis.goBack()
    expect(await analysis.deleteEntry('C:\\t\\d1')).toBe(true)
    await vi.waitFor(() => expect(analysis.pending).toBe(false))
    expect(analysis.result?.totalBytes).toBe(4 * MiB)
    expect(analysis.result?.entries.map((entry) => [entry.name, entry.bytes])).toEqual([
      ['d2', 3 * MiB],
      ['other', MiB],
    ])
    // The other cached folders are read again too when opened.
    const readsBefore = analyzeCalls().length
    await analysis.analyze('C:\\t\\d2')
    expect(analyzeCalls()).toHaveLength(readsBefore + 1)
    expect(analysis.visits).toEqual(['C:\\t', 'C:\\t\\d2'])
  })
})
