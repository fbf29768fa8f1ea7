// The large-file finder: threshold, query with progress and cancellation, the rows shown (80 at a
// time), the selection and the deletion with its result adjustment.
import { defineStore } from 'pinia'
import { commandErrorReason, diagnosticText, isCommandErrorCode, type CommandErrorReason } from '@/services/errors'
import {
  cancelLargeFiles,
  deleteFilesPermanently,
  findLargeFiles,
  type LargeFileEntry,
  type LargeFileScanResult,
  type PermanentDeleteResult,
} from '@/services/largeFiles'
import { log } from '@/services/logging'
import { comparisonKey } from '@/shared/paths'
import { categoryCounts, fileCategory, type FileCategoryFilter } from '@/shared/fileCategories'
import type { OperationProgress } from '@/shared/progress'
import { useAppStore } from './app'
import { runDeletion } from './deletion'
import { heldWhole } from './held'
import { changedPaths, reportFileDeletion } from './fileDeleteResult'
import { registerBusyOnce } from './pageBusy'

export const LARGE_FILE_PAGE_SIZE = 80
export const LARGE_FILE_DELETE_TOAST = 'large-file-delete-result'

/**
 * The bytes of the entries with each file counted once: the names of one file (hard links) share
 * its `fileId` and its data. An entry without one counts on its own.
 */
export function bytesOnce(entries: Iterable<LargeFileEntry>): number {
  const counted = new Set<string>()
  let sum = 0
  for (const entry of entries) {
    if (entry.fileId !== undefined && entry.fileId !== null) {
      if (counted.has(entry.fileId)) continue
      counted.add(entry.fileId)
    }
    sum += entry.bytes
  }
  return sum
}

/** What deleting some names frees: the bytes, and how many of the names leave their file in place. */
export interface NamesFreeing {
  bytes: number
  /** Names of files that keep another name, unselected or not listed: deleting them frees nothing. */
  keptNames: number
}

/**
 * What deleting the `chosen` names frees, given every listed name (`listed`): a file goes, and its
 * data is freed, only when all its names go; it has as many names as the scan counted (`linkCount`)
 * or as are listed, whichever is more. An entry without a `fileId` is a file of its own.
 */
export function namesFreeing(listed: readonly LargeFileEntry[], chosen: readonly LargeFileEntry[]): NamesFreeing {
  const chosenNames = new Map<string, number>()
  for (const entry of chosen) {
    if (entry.fileId) chosenNames.set(entry.fileId, (chosenNames.get(entry.fileId) ?? 0) + 1)
  }
  const listedNames = new Map<string, number>()
  for (const entry of listed) {
    if (entry.fileId && chosenNames.has(entry.fileId)) listedNames.set(entry.fileId, (listedNames.get(entry.fileId) ?? 0) + 1)
  }
  const counted = new Set<string>()
  let bytes = 0
  let keptNames = 0
  for (const entry of chosen) {
    const id = entry.fileId
    if (!id) {
      bytes += entry.bytes
      continue
    }
    const names = Math.max(entry.linkCount ?? 1, listedNames.get(id) ?? 0)
    if ((chosenNames.get(id) ?? 0) < names) {
      keptNames += 1
    } else if (!counted.has(id)) {
      counted.add(id)
      bytes += entry.bytes
    }
  }
  return { bytes, keptNames }
}

/**
 * The result with the deleted paths taken out and its counts and totals adjusted; the names left of
 * a file that lost some have that many fewer.
 */
export function adjustAfterDelete(result: LargeFileScanResult, deletion: PermanentDeleteResult): LargeFileScanResult {
  const removed = new Set(deletion.removedPaths.map(comparisonKey))
  const namesGone = new Map<string, number>()
  for (const entry of result.entries) {
    if (entry.fileId && removed.has(comparisonKey(entry.path))) namesGone.set(entry.fileId, (namesGone.get(entry.fileId) ?? 0) + 1)
  }
  const entries = result.entries
    .filter((entry) => !removed.has(comparisonKey(entry.path)))
    .map((entry) => {
      const gone = entry.fileId ? namesGone.get(entry.fileId) : undefined
      if (!gone || entry.linkCount === undefined || entry.linkCount === null) return entry
      return { ...entry, linkCount: Math.max(1, entry.linkCount - gone) }
    })
  const totalCount = Math.max(0, result.totalCount - deletion.removedPaths.length)
  return {
    ...result,
    entries,
    totalBytes: Math.max(0, result.totalBytes - deletion.releasedBytes),
    totalCount,
    returnedCount: entries.length,
    truncated: entries.length < totalCount,
  }
}

export const useLargeFilesStore = defineStore('large-files', {
  state: () => ({
    result: null as LargeFileScanResult | null,
    progress: null as OperationProgress | null,
    loading: false,
    cancelling: false,
    deleting: false,
    /** The last query's failure, shown on the screen until the next query. */
    failed: false,
    /** Why the last query failed, when the back end said (shown in the failure panel). */
    failureReason: null as CommandErrorReason | null,
    /** The user cancelled the last query: the screen says so (the previous result, if any, stays). */
    cancelled: false,
    /** A newer query asked for while one runs: the running one is cancelled and this one follows it. */
    queued: null as { path: string; refresh: boolean } | null,
    visibleCount: LARGE_FILE_PAGE_SIZE,
    selected: [] as string[],
    /**
     * Names of the shown result that a deletion found changed since the search: the back end
     * refuses them until a new search, so they cannot be chosen again.
     */
    changed: [] as string[],
    category: 'all' as FileCategoryFilter,
  }),
  getters: {
    busy: (state) => state.loading || state.deleting,
    threshold: () => useAppStore().settings.largeFileMinimumBytes,
    /** The entries at or above the current threshold. */
    entries(): LargeFileEntry[] {
      const threshold = this.threshold
      return (this.result?.entries ?? []).filter((entry) => entry.bytes >= threshold)
    },
    totals(): { count: number; bytes: number } {
      if (!this.result) return { count: 0, bytes: 0 }
      if (this.result.minimumBytes === this.threshold) {
        return { count: this.result.totalCount, bytes: this.result.totalBytes }
      }
      return { count: this.entries.length, bytes: bytesOnce(this.entries) }
    },
    /**
     * The files the result counts but does not list (the back end lists the largest ones only):
     * how many, and their bytes. None when the shown totals are not the result's own.
     */
    unlisted(): { count: number; bytes: number } {
      const result = this.result
      if (!result || result.minimumBytes !== this.threshold) return { count: 0, bytes: 0 }
      const count = Math.max(0, result.totalCount - result.entries.length)
      const listed = bytesOnce(result.entries)
      return { count, bytes: count > 0 ? Math.max(0, result.totalBytes - listed) : 0 }
    },
    categoryCounts(): Record<FileCategoryFilter, number> {
      return categoryCounts(this.entries, (entry) => fileCategory(entry.name))
    },
    /** The entries of the chosen category. */
    filteredEntries(): LargeFileEntry[] {
      const category = this.category
      return category === 'all' ? this.entries : this.entries.filter((entry) => fileCategory(entry.name) === category)
    },
    visibleEntries(): LargeFileEntry[] {
      return this.filteredEntries.slice(0, this.visibleCount)
    },
    /** What deleting the selected names frees. */
    selectedFreeing(): NamesFreeing {
      return this.freeingOf(this.selected)
    },
    selectedBytes(): number {
      return this.selectedFreeing.bytes
    },
    /** Whether every listed file of the chosen category that can be chosen is selected. */
    allSelected(): boolean {
      const changed = new Set(this.changed)
      const entries = this.filteredEntries.filter((entry) => !changed.has(entry.path))
      if (entries.length === 0 || this.selected.length < entries.length) return false
      const selected = new Set(this.selected)
      return entries.every((entry) => selected.has(entry.path))
    },
    /** The data deleting the given names frees: each file once, and only when all its names go. */
    bytesOf(): (paths: readonly string[]) => number {
      return (paths) => this.freeingOf(paths).bytes
    },
    /** What deleting the given names frees, against every name the result lists. */
    freeingOf(): (paths: readonly string[]) => NamesFreeing {
      return (paths) => {
        const wanted = new Set(paths)
        const listed = this.result?.entries ?? []
        return namesFreeing(listed, listed.filter((entry) => wanted.has(entry.path)))
      }
    },
  },
  actions: {
    /**
     * Runs the query for `path` (empty: the system volume) at the current threshold. Asked while a
     * query runs, the running one is superseded: it is cancelled, whatever it answers is ignored,
     * and this one runs after it.
     */
    async query(path: string, refresh = false): Promise<void> {
      if (this.deleting) return
      if (this.loading) {
        this.queued = { path, refresh }
        if (!this.cancelling) {
          this.cancelling = true
          cancelLargeFiles().catch((error: unknown) => log.warn('large-files', 'execution_cancel_failed', { error: diagnosticText(error) }))
        }
        return
      }
      const app = useAppStore()
      app.clearError()
      const requestedThreshold = this.threshold
      this.loading = true
      this.cancelling = false
      this.failed = false
      this.failureReason = null
      this.cancelled = false
      this.progress = null
      try {
        const result = await findLargeFiles(path.trim() || null, requestedThreshold, refresh, (progress) => {
          this.progress = progress
        })
        if (this.queued || this.threshold !== requestedThreshold) {
          log.info('large-files', 'stale_scan_result_ignored', {
            requestedMinimumBytes: requestedThreshold,
            currentMinimumBytes: this.threshold,
          })
          return
        }
        this.result = heldWhole(result)
        this.changed = []
        this.visibleCount = LARGE_FILE_PAGE_SIZE
        this.keepShownSelection()
      } catch (error) {
        if (this.queued) {
          // Superseded: its cancellation (or any other end) is not this screen's news.
          log.info('large-files', 'stale_scan_result_ignored', { requestedMinimumBytes: requestedThreshold, currentMinimumBytes: this.threshold })
        } else if (this.cancelling && isCommandErrorCode(error, 'operationCancelled')) {
          this.cancelled = true
        } else {
          // A refusal because another disk task runs is not a failed search: the toast says so.
          if (!isCommandErrorCode(error, 'operationBusy')) {
            this.failed = true
            this.failureReason = commandErrorReason(error)
          }
          app.reportError(error)
        }
      } finally {
        this.loading = false
        this.cancelling = false
        this.progress = null
        // The query that superseded this one runs now, however this one ended.
        const next = this.queued
        this.queued = null
        if (next) await this.query(next.path, next.refresh)
      }
    },

    /** Saves a new threshold; a threshold below the result's asks again, otherwise the rows are filtered. */
    async setThreshold(bytes: number, path: string): Promise<void> {
      const app = useAppStore()
      if (bytes === this.threshold) return
      const saved = await app.saveSettings({ ...app.settings, largeFileMinimumBytes: bytes })
      if (!saved) return
      // A query running for the old threshold is superseded by one for the new threshold.
      if (this.loading || (this.result && bytes < this.result.minimumBytes)) await this.query(path)
      else this.keepShownSelection()
    },

    /**
     * A folder was chosen: the result of another folder leaves the screen (with its selection), so
     * nothing of it can be deleted from under the new folder's name.
     */
    folderChosen(path: string): void {
      if (!this.result || this.loading || this.deleting) return
      if (comparisonKey(this.result.root) === comparisonKey(path)) return
      this.result = null
      this.selected = []
      this.changed = []
      this.visibleCount = LARGE_FILE_PAGE_SIZE
      this.failed = false
      this.failureReason = null
      this.cancelled = false
    },

    async cancel(): Promise<void> {
      if (!this.loading) return
      // The user's cancel also drops a query waiting to supersede the running one.
      this.queued = null
      if (this.cancelling) return
      this.cancelling = true
      try {
        await cancelLargeFiles()
      } catch (error) {
        this.cancelling = false
        useAppStore().reportError(error)
      }
    },

    setCategory(category: FileCategoryFilter): void {
      this.category = category
      this.visibleCount = LARGE_FILE_PAGE_SIZE
      this.keepShownSelection()
    },

    showMore(): void {
      this.visibleCount += LARGE_FILE_PAGE_SIZE
    },

    toggle(path: string): void {
      if (this.changed.includes(path)) return
      this.selected = this.selected.includes(path)
        ? this.selected.filter((entry) => entry !== path)
        : [...this.selected, path]
    },

    /** Selects every listed file of the chosen category, not only the rows drawn so far; or none. */
    selectAllShown(select: boolean): void {
      const changed = new Set(this.changed)
      this.selected = select ? this.filteredEntries.map((entry) => entry.path).filter((path) => !changed.has(path)) : []
    },

    keepShownSelection(): void {
      const shown = new Set(this.filteredEntries.map((entry) => entry.path))
      const changed = new Set(this.changed)
      this.selected = this.selected.filter((path) => shown.has(path) && !changed.has(path))
    },

    /** Deletes the paths permanently, adjusts the shown result and reports the outcome. */
    async deletePaths(paths: string[]): Promise<void> {
      const result = this.result
      // A name found changed is refused again until a new search: it is not sent.
      const changed = new Set(this.changed)
      const sent = paths.filter((path) => !changed.has(path))
      if (!result || sent.length === 0 || this.busy) return
      await runDeletion(
        this,
        () => deleteFilesPermanently(result.scanId, sent),
        (deletion) => {
          if (this.result === result) {
            this.result = heldWhole(adjustAfterDelete(result, deletion))
            this.changed = [...new Set([...this.changed, ...changedPaths(deletion.failed)])]
            this.keepShownSelection()
          }
          reportFileDeletion('large-files', LARGE_FILE_DELETE_TOAST, 'largeFiles.deleteResult', deletion)
        },
      )
    },
  },
})

export function useLargeFiles() {
  const store = useLargeFilesStore()
  registerBusyOnce(store, 'large-files', () => store.busy)
  return store
}
