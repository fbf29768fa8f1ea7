// Disk analysis: the analysed roots (a cache of 80 by comparison key), the home path, the visited
// roots for back and forward, progress and cancellation, and the cache adjustment after a deletion.
import { defineStore } from 'pinia'
import {
  analyzePath,
  cancelAnalysis,
  deleteAnalysisEntryPermanently,
  type AnalysisEntryDeleteResult,
  type AnalysisScanResult,
} from '@/services/analysis'
import { commandErrorReason, isCommandErrorCode, type CommandErrorReason } from '@/services/errors'
import { log } from '@/services/logging'
import { comparisonKey, isSameOrChildKey } from '@/shared/paths'
import type { OperationProgress } from '@/shared/progress'
import { useAppStore } from './app'
import { runDeletion } from './deletion'
import { registerBusyOnce } from './pageBusy'

export const ANALYSIS_CACHE_LIMIT = 80

export interface AnalyzeOptions {
  refresh?: boolean
  setHome?: boolean
  /** Record the root in the back/forward list (false for back, forward). */
  visit?: boolean
}

/** What a deletion took from the analysis; without `removedBytes` the released bytes count as removed. */
export type DeletionAdjustment = Pick<AnalysisEntryDeleteResult, 'removedPath' | 'releasedBytes' | 'removedFileCount'> &
  Partial<Pick<AnalysisEntryDeleteResult, 'removedBytes' | 'complete'>>

/**
 * The cache after an entry was deleted: results at or inside the removed path are dropped; results
 * of folders containing it lose the removed bytes, their entry for the removed path (which stays,
 * smaller, when the deletion stopped part-way), and the removed bytes and files from their entries
 * that contain it (never below 0).
 */
export function adjustCacheAfterDelete(
  cache: Record<string, AnalysisScanResult>,
  deletion: DeletionAdjustment,
): Record<string, AnalysisScanResult> {
  const removedKey = comparisonKey(deletion.removedPath)
  const removedBytes = deletion.removedBytes ?? deletion.releasedBytes
  const complete = deletion.complete ?? true
  const next: Record<string, AnalysisScanResult> = {}
  for (const [key, result] of Object.entries(cache)) {
    if (isSameOrChildKey(key, removedKey)) continue
    if (!isSameOrChildKey(removedKey, key)) {
      next[key] = result
      continue
    }
    const entries = complete ? result.entries.filter((entry) => comparisonKey(entry.path) !== removedKey) : result.entries
    const removedEntries = result.entries.length - entries.length
    next[key] = {
      ...result,
      totalBytes: Math.max(0, result.totalBytes - removedBytes),
      ...(result.entryCount !== undefined ? { entryCount: Math.max(0, result.entryCount - removedEntries) } : {}),
      entries: entries
        .map((entry) =>
          isSameOrChildKey(removedKey, comparisonKey(entry.path))
            ? {
                ...entry,
                bytes: Math.max(0, entry.bytes - removedBytes),
                fileCount: Math.max(0, entry.fileCount - deletion.removedFileCount),
              }
            : entry,
        ),
    }
  }
  return next
}

/**
 * Whether a deletion's figures can be taken off the cached results. When what it freed differs from
 * what the analysis counted for what it removed, a file of several names was among it (its data
 * lives on under a name counted elsewhere, or was counted under another name): the folders' sizes
 * then follow from where every name is, which only the back end knows, and it has dropped its own
 * trees holding such a file. A deletion that stopped part-way keeps the subtraction: what it
 * removed was measured as it went.
 */
export function adjustableBySubtraction(deletion: DeletionAdjustment): boolean {
  if (deletion.complete === false) return true
  return deletion.removedBytes === undefined || deletion.removedBytes === deletion.releasedBytes
}

/** The children of a result that are not among its entries: how many, and their bytes. */
export function remainderOf(result: AnalysisScanResult): { count: number; bytes: number } {
  const count = Math.max(0, (result.entryCount ?? result.entries.length) - result.entries.length)
  const shown = result.entries.reduce((sum, entry) => sum + entry.bytes, 0)
  return { count, bytes: count > 0 ? Math.max(0, result.totalBytes - shown) : 0 }
}

export const useAnalysisStore = defineStore('analysis', {
  state: () => ({
    result: null as AnalysisScanResult | null,
    cache: {} as Record<string, AnalysisScanResult>,
    /** Cache keys, least recently used first. */
    cacheOrder: [] as string[],
    homePath: null as string | null,
    progress: null as OperationProgress | null,
    pending: false,
    cancelling: false,
    /** The user cancelled the last analysis: the screen says so (the result shown before stays). */
    cancelled: false,
    /** The last analysis failed: the screen says so (and why, when the back end said) until the next one. */
    failed: false,
    failureReason: null as CommandErrorReason | null,
    deleting: false,
    /** The last deletion, when it stopped part-way: what it removed, what is left and why. */
    partialDeletion: null as AnalysisEntryDeleteResult | null,
    visits: [] as string[],
    visitIndex: -1,
  }),
  getters: {
    busy: (state) => state.pending || state.deleting,
    canGoBack: (state) => state.visitIndex > 0,
    canGoForward: (state) => state.visitIndex >= 0 && state.visitIndex < state.visits.length - 1,
  },
  actions: {
    touch(key: string): void {
      this.cacheOrder = [...this.cacheOrder.filter((entry) => entry !== key), key]
    },

    remember(result: AnalysisScanResult): void {
      const key = comparisonKey(result.root)
      this.cache = { ...this.cache, [key]: result }
      this.touch(key)
      while (this.cacheOrder.length > ANALYSIS_CACHE_LIMIT) {
        const [oldest, ...rest] = this.cacheOrder
        this.cacheOrder = rest
        const { [oldest]: _dropped, ...kept } = this.cache
        this.cache = kept
      }
    },

    /** Drops the cached results of `path` and of every folder below it. */
    forget(path: string): void {
      const key = comparisonKey(path)
      this.cache = Object.fromEntries(Object.entries(this.cache).filter(([cached]) => !isSameOrChildKey(cached, key)))
      this.cacheOrder = this.cacheOrder.filter((cached) => !isSameOrChildKey(cached, key))
    },

    recordVisit(root: string): void {
      if (this.visitIndex >= 0 && comparisonKey(this.visits[this.visitIndex]) === comparisonKey(root)) return
      this.visits = [...this.visits.slice(0, this.visitIndex + 1), root]
      this.visitIndex = this.visits.length - 1
    },

    /**
     * Shows the analysis of `path` (empty: the system volume): from the cache unless refreshing,
     * else through the back end. Ignored while analysing or deleting.
     */
    async analyze(path: string, options: AnalyzeOptions = {}): Promise<void> {
      if (this.busy) return
      const app = useAppStore()
      const requested = path.trim() || app.disk?.mountPoint || ''
      const visit = options.visit ?? true
      this.failed = false
      this.failureReason = null
      if (!options.refresh) {
        const key = comparisonKey(requested)
        const cached = this.cache[key]
        if (cached) {
          this.touch(key)
          this.result = cached
          if (options.setHome || this.homePath === null) this.homePath = cached.root
          if (visit) this.recordVisit(cached.root)
          return
        }
      } else {
        this.forget(requested)
      }
      app.clearError()
      this.pending = true
      this.cancelling = false
      this.cancelled = false
      this.progress = null
      try {
        const result = await analyzePath(requested || null, options.refresh ?? false, (progress) => {
          this.progress = progress
        })
        this.remember(result)
        this.result = result
        if (options.setHome || this.homePath === null) this.homePath = result.root
        if (visit) this.recordVisit(result.root)
      } catch (error) {
        if (this.cancelling && isCommandErrorCode(error, 'operationCancelled')) {
          this.cancelled = true
        } else {
          // A refusal because another disk task runs is not a failed analysis: the toast says so.
          if (!isCommandErrorCode(error, 'operationBusy')) {
            this.failed = true
            this.failureReason = commandErrorReason(error)
          }
          app.reportError(error)
        }
      } finally {
        this.pending = false
        this.cancelling = false
        this.progress = null
      }
    },

    /** The chosen folder becomes the home path; when it already is, it is analysed afresh. */
    start(path: string): Promise<void> {
      const requested = path.trim() || useAppStore().disk?.mountPoint || ''
      const rescan = this.homePath !== null && comparisonKey(requested) === comparisonKey(this.homePath)
      return this.analyze(requested, { refresh: rescan, setHome: true })
    },

    async cancel(): Promise<void> {
      if (!this.pending || this.cancelling) return
      this.cancelling = true
      try {
        await cancelAnalysis()
      } catch (error) {
        this.cancelling = false
        useAppStore().reportError(error)
      }
    },

    async goBack(): Promise<void> {
      if (!this.canGoBack || this.busy) return
      await this.moveTo(this.visitIndex - 1)
    },

    async goForward(): Promise<void> {
      if (!this.canGoForward || this.busy) return
      await this.moveTo(this.visitIndex + 1)
    },

    async moveTo(index: number): Promise<void> {
      const target = this.visits[index]
      await this.analyze(target, { visit: false })
      if (this.result && comparisonKey(this.result.root) === comparisonKey(target)) this.visitIndex = index
    },

    goHome(): Promise<void> {
      return this.homePath ? this.analyze(this.homePath) : Promise.resolve()
    },

    /**
     * Deletes an entry of the shown result permanently and adjusts every cached result; when the
     * figures cannot be adjusted by subtraction, the cached results are dropped and the shown folder
     * is read again from the back end.
     */
    async deleteEntry(path: string): Promise<boolean> {
      const shown = this.result
      if (!shown || this.busy) return false
      this.partialDeletion = null
      let reread: string | null = null
      const deleted = await runDeletion(
        this,
        () => deleteAnalysisEntryPermanently(shown.scanId, path),
        (deletion) => {
          if (!adjustableBySubtraction(deletion)) {
            reread = this.result?.root ?? shown.root
            this.cache = {}
            this.cacheOrder = []
            this.result = null
            log.info('analysis', 'cache_dropped_after_delete', {
              path: deletion.removedPath,
              releasedBytes: deletion.releasedBytes,
              removedBytes: deletion.removedBytes,
            })
            return
          }
          this.cache = adjustCacheAfterDelete(this.cache, deletion)
          this.cacheOrder = this.cacheOrder.filter((key) => key in this.cache)
          const current = this.result ? this.cache[comparisonKey(this.result.root)] : undefined
          this.result = current ?? null
          if (!deletion.complete) this.partialDeletion = deletion
          log.info('analysis', 'cache_synced_after_delete', {
            path: deletion.removedPath,
            releasedBytes: deletion.releasedBytes,
            complete: deletion.complete,
          })
        },
      )
      // The confirmation closes now; the analysis shows its progress while the folder is read again.
      if (reread !== null) void this.analyze(reread, { visit: false })
      return deleted
    },
  },
})

/** The store, with its page's busy marker registered. */
export function useAnalysis() {
  const store = useAnalysisStore()
  registerBusyOnce(store, 'analysis', () => store.busy)
  return store
}
