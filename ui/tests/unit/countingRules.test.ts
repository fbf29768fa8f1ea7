// Selections and summaries that mean what they say: "select all" of the large files takes every
// listed file and the sizes count each file's data once; the finished uninstall line counts what
// was uninstalled, failed and cancelled; a clean-up's totals leave out what the plan struck out for
// a running application; the duplicate "kept with its folder" badge follows the member its folder
// group keeps; and a path with a name Windows refuses is recognised before it is used.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { answers, resetBackend } from './support/fakeBackend'

vi.mock('@/services/ipc/client', () => import('./support/fakeBackend'))
vi.mock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))
vi.mock('@/services/ipc/events', () => ({
  listen: vi.fn(async () => () => undefined),
  withListener: vi.fn((_name: string, _handler: unknown, run: () => Promise<unknown>) => run()),
}))

const { useLargeFilesStore, LARGE_FILE_PAGE_SIZE } = await import('@/stores/largeFiles')
const { useAppStore } = await import('@/stores/app')
const { finishedCountParts } = await import('@/shared/uninstall')
const { cleanupRunTotals } = await import('@/shared/cleanup')
const { folderMembersKept, keeperOrder, referenceKept, summaryCount } = await import('@/shared/duplicates')
const { forbiddenPathName } = await import('@/shared/paths')
type LargeFileEntry = import('@/services/largeFiles').LargeFileEntry
type CleanupActionResult = import('@/services/cleanup').CleanupActionResult
type DuplicateFileGroup = import('@/services/duplicateFiles').DuplicateFileGroup
type DuplicateFileEntry = import('@/services/duplicateFiles').DuplicateFileEntry

const MB = 1024 * 1024

beforeEach(() => {
  setActivePinia(createPinia())
  resetBackend()
})

describe('large files: select all and sizes', () => {
  // 200 names: 120 files of their own and one film with 80 names (hard links).
  function entries(): LargeFileEntry[] {
    const own = Array.from({ length: 120 }, (_, index) => ({
      path: `C:\\d\\f${index}.bin`,
      name: `f${index}.bin`,
      bytes: 100 * MB,
      modifiedAtMs: null,
      fileId: `0001-${index}`,
    }))
    const links = Array.from({ length: 80 }, (_, index) => ({
      path: `C:\\d\\film ${index}.mkv`,
      name: `film ${index}.mkv`,
      bytes: 2000 * MB,
      modifiedAtMs: null,
      fileId: '0001-film',
    }))
    return [...links, ...own]
  }

  async function listed(minimumBytes = 100 * MB) {
    const listing = entries()
    answers.find_large_files = () => ({
      scanId: 1,
      root: 'C:\\d',
      scannedAtMs: 0,
      minimumBytes,
      totalBytes: 2000 * MB + 120 * 100 * MB,
      totalCount: listing.length,
      returnedCount: listing.length,
      truncated: false,
      skippedCount: 0,
      cacheReused: false,
      entries: listing,
    })
    useAppStore().settings.largeFileMinimumBytes = minimumBytes
    const store = useLargeFilesStore()
    await store.query('C:\\d')
    return store
  }

  it('select all takes every listed file, not the first page drawn', async () => {
    const store = await listed()
    expect(store.visibleEntries).toHaveLength(LARGE_FILE_PAGE_SIZE)
    store.selectAllShown(true)
    expect(store.selected).toHaveLength(200)
    expect(store.allSelected).toBe(true)
    store.toggle('C:\\d\\f119.bin')
    expect(store.allSelected).toBe(false)
    store.selectAllShown(false)
    expect(store.selected).toEqual([])
  })

  it('the names of one file add its data once to the selected, promised and found sizes', async () => {
    const store = await listed()
    store.selectAllShown(true)
    expect(store.selectedBytes).toBe(2000 * MB + 120 * 100 * MB)
    expect(store.selectedBytes).toBe(store.totals.bytes)
    expect(store.bytesOf([...Array.from({ length: 80 }, (_, index) => `C:\\d\\film ${index}.mkv`), 'C:\\d\\f0.bin'])).toBe(2100 * MB)
    // Some of the film's names stay: deleting the others frees none of its data.
    expect(store.bytesOf(['C:\\d\\film 0.mkv', 'C:\\d\\film 1.mkv', 'C:\\d\\f0.bin'])).toBe(100 * MB)
    // Names without an identity count on their own.
    store.result!.entries = store.result!.entries.map(({ fileId: _fileId, ...entry }) => entry)
    expect(store.bytesOf(['C:\\d\\film 0.mkv', 'C:\\d\\film 1.mkv'])).toBe(4000 * MB)
  })

  it('totals filtered below the result\'s threshold count each file once', async () => {
    const store = await listed(50 * MB)
    useAppStore().settings.largeFileMinimumBytes = 1000 * MB
    expect(store.totals).toEqual({ count: 80, bytes: 2000 * MB })
  })
})

describe('the finished uninstall line', () => {
  const text = {
    uninstalled: (count: number, total: number) => `${count} of ${total} uninstalled`,
    failed: (count: number) => `${count} failed`,
    cancelled: (count: number) => `${count} cancelled`,
  }
  it.each([
    ['cancelled mid-run', { completed: 0, failed: 0, cancelled: 3 }, 3, ['0 of 3 uninstalled', '3 cancelled']],
    ['a declined prompt', { completed: 2, failed: 0, cancelled: 1 }, 3, ['2 of 3 uninstalled', '1 cancelled']],
    ['a refused launch', { completed: 0, failed: 1, cancelled: 0 }, 1, ['0 of 1 uninstalled', '1 failed']],
    ['everything', { completed: 3, failed: 0, cancelled: 0 }, 3, ['3 of 3 uninstalled']],
    ['a total lower than the results', { completed: 1, failed: 1, cancelled: 1 }, 0, ['1 of 3 uninstalled', '1 failed', '1 cancelled']],
  ])('%s', (_case, counts, total, parts) => {
    expect(finishedCountParts(counts, total, text)).toEqual(parts)
  })
})

describe('clean-up totals beside the plan', () => {
  const action = (ruleId: string, values: Partial<CleanupActionResult>): CleanupActionResult => ({
    ruleId,
    actionKind: 'delete',
    status: 'completed',
    reasonCode: null,
    bytesExpected: 0,
    releasedBytes: 0,
    affectedItemCount: 0,
    failedItemCount: 0,
    runningProcesses: [],
    ...values,
  })

  it('a rule left whole while its application runs is neither expected nor failed, but skipped', () => {
    const actions = [
      action('browser.cache', { bytesExpected: 1_000, releasedBytes: 1_000, affectedItemCount: 4 }),
      action('special.ollama', { status: 'blocked', reasonCode: 'runningProcesses', bytesExpected: 400, failedItemCount: 2, runningProcesses: ['ollama.exe'] }),
      action('app.sync', { status: 'partial', reasonCode: 'runningProcesses', bytesExpected: 300, releasedBytes: 100, affectedItemCount: 1, failedItemCount: 1 }),
      action('system.temp', { status: 'partial', reasonCode: 'itemsSkipped', bytesExpected: 200, releasedBytes: 150, affectedItemCount: 2, failedItemCount: 1 }),
    ]
    expect(cleanupRunTotals({ actions }, null)).toEqual({ expected: 1_500, released: 1_250, affected: 7, failed: 1, skipped: 3 })
  })

  it('the leftovers add their own totals', () => {
    const leftovers = { expectedBytes: 50, releasedBytes: 40, affectedItemCount: 2, failedItemCount: 1 }
    expect(cleanupRunTotals(null, leftovers)).toEqual({ expected: 50, released: 40, affected: 2, failed: 1, skipped: 0 })
  })
})

describe('the copy kept with its folder', () => {
  const entry = (path: string, extra: Partial<DuplicateFileEntry> = {}): DuplicateFileEntry => ({
    name: path.split('\\').at(-1)!,
    path,
    parentPath: path.slice(0, path.lastIndexOf('\\')),
    bytes: 10,
    allocatedBytes: 4096,
    modifiedAtMs: 1,
    ...extra,
  })
  const group = (hash: string, kind: 'file' | 'directory', entries: DuplicateFileEntry[]): DuplicateFileGroup => ({
    id: hash,
    hash,
    kind,
    bytesPerFile: 10,
    fileCountPerEntry: 1,
    reclaimableBytes: 4096,
    entries,
  })
  // The folder group keeps the shorter path, C:\A, by the default rule; the back end marked the copy
  // inside the longer one, C:\Photos\B.
  const folders = group('directory:1', 'directory', [entry('C:\\A'), entry('C:\\Photos\\B')])
  const reference = entry('C:\\Photos\\B\\IMG_0001.jpg', { reference: true })
  const outside = entry('C:\\Loose\\IMG_0001.jpg')
  const files = group('file:1', 'file', [outside, reference])

  it('follows the member the folder group keeps, by rule and by the user\'s choice', () => {
    expect(keeperOrder(files, 'shortestPath')[0]).toBe(reference)
    const byRule = folderMembersKept([files, folders], 'shortestPath', new Set())
    expect(referenceKept(reference, byRule)).toBe(false)
    // The user keeps the other member: the copy inside it stays with it.
    const chosen = folderMembersKept([files, folders], 'shortestPath', new Set(['C:\\A']))
    expect(referenceKept(reference, chosen)).toBe(true)
    // A reference in the member the rule keeps.
    const inKept = entry('c:\\a\\IMG_0001.jpg', { reference: true })
    expect(referenceKept(inKept, byRule)).toBe(true)
  })

  it('keeps the back end\'s mark while its folder group is not loaded', () => {
    expect(referenceKept(reference, folderMembersKept([files], 'shortestPath', new Set()))).toBe(true)
  })

  it('the summary counts the copies listed once every group is loaded, else the files', () => {
    const result = {
      scanId: 1,
      roots: ['C:\\'],
      scannedAtMs: 0,
      scannedFileCount: 100,
      skippedCount: 0,
      // Two folders of 10 files each, and the file group: 21 files, 4 copies.
      duplicateFileCount: 21,
      totalDuplicateBytes: 0,
      reclaimableBytes: 0,
      totalGroupCount: 2,
      returnedGroupCount: 2,
      truncated: false,
      groups: [{ ...folders, fileCountPerEntry: 10 }, files],
    }
    expect(summaryCount(result)).toEqual({ unit: 'copies', count: 4 })
    expect(summaryCount({ ...result, totalGroupCount: 3, truncated: true })).toEqual({ unit: 'files', count: 21 })
  })
})

describe('a path with a name Windows refuses', () => {
  it('a search refused for it keeps the reason for the failure panel, until the next search', async () => {
    answers.find_large_files = () => {
      throw { code: 'invalidInput', details: { operation: 'find_large_files', reason: 'invalidPath' }, retryable: false }
    }
    const store = useLargeFilesStore()
    await store.query('C:\\C:\\Scale')
    expect([store.failed, store.failureReason]).toEqual([true, 'invalidPath'])
    answers.find_large_files = () => {
      throw { code: 'operationFailed', details: { operation: 'find_large_files' }, retryable: true }
    }
    await store.query('C:\\')
    expect([store.failed, store.failureReason]).toEqual([true, null])
  })


  it.each([
    ['C:\\C:\\Scale', 'C:'],
    ['C:\\Users\\alice\\a?b', 'a?b'],
    ['C:/Users/x|y', 'x|y'],
    ['\\\\?\\C:\\Data\\in"side', 'in"side'],
    ['\\\\server\\share\\a<b', 'a<b'],
    ['C:\\Users\\alice', null],
    ['\\\\?\\UNC\\server\\share\\Folder', null],
    ['\\\\.\\D:\\Data', null],
    ['D:', null],
    ['  C:\\Data\\  ', null],
  ])('%s: %s', (path, name) => {
    expect(forbiddenPathName(path)).toBe(name)
  })
})
