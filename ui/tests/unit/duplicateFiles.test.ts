import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { answers, calls, resetBackend } from './support/fakeBackend'

// The back end answers from `answers` (an answer may emit events first through `emit`); the
// listeners live while their work runs.
const listeners = new Map<string, Set<(payload: unknown) => void>>()
const emit = (name: string, payload: unknown) => listeners.get(name)?.forEach((handler) => handler(payload))

vi.mock('@/services/ipc/client', () => import('./support/fakeBackend'))
vi.mock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))
vi.mock('@/services/ipc/events', () => ({
  listen: vi.fn(async () => () => undefined),
  withListener: vi.fn(async (name: string, handler: (payload: unknown) => void, run: () => Promise<unknown>) => {
    if (!listeners.has(name)) listeners.set(name, new Set())
    listeners.get(name)!.add(handler)
    try {
      return await run()
    } finally {
      listeners.get(name)!.delete(handler)
    }
  }),
}))

const { useDuplicateFilesStore, stageKey } = await import('@/stores/duplicateFiles')
const { useAppStore } = await import('@/stores/app')
const { useToastStore } = await import('@/stores/toasts')
const { useScanEntryActions } = await import('@/stores/scanEntryActions')
const { log } = await import('@/services/logging')
const { applyLanguage, translate, translatePlural } = await import('@/i18n')
const { adjustAfterDelete, canSelectEntry, deleteCandidates, groupLabels, keeperOrder, ownFolderReason, reclaimableOf } = await import('@/shared/duplicates')
type DuplicateFileGroup = import('@/services/duplicateFiles').DuplicateFileGroup
type DuplicateFileEntry = import('@/services/duplicateFiles').DuplicateFileEntry
type DuplicateFileScanResult = import('@/services/duplicateFiles').DuplicateFileScanResult
type DuplicateKeeperRule = import('@/preferences/settings').DuplicateKeeperRule

const KB = 1024
const BLOCK = 4096

function entry(path: string, modifiedAtMs: number | null = 1_000, bytes = 300 * KB): DuplicateFileEntry {
  const cut = path.lastIndexOf('\\')
  return { name: path.slice(cut + 1), path, parentPath: path.slice(0, cut) || path, bytes, allocatedBytes: bytes + BLOCK, modifiedAtMs }
}

/** A file group of copies at `paths`; the hash is `tag` padded to 64 characters. */
function group(tag: string, paths: string[], kind: 'file' | 'directory' = 'file'): DuplicateFileGroup {
  const entries = paths.map((path) => entry(path))
  const hash = kind === 'directory' ? `directory:${tag}` : tag.padEnd(64, '0')
  const allocated = entries.map((copy) => copy.allocatedBytes)
  return {
    id: hash.slice(0, 16),
    hash,
    kind,
    bytesPerFile: entries[0].bytes,
    fileCountPerEntry: kind === 'directory' ? 3 : 1,
    reclaimableBytes: allocated.reduce((a, b) => a + b, 0) - Math.min(...allocated),
    entries,
  }
}

/** Groups g000..g<n-1>, two copies each, the first `videos` of them videos. */
function groupsOf(count: number, from = 0, videos = 0): DuplicateFileGroup[] {
  return Array.from({ length: count }, (_, offset) => {
    const index = from + offset
    const name = `f${index}.${index < videos ? 'mp4' : 'bin'}`
    return group(`g${String(index).padStart(3, '0')}`, [`C:\\d\\a\\${name}`, `C:\\d\\b\\${name}`])
  })
}

function resultOf(groups: DuplicateFileGroup[], totalGroupCount = groups.length, scanId = 5): DuplicateFileScanResult {
  const entries = groups.flatMap((g) => g.entries)
  return {
    scanId,
    roots: ['C:\\d'],
    scannedAtMs: 2_000,
    scannedFileCount: 500,
    skippedCount: 1,
    duplicateFileCount: entries.length,
    totalDuplicateBytes: entries.reduce((sum, copy) => sum + copy.allocatedBytes, 0),
    reclaimableBytes: groups.reduce((sum, g) => sum + g.reclaimableBytes, 0),
    totalGroupCount,
    returnedGroupCount: totalGroupCount,
    truncated: false,
    groups,
  }
}

function batch(operationId: number, sequence: number, groups: DuplicateFileGroup[], found = groups.length) {
  return {
    operationId,
    sequence,
    groups,
    foundGroupCount: found,
    foundFileCount: found * 2,
    foundTotalBytes: found * 1000,
    foundReclaimableBytes: found * 500,
    elapsedMs: 10,
  }
}

function progress(operationId: number, currentStage: string, itemsScanned: number) {
  return {
    operationId,
    currentStage,
    currentPath: 'C:\\d',
    itemsScanned,
    bytesScanned: 0,
    completedSteps: 0,
    totalSteps: 0,
    foundItems: 0,
    foundBytes: 0,
    elapsedMs: 0,
  }
}

/** 130 groups held by the back end: the scan answers the first 40, pages the rest. */
function serveGroups(all: DuplicateFileGroup[], scanId = 5) {
  answers.find_duplicate_files = () => resultOf(all.slice(0, 40), all.length, scanId)
  answers.get_duplicate_file_groups = (args) => {
    const offset = Number(args?.offset)
    const end = Math.min(all.length, offset + Math.min(Number(args?.limit), 100))
    return { scanId, offset, nextOffset: end < all.length ? end : null, totalCount: all.length, groups: all.slice(offset, end) }
  }
}

const commandsCalled = (name: string) => calls.filter((call) => call.command === name)
const hashes = (groups: readonly DuplicateFileGroup[]) => groups.map((g) => g.hash.slice(0, 4))

beforeEach(() => {
  setActivePinia(createPinia())
  resetBackend({ list_history: () => [] })
  listeners.clear()
  vi.mocked(log.info).mockClear()
  useAppStore().disk = { name: 'Local Disk', mountPoint: 'C:\\', totalBytes: 0, availableBytes: 0, usedBytes: 0 }
})

describe('keeper rule', () => {
  const copies = [
    entry('C:\\photos\\2023\\img10.jpg', 3_000),
    entry('C:\\photos\\2023\\img9.jpg', 3_000),
    entry('C:\\x\\a-long-name.jpg', 1_000),
    entry('C:\\x\\undated.jpg', null),
  ]
  const subject: DuplicateFileGroup = { ...group('k', ['C:\\unused', 'C:\\unused2']), entries: copies }

  it.each<[DuplicateKeeperRule, string[]]>([
    // Shorter path, then older, then natural order (img9 before img10).
    ['shortestPath', ['undated.jpg', 'a-long-name.jpg', 'img9.jpg', 'img10.jpg']],
    ['shortestName', ['img9.jpg', 'img10.jpg', 'undated.jpg', 'a-long-name.jpg']],
    ['oldestModified', ['a-long-name.jpg', 'img9.jpg', 'img10.jpg', 'undated.jpg']],
    ['newestModified', ['img9.jpg', 'img10.jpg', 'a-long-name.jpg', 'undated.jpg']],
  ])('%s orders the copies and keeps the first', (rule, order) => {
    expect(keeperOrder(subject, rule).map((copy) => copy.name)).toEqual(order)
  })

  // The kept copy was touched after the scan: on the next scan, with paths of one length, it is still
  // the one kept (by path, as the list is ordered), not the other one that is now older.
  it('keeps the same copy of two equal-length paths whatever their dates', () => {
    const pair = (a: number, b: number) => ({ ...subject, entries: [entry('C:\\m\\AlbumB\\song.mp3', b), entry('C:\\m\\AlbumA\\song.mp3', a)] })
    expect(keeperOrder(pair(1_000, 2_000), 'shortestPath')[0].path).toBe('C:\\m\\AlbumA\\song.mp3')
    expect(keeperOrder(pair(9_000, 2_000), 'shortestPath')[0].path).toBe('C:\\m\\AlbumA\\song.mp3')
  })

  it('a copy without a modification time is never the keeper by time while another copy has one', () => {
    const undatedShort = { ...subject, entries: [entry('C:\\a.jpg', null), entry('C:\\longer\\b.jpg', 5)] }
    expect(keeperOrder(undatedShort, 'newestModified')[0].name).toBe('b.jpg')
    expect(keeperOrder(undatedShort, 'oldestModified')[0].name).toBe('b.jpg')
    expect(keeperOrder(undatedShort, 'shortestPath')[0].name).toBe('a.jpg')
  })
})

describe('group labels', () => {
  it('adds the parent folder, then its path, then the hash where kept copies share a name', () => {
    const groups = [
      group('aaaa1111', ['C:\\music\\song.mp3', 'C:\\backup\\copies\\song.mp3']),
      group('bbbb2222', ['C:\\video\\song.mp3', 'C:\\backup\\copies\\song2.mp3']),
      group('cccc3333', ['C:\\one\\x\\clip.mp4', 'C:\\backup\\copies\\c1.mp4']),
      group('dddd4444', ['C:\\two\\x\\clip.mp4', 'C:\\backup\\copies\\c2.mp4']),
      group('eeee5555', ['C:\\same\\note.txt', 'C:\\backup\\copies\\n1.txt']),
      group('ffff6666', ['C:\\same\\note.txt', 'C:\\backup\\copies\\n2.txt']),
      group('song', ['C:\\dirs\\song.mp3', 'C:\\other\\song.mp3'], 'directory'),
      group('abcd0000', ['C:\\alone\\unique.iso', 'C:\\backup\\copies\\u.iso']),
    ]
    expect([...groupLabels(groups, 'shortestPath').values()]).toEqual([
      'song.mp3 · music',
      'song.mp3 · video',
      'clip.mp4 · C:\\one\\x',
      'clip.mp4 · C:\\two\\x',
      'note.txt · C:\\same · eeee5555',
      'note.txt · C:\\same · ffff6666',
      'song.mp3', // a folder group keeps its kept copy's name
      'unique.iso',
    ])
  })

  it('names a group after the copy that stays under the keeper rule', () => {
    const holiday = {
      ...group('h', ['C:\\videos\\holiday-2023 copy.mp4', 'C:\\videos\\holiday-2023.mp4']),
      entries: [entry('C:\\videos\\holiday-2023 copy.mp4', 2_000), entry('C:\\videos\\holiday-2023.mp4', 1_000)],
    }
    const label = (rule: DuplicateKeeperRule) => groupLabels([holiday], rule).get(holiday.hash)
    expect(label('shortestPath')).toBe('holiday-2023.mp4')
    expect(label('oldestModified')).toBe('holiday-2023.mp4')
    expect(label('newestModified')).toBe('holiday-2023 copy.mp4')
  })
})

describe('selection keeps one copy of every group', () => {
  async function scanned(groups: DuplicateFileGroup[]) {
    answers.find_duplicate_files = () => resultOf(groups)
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan('C:\\d')
    return duplicates
  }

  it('refuses to select the last unselected copy of a group', async () => {
    const three = group('t', ['C:\\d\\1.bin', 'C:\\d\\22.bin', 'C:\\d\\333.bin'])
    const duplicates = await scanned([three])
    expect(duplicates.toggleEntry(three, 'C:\\d\\1.bin')).toBe(true)
    expect(duplicates.toggleEntry(three, 'C:\\d\\22.bin')).toBe(true)
    expect(canSelectEntry(three, duplicates.selected, 'C:\\d\\333.bin')).toBe(false)
    expect(duplicates.toggleEntry(three, 'C:\\d\\333.bin')).toBe(false)
    expect([...duplicates.selected]).toEqual(['C:\\d\\1.bin', 'C:\\d\\22.bin'])
    // Unselecting is always allowed, and then the other copy may be chosen.
    expect(duplicates.toggleEntry(three, 'C:\\d\\1.bin')).toBe(true)
    expect(duplicates.toggleEntry(three, 'C:\\d\\333.bin')).toBe(true)
    expect([...duplicates.selected].sort()).toEqual(['C:\\d\\22.bin', 'C:\\d\\333.bin'])
  })

  it('toggling a group selects every copy but the keeper, and clears it when exactly those are selected', async () => {
    const three = group('t', ['C:\\d\\1.bin', 'C:\\d\\22.bin', 'C:\\d\\333.bin'])
    three.entries[2] = { ...three.entries[2], modifiedAtMs: 9_000 }
    const duplicates = await scanned([three])
    duplicates.toggleEntry(three, 'C:\\d\\1.bin') // the keeper by shortest path
    duplicates.toggleGroup(three)
    expect([...duplicates.selected].sort()).toEqual(['C:\\d\\22.bin', 'C:\\d\\333.bin'])
    duplicates.toggleGroup(three)
    expect(duplicates.selected.size).toBe(0)

    // Another keeper rule keeps another copy: the newest one.
    await duplicates.setKeeperRule('newestModified')
    expect(useAppStore().settings.duplicateKeeperRule).toBe('newestModified')
    duplicates.toggleGroup(three)
    expect([...duplicates.selected].sort()).toEqual(['C:\\d\\1.bin', 'C:\\d\\22.bin'])
  })

  it('smart selection leaves the keeper of every group of the chosen category', async () => {
    const duplicates = await scanned(groupsOf(4, 0, 2))
    duplicates.setCategory('video')
    await duplicates.smartSelect()
    expect([...duplicates.selected].sort()).toEqual(['C:\\d\\b\\f0.mp4', 'C:\\d\\b\\f1.mp4'])
    duplicates.setCategory('all')
    await duplicates.smartSelect()
    expect(duplicates.selected.size).toBe(4)
    expect(duplicates.groups.every((g) => g.entries.some((copy) => !duplicates.selected.has(copy.path)))).toBe(true)
  })

  it('the selection total counts the space on disk, the measure of the can-be-freed figure', async () => {
    const sparse = group('s', ['C:\\d\\a\\disk.img', 'C:\\d\\b\\disk.img'])
    for (const copy of sparse.entries) Object.assign(copy, { bytes: 500 * 1024 * KB, allocatedBytes: 8 * KB })
    sparse.reclaimableBytes = 8 * KB
    const duplicates = await scanned([sparse])
    duplicates.toggleEntry(sparse, 'C:\\d\\b\\disk.img')
    expect(duplicates.selectedBytes).toBe(8 * KB)
    expect(duplicates.selectedBytes).toBe(duplicates.result!.reclaimableBytes)
  })

  it('the keeper order follows a change of rule, once sorted per group and rule', async () => {
    const pair = group('k', ['C:\\d\\long\\name.bin', 'C:\\d\\x.bin'])
    pair.entries[0].modifiedAtMs = 10
    pair.entries[1].modifiedAtMs = 20
    expect(keeperOrder(pair, 'shortestPath')[0].path).toBe('C:\\d\\x.bin')
    expect(keeperOrder(pair, 'oldestModified')[0].path).toBe('C:\\d\\long\\name.bin')
    expect(keeperOrder(pair, 'shortestPath')).toBe(keeperOrder(pair, 'shortestPath'))
  })

  it('never sends a deletion that would take every copy of a group', async () => {
    const [first, second] = groupsOf(2)
    const duplicates = await scanned([first, second])
    expect(deleteCandidates([first, second], first.entries.map((copy) => copy.path))).toBeNull()
    expect(deleteCandidates([first], ['C:\\elsewhere.bin'])).toBeNull()
    await duplicates.deletePaths([...first.entries.map((copy) => copy.path), second.entries[0].path])
    expect(commandsCalled('delete_duplicate_files_permanently')).toHaveLength(0)
    expect(useAppStore().errorCode).toBe('invalidInput')
  })
})

describe('scan with streamed groups', () => {
  it('applies batches in sequence, without repeated groups, then replaces them with the final result', async () => {
    const all = groupsOf(130)
    const interim: { groups: string[]; complete: boolean; scanId: number | undefined; files: number | undefined }[] = []
    const duplicates = useDuplicateFilesStore()
    const snapshot = () =>
      interim.push({
        groups: hashes(duplicates.groups),
        complete: duplicates.resultComplete,
        scanId: duplicates.result?.scanId,
        files: duplicates.result?.scannedFileCount,
      })
    serveGroups(all, 9)
    const final = answers.find_duplicate_files
    answers.find_duplicate_files = (args) => {
      emit('duplicate-files-progress', progress(9, 'hashingFiles', 321))
      emit('duplicate-files-progress', progress(8, 'hashingFiles', 1)) // another operation
      emit('duplicate-files-groups', batch(9, 1, all.slice(0, 16), 40))
      snapshot()
      emit('duplicate-files-groups', batch(9, 1, all.slice(100, 102), 40)) // sequence not above the last
      emit('duplicate-files-groups', batch(8, 2, all.slice(50, 52), 40)) // another operation
      emit('duplicate-files-groups', batch(9, 2, all.slice(10, 40), 40)) // 10..15 already shown
      snapshot()
      return final(args)
    }
    await duplicates.scan('C:\\d')

    expect(calls[0]).toEqual({ command: 'find_duplicate_files', args: { roots: ['C:\\d'], minimumBytes: 200 * KB } })
    expect(interim[0]).toEqual({ groups: hashes(all.slice(0, 16)), complete: false, scanId: 9, files: 321 })
    expect(interim[1].groups).toEqual(hashes(all.slice(0, 40)))
    expect(duplicates.activeOperationId).toBe(9)
    expect(duplicates.lastGroupSequence).toBe(2)
    expect(duplicates.resultComplete).toBe(true)
    expect(duplicates.result).toMatchObject({ scanId: 9, totalGroupCount: 130, scannedFileCount: 500 })
    expect(duplicates.groups).toHaveLength(40)
    expect(duplicates.nextPageOffset).toBe(40)
    expect(duplicates.loading).toBe(false)
    expect(duplicates.progress).toBeNull()
  })

  it('keeps the previous result of the same folder on screen, ignoring batches, and clears another folder’s', async () => {
    const duplicates = useDuplicateFilesStore()
    answers.find_duplicate_files = () => resultOf(groupsOf(3))
    await duplicates.scan('C:\\d')
    duplicates.smartSelect()

    let during: string[] = []
    answers.find_duplicate_files = () => {
      emit('duplicate-files-groups', batch(6, 1, groupsOf(1, 50)))
      during = hashes(duplicates.groups)
      return resultOf(groupsOf(2), 2, 6)
    }
    await duplicates.scan('c:/D/')
    expect(during).toEqual(hashes(groupsOf(3)))
    expect(hashes(duplicates.groups)).toEqual(hashes(groupsOf(2)))
    expect(duplicates.selected.size).toBe(2) // selections of copies still shown stay

    answers.find_duplicate_files = () => {
      during = hashes(duplicates.groups)
      return { ...resultOf([]), roots: ['C:\\other'] }
    }
    await duplicates.scan('C:\\other')
    expect(during).toEqual([])
    expect(duplicates.selected.size).toBe(0)
  })

  it('drops the events and the result of a scan whose threshold changed meanwhile', async () => {
    const duplicates = useDuplicateFilesStore()
    let during: unknown[] = []
    answers.find_duplicate_files = async () => {
      await duplicates.setThreshold(1024 * KB)
      emit('duplicate-files-groups', batch(3, 1, groupsOf(2)))
      emit('duplicate-files-progress', progress(3, 'analyzing', 7))
      during = [duplicates.groups.length, duplicates.progress]
      return resultOf(groupsOf(2), 2, 3)
    }
    await duplicates.scan('C:\\d')
    expect(during).toEqual([0, null])
    expect(duplicates.result).toBeNull()
    expect(log.info).toHaveBeenCalledWith('duplicate-files', 'stale_scan_result_ignored', {
      requestedMinimumBytes: 200 * KB,
      currentMinimumBytes: 1024 * KB,
    })
  })

  it.each([
    ['validatingFiles', 'duplicateFiles.stages.validating'],
    ['hashingFiles', 'duplicateFiles.stages.hashing'],
    ['analyzing', 'duplicateFiles.stages.scanning'],
    [undefined, 'duplicateFiles.stages.scanning'],
  ])('stage %s shows %s', (stage, key) => {
    expect(stageKey(stage)).toBe(key)
  })
})

describe('scan failures', () => {
  it('a failed scan is reported, shown on the screen, and leaves no streamed groups behind', async () => {
    const duplicates = useDuplicateFilesStore()
    answers.find_duplicate_files = () => {
      emit('duplicate-files-groups', batch(4, 1, groupsOf(2)))
      // What the bridge answers while the duplicate service is not there.
      throw { code: 'operationFailed', retryable: true, details: { operation: 'find_duplicate_files' } }
    }
    await duplicates.scan('C:\\d')
    expect(duplicates.failed).toBe(true)
    expect(duplicates.result).toBeNull()
    expect(useAppStore().errorCode).toBe('operationFailed')
    expect(duplicates.busy).toBe(false)
  })

  it('a scan cancelled on request is not reported; a failed cancel request is, and leaves the cancelling state', async () => {
    const duplicates = useDuplicateFilesStore()
    answers.find_duplicate_files = async () => {
      await duplicates.cancel()
      throw { code: 'operationCancelled', retryable: false, details: { operation: 'find_duplicate_files' } }
    }
    await duplicates.scan('C:\\d')
    expect(commandsCalled('cancel_duplicate_files')).toHaveLength(1)
    expect([duplicates.failed, useAppStore().errorCode]).toEqual([false, null])

    answers.cancel_duplicate_files = () => {
      throw { code: 'operationFailed', retryable: true, details: { operation: 'cancel_duplicate_files' } }
    }
    let cancellingAfterFailure: boolean | null = null
    answers.find_duplicate_files = async () => {
      await duplicates.cancel()
      cancellingAfterFailure = duplicates.cancelling
      return resultOf(groupsOf(1))
    }
    await duplicates.scan('C:\\d')
    expect(cancellingAfterFailure).toBe(false)
    expect(useAppStore().errorCode).toBe('operationFailed')
    expect(duplicates.groups).toHaveLength(1)
  })

  it('a second scan is ignored while one runs; an empty choice scans the system volume', async () => {
    const duplicates = useDuplicateFilesStore()
    answers.find_duplicate_files = async () => {
      await duplicates.scan('C:\\else')
      return resultOf([])
    }
    await duplicates.scan('  ')
    expect(commandsCalled('find_duplicate_files').map((call) => call.args?.roots)).toEqual([['C:\\']])
  })
})

describe('paging', () => {
  it('fetches one page of 40 at a time without a filter, until the back end has no more', async () => {
    serveGroups(groupsOf(130))
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan('C:\\d')
    expect(duplicates.visibleGroups).toHaveLength(40)
    expect(duplicates.canShowMore).toBe(true)

    await duplicates.showMoreGroups()
    expect(commandsCalled('get_duplicate_file_groups').map((call) => call.args)).toEqual([{ scanId: 5, offset: 40, limit: 40 }])
    expect([duplicates.groups.length, duplicates.visibleGroups.length, duplicates.nextPageOffset]).toEqual([80, 80, 80])

    await duplicates.showMoreGroups()
    await duplicates.showMoreGroups()
    expect(duplicates.groups).toHaveLength(130)
    expect(duplicates.nextPageOffset).toBeNull()
    expect(duplicates.canShowMore).toBe(false)
    expect(new Set(duplicates.groups.map((g) => g.hash)).size).toBe(130)
  })

  it('keep-one covers every group of a paged result: the remaining pages are loaded first, with progress', async () => {
    const all = groupsOf(250, 0, 3)
    serveGroups(all)
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan('C:\\d')
    expect(duplicates.allGroupsLoaded).toBe(false)
    const seen: ({ loaded: number; total: number } | null)[] = []
    const page = answers.get_duplicate_file_groups
    answers.get_duplicate_file_groups = (args) => {
      seen.push(duplicates.loadingAll && { ...duplicates.loadingAll })
      return page(args)
    }
    await duplicates.smartSelect()
    expect(commandsCalled('get_duplicate_file_groups').map((call) => [call.args?.offset, call.args?.limit])).toEqual([
      [40, 100],
      [140, 100],
      [240, 100],
    ])
    expect(seen).toEqual([
      { loaded: 40, total: 250 },
      { loaded: 140, total: 250 },
      { loaded: 240, total: 250 },
    ])
    expect(duplicates.loadingAll).toBeNull()
    expect(duplicates.allGroupsLoaded).toBe(true)
    expect(duplicates.selected.size).toBe(250)
    expect(all.every((g) => duplicates.selected.has(g.entries[1].path) && !duplicates.selected.has(g.entries[0].path))).toBe(true)
    // The category counts now cover the whole result too.
    expect(duplicates.categoryCounts.video).toBe(3)
    expect(duplicates.categoryCounts.all).toBe(250)
  })

  it('"All" counts every group of the result before the remaining pages are loaded; the other categories count the loaded ones', async () => {
    serveGroups(groupsOf(130, 0, 50))
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan('C:\\d')
    expect(duplicates.groups).toHaveLength(40)
    expect([duplicates.categoryCounts.all, duplicates.categoryCounts.video]).toEqual([130, 40])
  })

  it('keep-one over thousands of groups walks them in slices, and a new result meanwhile leaves the selection alone', async () => {
    // Every look at the clock finds a slice used up: the walk gives the page a turn at every chance.
    let clock = 0
    const now = vi.spyOn(performance, 'now').mockImplementation(() => (clock += 50))
    try {
      answers.find_duplicate_files = () => resultOf(groupsOf(3000))
      const duplicates = useDuplicateFilesStore()
      await duplicates.scan('C:\\d')
      const turns = vi.spyOn(globalThis, 'setTimeout')
      await duplicates.smartSelect()
      expect(turns.mock.calls.length).toBeGreaterThan(1)
      turns.mockRestore()
      expect(duplicates.selected.size).toBe(3000)
      expect(duplicates.selecting).toBe(false)

      duplicates.clearSelection()
      const walking = duplicates.smartSelect()
      // Up to its first turn for the page (nothing but promises settle in between).
      for (let step = 0; step < 50 && !duplicates.selecting; step += 1) await Promise.resolve()
      expect(duplicates.busy).toBe(true)
      duplicates.resetResult()
      await walking
      expect([duplicates.selected.size, duplicates.selecting]).toEqual([0, false])
    } finally {
      now.mockRestore()
    }
  })

  it('when the remaining pages cannot be loaded, keep-one applies to the loaded groups and the failure is shown', async () => {
    serveGroups(groupsOf(130))
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan('C:\\d')
    answers.get_duplicate_file_groups = () => {
      throw { code: 'operationFailed', retryable: true, details: { operation: 'get_duplicate_file_groups' } }
    }
    await duplicates.smartSelect()
    expect(duplicates.selected.size).toBe(40)
    expect(useAppStore().errorCode).toBe('operationFailed')
    expect(duplicates.loadingAll).toBeNull()
  })

  it('with a category filter, keeps fetching until that category gains groups', async () => {
    const all = groupsOf(130)
    all[125] = groupsOf(1, 125, 126)[0] // the only video, far down the list
    serveGroups(all)
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan('C:\\d')
    duplicates.setCategory('video')
    await duplicates.loadMore()
    expect(commandsCalled('get_duplicate_file_groups').map((call) => call.args?.offset)).toEqual([40, 80, 120])
    expect(duplicates.filteredGroups.map((g) => g.entries[0].name)).toEqual(['f125.mp4'])
    expect(duplicates.nextPageOffset).toBeNull()
  })

  it('a page of another scan ends the loading; a failed page marks the result incomplete', async () => {
    serveGroups(groupsOf(130))
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan('C:\\d')
    const page = answers.get_duplicate_file_groups
    answers.get_duplicate_file_groups = (args) => ({ ...(page(args) as object), scanId: 77 })
    await duplicates.loadMore()
    expect([duplicates.groups.length, duplicates.nextPageOffset, duplicates.resultComplete]).toEqual([40, 40, true])

    answers.get_duplicate_file_groups = () => {
      throw { code: 'operationFailed', retryable: true, details: { operation: 'get_duplicate_file_groups' } }
    }
    await duplicates.loadMore()
    expect([duplicates.resultComplete, duplicates.nextPageOffset, duplicates.loadingMore]).toEqual([false, null, false])
    expect(useAppStore().errorCode).toBe('operationFailed')
    expect(duplicates.canShowMore).toBe(false)
  })

  it('draws the copies of a large group 80 at a time', async () => {
    const big = group('big', Array.from({ length: 200 }, (_, index) => `C:\\d\\copy${index}.bin`))
    answers.find_duplicate_files = () => resultOf([big])
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan('C:\\d')
    expect(duplicates.entriesShown(big)).toBe(80)
    duplicates.showMoreEntries(big)
    expect(duplicates.entriesShown(big)).toBe(160)
  })
})

describe('deletion', () => {
  it('sends the copies with the size and time shown, takes them out and adjusts the totals', async () => {
    const pair = group('pair', ['C:\\d\\a\\p.bin', 'C:\\d\\b\\p.bin'])
    const three = group('trio', ['C:\\d\\a\\t.bin', 'C:\\d\\b\\t.bin', 'C:\\d\\c\\t.bin'])
    three.entries[2] = { ...three.entries[2], modifiedAtMs: null, allocatedBytes: 2 * BLOCK }
    three.reclaimableBytes = 2 * three.entries[0].allocatedBytes
    const all = [three, pair, ...groupsOf(50)]
    serveGroups(all)
    answers.delete_duplicate_files_permanently = () => ({
      removedPaths: ['C:\\d\\b\\p.bin', 'C:\\d\\c\\t.bin'],
      failed: [{ path: 'C:\\d\\b\\t.bin', message: 'in use' }],
      releasedBytes: 300 * KB + 3 * BLOCK,
    })
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan('C:\\d')
    const before = duplicates.result!
    duplicates.toggleEntry(pair, 'C:\\d\\b\\p.bin')
    duplicates.toggleEntry(three, 'C:\\d\\b\\t.bin')
    duplicates.toggleEntry(three, 'C:\\d\\c\\t.bin')
    await duplicates.deletePaths([...duplicates.selected])

    expect(commandsCalled('delete_duplicate_files_permanently')[0].args).toEqual({
      scanId: 5,
      candidates: [
        { path: 'C:\\d\\b\\t.bin', expectedBytes: 300 * KB, expectedModifiedAtMs: 1_000 },
        { path: 'C:\\d\\c\\t.bin', expectedBytes: 300 * KB, expectedModifiedAtMs: null },
        { path: 'C:\\d\\b\\p.bin', expectedBytes: 300 * KB, expectedModifiedAtMs: 1_000 },
      ],
    })
    const after = duplicates.result!
    // The pair is gone; the trio keeps two copies, reclaiming one of them.
    expect(hashes(after.groups).slice(0, 2)).toEqual(['trio', 'g000'])
    expect(after.groups[0].entries.map((copy) => copy.path)).toEqual(['C:\\d\\a\\t.bin', 'C:\\d\\b\\t.bin'])
    expect(after.groups[0].reclaimableBytes).toBe(300 * KB + BLOCK)
    expect(after).toMatchObject({
      totalGroupCount: 51,
      returnedGroupCount: 39,
      truncated: true,
      duplicateFileCount: before.duplicateFileCount - 3,
      totalDuplicateBytes: before.totalDuplicateBytes - 2 * (300 * KB + BLOCK) - 2 * BLOCK,
      reclaimableBytes: before.reclaimableBytes - 2 * (300 * KB + BLOCK),
    })
    expect(duplicates.nextPageOffset).toBe(39)
    expect([...duplicates.selected]).toEqual(['C:\\d\\b\\t.bin'])
    expect(commandsCalled('list_history')).toHaveLength(1)
    expect(useToastStore().toasts).toMatchObject([{ id: 'duplicate-file-delete-result', kind: 'warning' }])
  })

  it('a group of two from which one copy is deleted disappears, and never goes below zero', () => {
    const result = { ...resultOf(groupsOf(2)), duplicateFileCount: 1, totalDuplicateBytes: 0, reclaimableBytes: 0 }
    const next = adjustAfterDelete(result, { removedPaths: ['C:\\d\\a\\f0.bin'], failed: [], releasedBytes: 1 })
    expect(hashes(next.groups)).toEqual(['g001'])
    expect(next).toMatchObject({ totalGroupCount: 1, returnedGroupCount: 1, truncated: false, duplicateFileCount: 0, totalDuplicateBytes: 0, reclaimableBytes: 0 })
  })

  it('remembers that deletions emptied the list, until the next scan', async () => {
    answers.find_duplicate_files = () => resultOf(groupsOf(1))
    answers.delete_duplicate_files_permanently = () => ({ removedPaths: ['C:\\d\\b\\f0.bin'], failed: [], releasedBytes: 1 })
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan('C:\\d')
    expect(duplicates.deletedGroupCount).toBe(0)
    await duplicates.deletePaths(['C:\\d\\b\\f0.bin'])
    expect(duplicates.groups).toEqual([])
    expect(duplicates.deletedGroupCount).toBe(1)
    answers.find_duplicate_files = () => resultOf([])
    await duplicates.scan('C:\\d')
    expect(duplicates.deletedGroupCount).toBe(0)
  })

  it('a refused deletion is reported and leaves the result as it was', async () => {
    answers.find_duplicate_files = () => resultOf(groupsOf(2))
    answers.delete_duplicate_files_permanently = () => {
      throw { code: 'operationFailed', retryable: false, details: { operation: 'delete_duplicate_files_permanently', reason: 'itemChanged' } }
    }
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan('C:\\d')
    const before = duplicates.result
    await duplicates.deletePaths(['C:\\d\\b\\f0.bin'])
    expect(duplicates.result).toBe(before)
    expect([useAppStore().errorCode, useAppStore().errorReason]).toEqual(['operationFailed', 'itemChanged'])
    expect(duplicates.deleting).toBe(false)
  })
})

describe('open and reveal', () => {
  it('opens a copy of the shown scan and reveals any path; failures go to the error display', async () => {
    answers.find_duplicate_files = () => resultOf(groupsOf(1))
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan('C:\\d')
    const actions = useScanEntryActions('duplicate-files', () => duplicates.result?.scanId)
    await actions.open('C:\\d\\a\\f0.bin')
    await actions.reveal('C:\\d\\b\\f0.bin')
    expect(calls.slice(-2)).toEqual([
      { command: 'open_duplicate_file_entry', args: { scanId: 5, selectedPath: 'C:\\d\\a\\f0.bin' } },
      { command: 'reveal_in_file_manager', args: { path: 'C:\\d\\b\\f0.bin' } },
    ])
    answers.open_duplicate_file_entry = () => {
      throw { code: 'operationFailed', retryable: true, details: { operation: 'open_duplicate_file_entry' } }
    }
    await actions.open('C:\\d\\a\\f0.bin')
    expect(useAppStore().errorCode).toBe('operationFailed')
  })
})

describe('a copy that stays with its folder', () => {
  // One picture in three places: Desktop and Pictures hold it alone and form a folder group; the
  // copy in Downloads keeps a file group whose other copy, the one inside Desktop, is its reference.
  const home = 'C:\\Users\\alice'
  const desktopCopy = `${home}\\Desktop\\IMG_0001 (copy).jpg`
  const downloadsCopy = `${home}\\Downloads\\IMG_0001.jpg`
  function pictureGroups() {
    const folders = group('dd', [`${home}\\Desktop`, `${home}\\Pictures`], 'directory')
    folders.fileCountPerEntry = 1
    const loose = group('ee', [desktopCopy, downloadsCopy])
    loose.entries[0] = { ...loose.entries[0], reference: true }
    return { folders, loose }
  }

  it('is the copy that stays under every rule, and neither a click nor smart selection selects it', async () => {
    const { folders, loose } = pictureGroups()
    for (const rule of ['shortestPath', 'shortestName', 'oldestModified', 'newestModified'] as DuplicateKeeperRule[]) {
      expect(keeperOrder(loose, rule)[0].path).toBe(desktopCopy)
    }
    expect(canSelectEntry(loose, new Set(), desktopCopy)).toBe(false)
    expect(canSelectEntry(loose, new Set([desktopCopy]), desktopCopy)).toBe(false)
    expect(canSelectEntry(loose, new Set(), downloadsCopy)).toBe(true)
    expect(deleteCandidates([folders, loose], [desktopCopy])).toBeNull()

    answers.find_duplicate_files = () => ({ ...resultOf([folders, loose]), roots: [home] })
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan(home)
    expect(duplicates.toggleEntry(loose, desktopCopy)).toBe(false)
    duplicates.toggleGroup(loose)
    expect([...duplicates.selected]).toEqual([downloadsCopy])
    duplicates.clearSelection()
    await duplicates.smartSelect()
    // The folder that stays is the one holding the reference (the shorter path, here).
    expect([...duplicates.selected].sort()).toEqual([downloadsCopy, `${home}\\Pictures`])
  })

  it('a deletion drops the groups it emptied or broke, in the totals too, and the toast gives each reason', async () => {
    const { folders, loose } = pictureGroups()
    const other = group('ff', ['C:\\Users\\alice\\a\\x.bin', 'C:\\Users\\alice\\b\\x.bin'])
    const result = { ...resultOf([folders, loose, other]), roots: [home] }
    // The reference is counted in its folder group only.
    result.duplicateFileCount = 2 + 1 + 2
    result.totalDuplicateBytes = [...folders.entries, loose.entries[1], ...other.entries].reduce((sum, copy) => sum + copy.allocatedBytes, 0)

    // An answer as an older back end gave it: the reference inside Desktop was deleted, which
    // left Desktop empty, so Pictures could not be deleted.
    const broke = adjustAfterDelete(result, { removedPaths: [desktopCopy], failed: [], releasedBytes: 1 })
    expect(hashes(broke.groups)).toEqual(['ff00'])
    expect(broke).toMatchObject({ totalGroupCount: 1, duplicateFileCount: 2, totalDuplicateBytes: 2 * (300 * KB + BLOCK) })

    // Desktop itself went (written in other letters): its reference goes with it, and so does the
    // file group it kept; the copy named like a sibling stays.
    const gone = adjustAfterDelete(result, { removedPaths: ['c:\\users\\ALICE\\desktop'], failed: [], releasedBytes: 1 })
    expect(hashes(gone.groups)).toEqual(['ff00'])
    expect(adjustAfterDelete(result, { removedPaths: [`${home}\\Desk`], failed: [], releasedBytes: 1 }).groups).toHaveLength(3)

    answers.find_duplicate_files = () => result
    answers.delete_duplicate_files_permanently = () => ({
      removedPaths: [downloadsCopy],
      failed: [{ path: `${home}\\Pictures`, message: 'no unselected copy of this duplicate group remains on disk' }],
      releasedBytes: 300 * KB,
    })
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan(home)
    await duplicates.deletePaths([downloadsCopy, `${home}\\Pictures`])
    const [toast] = useToastStore().toasts
    expect(toast.kind).toBe('warning')
    expect(toast.description.split('\n')).toEqual([
      '1 copy deleted, 300 KB freed; 1 could not be deleted',
      'Pictures: no unselected copy of this duplicate group remains on disk',
    ])
  })
})

describe('the reference copy follows the folder its folder group keeps', () => {
  // Documents\Alpha, Beta and Gamma hold the same picture alone and form a folder group; a fourth
  // copy in Downloads keeps a file group listing the copy inside each folder as a reference.
  const docs = 'C:\\Users\\alice\\Documents'
  const [alpha, beta, gamma] = ['Alpha', 'Beta', 'Gamma'].map((name) => `${docs}\\${name}`)
  const downloads = 'C:\\Users\\alice\\Downloads\\x.jpg'
  function threeFolders() {
    const folders = group('aa', [alpha, beta, gamma], 'directory')
    folders.fileCountPerEntry = 1
    // Gamma is the oldest folder, Alpha the newest.
    folders.entries = folders.entries.map((copy, index) => ({ ...copy, modifiedAtMs: 3_000 - index * 1_000 }))
    const loose = group('bb', [`${alpha}\\x.jpg`, `${beta}\\x.jpg`, `${gamma}\\x.jpg`, downloads])
    loose.entries = loose.entries.map((copy, index) =>
      index < 3 ? { ...copy, reference: true, referenceFolder: [alpha, beta, gamma][index] } : copy,
    )
    loose.reclaimableBytes = loose.entries[3].allocatedBytes
    return { folders, loose }
  }

  it('shows the copy inside the folder kept by the rule and the selection, and deletes nothing shown as kept', async () => {
    const { folders, loose } = threeFolders()
    answers.find_duplicate_files = () => ({ ...resultOf([folders, loose]), roots: ['C:\\Users\\alice'] })
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan('C:\\Users\\alice')
    const shown = () => {
      const file = duplicates.groups.find((candidate) => candidate.kind === 'file')!
      return { references: file.entries.filter((copy) => copy.reference).map((copy) => copy.path), keeper: keeperOrder(file, duplicates.keeperRule)[0].path }
    }
    const cases: { rule: DuplicateKeeperRule; selected: string[]; kept: string }[] = [
      { rule: 'shortestPath', selected: [], kept: beta },
      { rule: 'oldestModified', selected: [], kept: gamma },
      { rule: 'newestModified', selected: [], kept: alpha },
      // The user keeps another folder than the rule's: the next in keeper order, or the one left.
      { rule: 'shortestPath', selected: [beta], kept: alpha },
      { rule: 'shortestPath', selected: [beta, alpha], kept: gamma },
    ]
    for (const { rule, selected, kept } of cases) {
      useAppStore().settings = { ...useAppStore().settings, duplicateKeeperRule: rule }
      duplicates.selected = new Set(selected)
      expect(shown(), `${rule} with ${selected.join(', ')}`).toEqual({ references: [`${kept}\\x.jpg`], keeper: `${kept}\\x.jpg` })
    }

    // "Select all but one of each": Alpha and Gamma go, Beta stays and its copy is the one shown.
    useAppStore().settings = { ...useAppStore().settings, duplicateKeeperRule: 'shortestPath' }
    duplicates.clearSelection()
    await duplicates.smartSelect()
    expect([...duplicates.selected].sort()).toEqual([alpha, gamma, downloads].sort())
    expect(shown().references).toEqual([`${beta}\\x.jpg`])
    expect(deleteCandidates(duplicates.result!.groups, [...duplicates.selected])).not.toBeNull()
    // The same group object while the shown copy stays the same.
    expect(duplicates.groups[1]).toBe(duplicates.groups[1])

    // After the deletion the copy shown as kept is on disk: the folders and the loose copy went,
    // and the file group left with references alone is gone.
    const after = adjustAfterDelete(duplicates.result!, { removedPaths: [alpha, gamma, downloads], failed: [], releasedBytes: 1 })
    expect(after.groups.map((g) => g.hash)).toEqual([])
    const kept = adjustAfterDelete(duplicates.result!, { removedPaths: [alpha], failed: [], releasedBytes: 1 })
    expect(kept.groups.find((g) => g.kind === 'file')!.entries.map((copy) => copy.path)).toEqual([
      `${beta}\\x.jpg`,
      `${gamma}\\x.jpg`,
      downloads,
    ])
  })

  it('counts only the loose copy as reclaimable', async () => {
    const { loose } = threeFolders()
    const { reclaimableOf } = await import('@/shared/duplicates')
    expect(reclaimableOf(loose.entries)).toBe(loose.entries[3].allocatedBytes)
  })
})

describe("the user's own folders in folder groups", () => {
  // The user's Documents and a backup of it hold the same files; so do Videos and Pictures, both of
  // them the user's folders. The backup has the shorter path, so every rule would keep it.
  const docs = 'C:\\Users\\alice\\Documents'
  const backup = 'C:\\Old\\Documents'
  function ownGroups() {
    const documents = group('d1', [docs, backup], 'directory')
    documents.entries = documents.entries.map((copy) => (copy.path === docs ? { ...copy, userFolder: true, modifiedAtMs: 9_000 } : copy))
    const media = group('d2', ['C:\\Users\\alice\\Videos', 'C:\\Users\\alice\\Pictures'], 'directory')
    media.entries = media.entries.map((copy) => ({ ...copy, userFolder: true }))
    return { documents, media }
  }

  it('keeps them under every rule, and neither a click, a group box nor "all but one" selects them', async () => {
    const { documents, media } = ownGroups()
    for (const rule of ['shortestPath', 'shortestName', 'oldestModified', 'newestModified'] as DuplicateKeeperRule[]) {
      expect(keeperOrder(documents, rule)[0].path).toBe(docs)
    }
    expect(canSelectEntry(documents, new Set(), docs)).toBe(false)
    expect(canSelectEntry(documents, new Set(), backup)).toBe(true)
    expect(deleteCandidates([documents], [docs])).toBeNull()
    // Only the backup is space to free; a group of own folders alone frees nothing.
    expect(reclaimableOf(documents.entries)).toBe(documents.entries[1].allocatedBytes)
    expect(reclaimableOf(media.entries)).toBe(0)

    answers.find_duplicate_files = () => resultOf([documents, media])
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan('C:\\')
    expect(duplicates.toggleEntry(documents, docs)).toBe(false)
    duplicates.toggleGroup(media)
    expect(duplicates.selected.size).toBe(0)
    duplicates.toggleGroup(documents)
    expect([...duplicates.selected]).toEqual([backup])
    duplicates.clearSelection()
    expect(duplicates.canSmartSelect).toBe(true)
    await duplicates.smartSelect()
    expect([...duplicates.selected]).toEqual([backup])

    // With only the group of own folders left, "all but one" has nothing to choose.
    answers.find_duplicate_files = () => resultOf([media])
    await duplicates.scan('C:\\')
    expect(duplicates.canSmartSelect).toBe(false)
  })

  it.each([
    [
      'en-US',
      'This is your Documents folder, one of your user folders.',
      'This folder holds one of your user folders, so it stays.',
      'Every copy is one of your own folders: all of them stay',
    ],
    [
      'ja-JP',
      'これはユーザー フォルダーの「Documents」フォルダーです。',
      'このフォルダーにはユーザー フォルダーが含まれているため、残ります。',
      'どのコピーもあなた自身のフォルダーです。すべて残ります',
    ],
  ] as const)('says why each stays in the words of the disk analysis (%s)', (language, userFolder, holds, group) => {
    applyLanguage(language)
    const folder = entry(docs)
    expect(ownFolderReason({ ...folder, userFolder: true })).toBe(userFolder)
    // The analysis' confirmation opens with the same sentence.
    expect(translate('analysis.confirmDelete.userFolder', { name: 'Documents', size: '1.1 MB' }).startsWith(userFolder)).toBe(true)
    expect(ownFolderReason({ ...folder, protected: true })).toBe(translate('analysis.protected.reason'))
    expect(ownFolderReason({ ...folder, holdsUserFolder: true })).toBe(holds)
    expect(translate('duplicateFiles.ownFolder.group')).toBe(group)
    applyLanguage('en-US')
  })
})

describe('copies chosen on another tab', () => {
  async function chosenOnImages() {
    const images = group('img', ['C:\\d\\a\\p.jpg', 'C:\\d\\b\\p.jpg', 'C:\\d\\c\\p.jpg'])
    const songs = group('mp3', ['C:\\d\\a\\s.mp3', 'C:\\d\\b\\s.mp3'])
    const clips = group('mp4', ['C:\\d\\a\\v.mp4', 'C:\\d\\b\\v.mp4'])
    answers.find_duplicate_files = () => resultOf([images, songs, clips])
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan('C:\\d')
    duplicates.setCategory('image')
    await duplicates.smartSelect()
    duplicates.setCategory('video')
    duplicates.toggleGroup(clips)
    duplicates.setCategory('audio')
    return { duplicates, images, clips }
  }

  it('the selection says how many chosen copies, of what space, sit in which other categories', async () => {
    const { duplicates, images, clips } = await chosenOnImages()
    expect(duplicates.selected.size).toBe(3)
    expect(duplicates.selectedElsewhere).toEqual({
      count: 3,
      bytes: images.entries[1].allocatedBytes * 2 + clips.entries[1].allocatedBytes,
      categories: ['video', 'image'],
    })
    // A copy of the shown tab is not elsewhere; under "all" nothing is.
    expect(duplicates.elsewhereOf(['C:\\d\\b\\s.mp3', 'C:\\d\\b\\p.jpg']).count).toBe(1)
    duplicates.setCategory('all')
    expect(duplicates.selectedElsewhere).toEqual({ count: 0, bytes: 0, categories: [] })
  })

  it.each([
    ['en-US', '3 copies (24 KB) chosen in Images are included, though not shown on this tab.', '3 in Images, not on this tab'],
    ['ja-JP', '「画像」タブで選択した 3 個（24 KB）も含まれます。このタブには表示されていません。', 'うち 3 個は「画像」タブにあります'],
  ])('the confirmation and the selection bar name them in %s', (language, confirm, selection) => {
    applyLanguage(language)
    const categories = translate('fileCategories.image')
    expect(translatePlural('duplicateFiles.elsewhere.confirm', 3, { size: '24 KB', categories })).toBe(confirm)
    expect(translate('duplicateFiles.elsewhere.selection', { count: '3', categories })).toBe(selection)
    applyLanguage('en-US')
  })
})

describe('copies changed after the scan', () => {
  it('are titled by what happened, told to scan again, and never sent again until a new scan', async () => {
    const [first, second] = groupsOf(2)
    answers.find_duplicate_files = () => resultOf([first, second])
    answers.delete_duplicate_files_permanently = () => ({
      removedPaths: [],
      failed: [{ path: 'C:\\d\\b\\f0.bin', message: 'the file changed after scanning', reason: 'itemChanged' }],
      releasedBytes: 0,
    })
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan('C:\\d')
    duplicates.toggleEntry(first, 'C:\\d\\b\\f0.bin')
    await duplicates.deletePaths([...duplicates.selected])
    const [toast] = useToastStore().toasts
    expect(toast).toMatchObject({ kind: 'warning', title: 'Nothing deleted' })
    expect(toast.description).toContain('1 copy changed after the scan: scan again to delete it.')
    expect(duplicates.selected.size).toBe(0)
    expect(duplicates.changed.has('C:\\d\\b\\f0.bin')).toBe(true)

    // Neither ticked again nor sent again, whatever asks for it.
    expect(duplicates.toggleEntry(first, 'C:\\d\\b\\f0.bin')).toBe(false)
    duplicates.toggleGroup(first)
    expect(duplicates.selected.size).toBe(0)
    await duplicates.smartSelect()
    expect([...duplicates.selected]).toEqual(['C:\\d\\b\\f1.bin'])
    await duplicates.deletePaths(['C:\\d\\b\\f0.bin'])
    expect(commandsCalled('delete_duplicate_files_permanently')).toHaveLength(1)

    // Part of a deletion went: "Deleted in part", in the user's language too.
    applyLanguage('ja-JP')
    answers.delete_duplicate_files_permanently = () => ({
      removedPaths: ['C:\\d\\b\\f1.bin'],
      failed: [{ path: 'C:\\d\\a\\f1.bin', message: 'the file changed after scanning', reason: 'itemChanged' }],
      releasedBytes: 4096,
    })
    await duplicates.deletePaths(['C:\\d\\b\\f1.bin'])
    const [partial] = useToastStore().toasts
    expect(partial.title).toBe('一部のみ削除しました')
    expect(partial.description).toContain('1 個のコピーはスキャン後に変更されました。削除するには、もう一度スキャンしてください。')
    applyLanguage('en-US')

    // A new scan can delete it again.
    await duplicates.scan('C:\\d')
    expect(duplicates.changed.size).toBe(0)
  })

  // The copy ticked for deletion is as scanned, but the one that was to stay changed: the deletion is
  // refused for that, said once; the kept copy is marked as changed, the ticked one is unticked and
  // held back until a new scan, and a retry sends nothing.
  it.each([
    ['en-US', 'song.mp3: the copy that stays changed after the scan: scan again', '1 copy was kept because the copy that stays changed after the scan: scan again to delete it.'],
    ['ja-JP', 'song.mp3：残す側のコピーがスキャン後に変更されました。もう一度スキャンしてください', '残す側のコピーがスキャン後に変更されたため、1 個のコピーを削除しませんでした。削除するには、もう一度スキャンしてください。'],
  ])('whose kept copy changed are told so once in %s, the kept copy marked changed, the ticked one held back', async (language, line, summary) => {
    applyLanguage(language)
    const music = 'C:\\Users\\alice\\Music'
    const songs = group('ff', [`${music}\\AlbumA\\song.mp3`, `${music}\\AlbumB\\song.mp3`])
    answers.find_duplicate_files = () => resultOf([songs])
    answers.delete_duplicate_files_permanently = () => ({
      removedPaths: [],
      failed: [{ path: `${music}\\AlbumB\\song.mp3`, message: 'the kept copy changed after the scan', reason: 'keptCopyChanged' }],
      releasedBytes: 0,
    })
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan(music)
    duplicates.toggleEntry(songs, `${music}\\AlbumB\\song.mp3`)
    await duplicates.deletePaths([...duplicates.selected])
    const [toast] = useToastStore().toasts
    expect(toast.title).toBe(translate('duplicateFiles.deleteResult.nothing'))
    const lines = toast.description!.split('\n')
    expect(lines).not.toContain(line)
    expect(lines).toContain(summary)
    expect(toast.description).not.toContain(translate('fileFailureReasons.noCopyRemains'))
    expect(duplicates.selected.size).toBe(0)
    expect([...duplicates.changed]).toEqual([`${music}\\AlbumA\\song.mp3`])
    expect([...duplicates.heldBack]).toEqual([`${music}\\AlbumB\\song.mp3`])
    expect(duplicates.toggleEntry(songs, `${music}\\AlbumB\\song.mp3`)).toBe(false)
    await duplicates.deletePaths([`${music}\\AlbumB\\song.mp3`])
    expect(commandsCalled('delete_duplicate_files_permanently')).toHaveLength(1)
    applyLanguage('en-US')
  })

  // A folder copy whose file was rewritten after the scan is refused as changed: the toast says a
  // file inside it changed, once, not only that it could not be deleted, and the row is marked changed.
  it.each([
    ['en-US', '1 folder copy had a file changed after the scan: scan again to delete it.'],
    ['ja-JP', '1 個のフォルダーのコピーは、スキャン後に中のファイルが変更されました。削除するには、もう一度スキャンしてください。'],
  ])('a folder copy whose file changed says why once in %s', async (language, line) => {
    applyLanguage(language)
    const music = 'C:\\Users\\alice\\Music'
    const albums = group('aa', [`${music}\\AlbumA`, `${music}\\AlbumB`], 'directory')
    answers.find_duplicate_files = () => resultOf([albums])
    answers.delete_duplicate_files_permanently = () => ({
      removedPaths: [],
      failed: [{ path: `${music}\\AlbumB`, message: 'the directory contents changed after scanning', reason: 'itemChanged' }],
      releasedBytes: 0,
    })
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan(music)
    duplicates.toggleEntry(albums, `${music}\\AlbumB`)
    await duplicates.deletePaths([...duplicates.selected])
    const [toast] = useToastStore().toasts
    const lines = toast.description!.split('\n')
    expect(lines.filter((text) => text.startsWith('AlbumB'))).toEqual([])
    expect(lines.filter((text) => text === line)).toEqual([line])
    expect(toast.description).not.toContain(translatePlural('duplicateFiles.deleteResult.changed', 1))
    expect([...duplicates.changed]).toEqual([`${music}\\AlbumB`])
    applyLanguage('en-US')
  })
})

describe('a group with nothing left to choose', () => {
  // Two identical folders, the kept one touched after the scan, then the other deleted: the deletion
  // is refused for the kept copy's change; nothing of the group can be chosen before a new scan, so
  // it is neither counted as space to free nor offered to a group box or to "all but one".
  it.each([
    ['en-US', '1 group waits for a new scan', 'Scan again to choose copies', '1 copy was kept because the copy that stays changed after the scan: scan again to delete it.'],
    ['ja-JP', '1 グループは再スキャン待ちです', 'コピーを選ぶには再スキャン', '残す側のコピーがスキャン後に変更されたため、1 個のコピーを削除しませんでした。削除するには、もう一度スキャンしてください。'],
  ])('is not "can be freed" and offers no selection, said in %s', async (language, waiting, groupWaits, summary) => {
    applyLanguage(language)
    const folders = group('aa', ['C:\\d\\Kept', 'C:\\d\\Copy'], 'directory')
    const files = group('bb', ['C:\\d\\x\\f.mp4', 'C:\\d\\y\\f.mp4'])
    answers.find_duplicate_files = () => resultOf([folders, files])
    answers.delete_duplicate_files_permanently = () => ({
      removedPaths: [],
      failed: [{ path: 'C:\\d\\Copy', message: 'the kept copy changed after the scan', reason: 'keptCopyChanged' }],
      releasedBytes: 0,
    })
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan('C:\\d')
    expect(duplicates.reclaimableNow).toBe(folders.reclaimableBytes + files.reclaimableBytes)
    duplicates.toggleEntry(folders, 'C:\\d\\Copy')
    await duplicates.deletePaths([...duplicates.selected])
    const [toast] = useToastStore().toasts
    const lines = toast.description!.split('\n')
    expect(lines.filter((line) => line === summary)).toEqual([summary])
    expect(lines.filter((line) => line.startsWith('Copy'))).toEqual([])

    expect([...duplicates.waitingGroups.keys()]).toEqual([folders.hash])
    expect(duplicates.reclaimableNow).toBe(files.reclaimableBytes)
    expect(translatePlural('duplicateFiles.waitingGroups', 1, { count: '1' })).toBe(waiting)
    expect(translate('duplicateFiles.groupWaits')).toBe(groupWaits)
    // The file group can still be chosen; once it is gone, "all but one" has nothing to choose.
    expect(duplicates.canSmartSelect).toBe(true)
    duplicates.setCategory('other')
    expect(duplicates.canSmartSelect).toBe(false)
    expect(translate('duplicateFiles.nothingToChoose')).not.toBe('duplicateFiles.nothingToChoose')
    applyLanguage('en-US')
  })

  it('a file changed after the scan is told once, by the sentence that says to scan again', async () => {
    const [first] = groupsOf(1)
    answers.find_duplicate_files = () => resultOf([first])
    answers.delete_duplicate_files_permanently = () => ({
      removedPaths: [],
      failed: [{ path: 'C:\\d\\b\\f0.bin', message: 'the file changed after scanning', reason: 'itemChanged' }],
      releasedBytes: 0,
    })
    const duplicates = useDuplicateFilesStore()
    await duplicates.scan('C:\\d')
    duplicates.toggleEntry(first, 'C:\\d\\b\\f0.bin')
    await duplicates.deletePaths([...duplicates.selected])
    const lines = useToastStore().toasts[0].description!.split('\n')
    expect(lines).toEqual(['0 copies deleted, 0 B freed; 1 could not be deleted', '1 copy changed after the scan: scan again to delete it.'])
    // Its only copy to go waits for a new scan: the group has nothing to choose either.
    expect([...duplicates.waitingGroups.keys()]).toEqual([first.hash])
    expect(duplicates.canSmartSelect).toBe(false)
    // Nor can the copy that stays be chosen alone, or sent.
    expect(duplicates.toggleEntry(first, 'C:\\d\\a\\f0.bin')).toBe(false)
    await duplicates.deletePaths(['C:\\d\\a\\f0.bin'])
    expect(commandsCalled('delete_duplicate_files_permanently')).toHaveLength(1)
  })
})
