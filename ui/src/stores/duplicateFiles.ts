// The duplicate-file finder: the scan with progress and streamed groups, further pages, the groups
// and copies shown, the selection with its keep-one rule and the deletion of chosen copies.
import { defineStore } from 'pinia'
import type { DuplicateKeeperRule } from '@/preferences/settings'
import {
  cancelDuplicateFiles,
  deleteDuplicateFilesPermanently,
  findDuplicateFiles,
  getDuplicateFileGroups,
  type DuplicateFileEntry,
  type DuplicateFileGroup,
  type DuplicateFileScanResult,
  type DuplicateFilesGroupsEvent,
} from '@/services/duplicateFiles'
import { commandErrorReason, isCommandErrorCode, makeCommandError, type CommandErrorReason } from '@/services/errors'
import { log } from '@/services/logging'
import {
  adjustAfterDelete,
  appendNewGroups,
  canSelectEntry,
  deleteCandidates,
  groupCategory,
  nonKeeperPaths,
  nothingToChoose,
  ownFoldersOnly,
  pruneSelection,
  sameRoots,
  toggleGroup,
  withKeptReferences,
} from '@/shared/duplicates'
import { categoryCounts, FILE_CATEGORIES, type FileCategory, type FileCategoryFilter } from '@/shared/fileCategories'
import type { OperationProgress } from '@/shared/progress'
import { useAppStore } from './app'
import { runDeletion } from './deletion'
import { heldWhole } from './held'
import { changedPaths, keptCopyChangedPaths, reportFileDeletion } from './fileDeleteResult'
import { registerBusyOnce } from './pageBusy'

/** Groups drawn at a time, and copies of one group drawn at a time. */
export const DUPLICATE_GROUPS_SHOWN = 40
export const DUPLICATE_ENTRIES_SHOWN = 80
export const DUPLICATE_DELETE_TOAST = 'duplicate-file-delete-result'
/** Groups asked for per page when every remaining group is loaded at once (the back end's page limit). */
export const DUPLICATE_LOAD_ALL_PAGE = 100
/**
 * The longest stretch, in milliseconds, that work over every group (keep-one over thousands of
 * groups) runs before it lets the page draw and answer input again.
 */
export const DUPLICATE_WORK_SLICE_MS = 12
/** Groups walked between two looks at the clock (a result of fewer groups is walked at once). */
const DUPLICATE_WORK_SLICE_GROUPS = 256

/** Chosen copies in groups the chosen category does not show: how many, their space and their categories. */
export interface CopiesElsewhere {
  count: number
  bytes: number
  /** In the order of the category tabs. */
  categories: FileCategory[]
}

/** Resolves in a later task, after the page has had its turn to draw and take input. */
const nextTask = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0))

/** The result with a further page's groups added (those not held yet). */
function withPage(result: DuplicateFileScanResult, more: readonly DuplicateFileGroup[]): DuplicateFileScanResult {
  const groups = appendNewGroups(result.groups, more)
  return heldWhole({ ...result, groups, returnedGroupCount: Math.max(result.returnedGroupCount, groups.length) })
}

/** The stage text's key for a progress stage. */
export function stageKey(stage: string | undefined): string {
  if (stage === 'validatingFiles') return 'duplicateFiles.stages.validating'
  if (stage === 'hashingFiles') return 'duplicateFiles.stages.hashing'
  return 'duplicateFiles.stages.scanning'
}

/** A result under way from the group batches of operation `operationId`. */
function interimResult(
  roots: string[],
  batch: DuplicateFilesGroupsEvent,
  groups: DuplicateFileGroup[],
  scannedFileCount: number,
): DuplicateFileScanResult {
  return {
    scanId: batch.operationId,
    roots,
    scannedAtMs: 0,
    scannedFileCount,
    skippedCount: 0,
    duplicateFileCount: batch.foundFileCount,
    totalDuplicateBytes: batch.foundTotalBytes,
    reclaimableBytes: batch.foundReclaimableBytes,
    totalGroupCount: batch.foundGroupCount,
    returnedGroupCount: groups.length,
    truncated: false,
    groups,
  }
}

export const useDuplicateFilesStore = defineStore('duplicate-files', {
  state: () => ({
    result: null as DuplicateFileScanResult | null,
    progress: null as OperationProgress | null,
    /** The result is the scan's final answer (not groups streamed so far). */
    resultComplete: false,
    loading: false,
    loadingMore: false,
    /** Every remaining page is being loaded (before keep-one): groups loaded so far of the total. */
    loadingAll: null as { loaded: number; total: number } | null,
    /** Where the next page starts; null when the back end holds no more groups. */
    nextPageOffset: null as number | null,
    cancelling: false,
    deleting: false,
    /** The scan whose events are applied; fixed by the first event of a scan. */
    activeOperationId: null as number | null,
    lastGroupSequence: 0,
    /** The last scan's failure, shown on the screen until the next scan. */
    failed: false,
    /** Why the last scan failed, when the back end said (shown in the failure panel). */
    failureReason: null as CommandErrorReason | null,
    /** The user cancelled the last scan: the screen says so (a previous result of the folder stays). */
    cancelled: false,
    selected: heldWhole(new Set<string>()),
    /**
     * Copies of the shown result that a deletion found changed since the scan: the back end refuses
     * them until a new scan, so they cannot be chosen again.
     */
    changed: heldWhole(new Set<string>()),
    /**
     * Copies a deletion kept because the copy that was to stay in their place changed since the
     * scan (that copy is then among `changed`): they too wait for a new scan.
     */
    heldBack: heldWhole(new Set<string>()),
    /** Keep-one is being applied over the groups (in slices, for a large result). */
    selecting: false,
    /** Groups of the shown result that deletions emptied: an empty list after them is not "none found". */
    deletedGroupCount: 0,
    category: 'all' as FileCategoryFilter,
    visibleGroupCount: DUPLICATE_GROUPS_SHOWN,
    /** Copies drawn per group hash beyond the first 80. */
    visibleEntryCounts: {} as Record<string, number>,
  }),
  getters: {
    busy: (state) => state.loading || state.deleting || state.loadingAll !== null || state.selecting,
    threshold: () => useAppStore().settings.duplicateFileMinimumBytes,
    keeperRule: (): DuplicateKeeperRule => useAppStore().settings.duplicateKeeperRule,
    /** The loaded groups as shown: each file group with the reference copy its folder group keeps. */
    groups(state): DuplicateFileGroup[] {
      return withKeptReferences(state.result?.groups ?? [], this.keeperRule, state.selected)
    },
    /**
     * Groups per category among those loaded; "all" counts every group of the result, loaded or not
     * (the back end's total), as the summary beside it does.
     */
    categoryCounts(): Record<FileCategoryFilter, number> {
      const counts = categoryCounts(this.groups, groupCategory)
      counts.all = Math.max(counts.all, this.result?.totalGroupCount ?? 0)
      return counts
    },
    filteredGroups(): DuplicateFileGroup[] {
      const category = this.category
      return category === 'all' ? this.groups : this.groups.filter((group) => groupCategory(group) === category)
    },
    visibleGroups(): DuplicateFileGroup[] {
      return this.filteredGroups.slice(0, this.visibleGroupCount)
    },
    /** Copies by path over every loaded group, with their group. */
    entryIndex(): Map<string, { group: DuplicateFileGroup; entry: DuplicateFileEntry }> {
      const index = new Map<string, { group: DuplicateFileGroup; entry: DuplicateFileEntry }>()
      for (const group of this.groups) for (const entry of group.entries) index.set(entry.path, { group, entry })
      return index
    },
    /** Every group of the result is loaded (nothing more to page in). */
    allGroupsLoaded(state): boolean {
      return state.result !== null && (!state.resultComplete || state.nextPageOffset === null)
    },
    /** More groups can be drawn, from those loaded or from further pages. */
    canShowMore(): boolean {
      return this.filteredGroups.length > this.visibleGroupCount || (this.resultComplete && this.nextPageOffset !== null)
    },
    /** How many copies of a group are drawn. */
    entriesShown: (state) => (group: DuplicateFileGroup): number =>
      state.visibleEntryCounts[group.hash] ?? DUPLICATE_ENTRIES_SHOWN,
    /**
     * Of the given copies, those in groups the chosen category does not show (none under "all"):
     * a selection made on another tab stays, and what a deletion takes from there is said where
     * the user deletes.
     */
    elsewhereOf(): (paths: Iterable<string>) => CopiesElsewhere {
      return (paths) => {
        const shown = this.category
        const elsewhere: CopiesElsewhere = { count: 0, bytes: 0, categories: [] }
        if (shown === 'all') return elsewhere
        const index = this.entryIndex
        const categories = new Set<FileCategory>()
        for (const path of paths) {
          const found = index.get(path)
          if (!found) continue
          const category = groupCategory(found.group)
          if (category === shown) continue
          elsewhere.count += 1
          elsewhere.bytes += found.entry.allocatedBytes
          categories.add(category)
        }
        elsewhere.categories = FILE_CATEGORIES.filter((category) => categories.has(category))
        return elsewhere
      }
    },
    /** The selected copies the chosen category does not show. */
    selectedElsewhere(): CopiesElsewhere {
      return this.elsewhereOf(this.selected)
    },
    /**
     * Loaded groups with nothing to choose until a new scan (every copy but the one that stays
     * waits for it), by hash.
     */
    waitingGroups(state): Map<string, DuplicateFileGroup> {
      const waiting = new Map<string, DuplicateFileGroup>()
      if (state.changed.size === 0 && state.heldBack.size === 0) return waiting
      const waits = (path: string) => state.changed.has(path) || state.heldBack.has(path)
      const rule = this.keeperRule
      for (const group of this.groups) if (nothingToChoose(group, rule, waits)) waiting.set(group.hash, group)
      return waiting
    },
    /** What the result can free now: its groups' space but that of groups waiting for a new scan. */
    reclaimableNow(state): number {
      let waiting = 0
      for (const group of this.waitingGroups.values()) waiting += group.reclaimableBytes
      return Math.max(0, (state.result?.reclaimableBytes ?? 0) - waiting)
    },
    /**
     * Whether "Select all but one of each" could choose anything: some group of the chosen category
     * has a copy to choose (it neither waits for a new scan nor holds only folders of the machine's
     * own), or groups are not loaded yet.
     */
    canSmartSelect(): boolean {
      if (!this.allGroupsLoaded) return true
      const waiting = this.waitingGroups
      return this.filteredGroups.some((group) => !waiting.has(group.hash) && !ownFoldersOnly(group))
    },
    /** Space the selected copies take on disk: the measure of the "can be freed" figures. */
    selectedBytes(): number {
      const index = this.entryIndex
      let sum = 0
      for (const path of this.selected) sum += index.get(path)?.entry.allocatedBytes ?? 0
      return sum
    },
  },
  actions: {
    /** Scans `folder` (empty: the system volume) at the current threshold. */
    async scan(folder: string): Promise<void> {
      if (this.busy) return
      const app = useAppStore()
      app.clearError()
      const root = folder.trim() || app.disk?.mountPoint || app.disks[0]?.mountPoint || ''
      const roots = [root]
      const requestedThreshold = this.threshold
      // The previous result of the same folder stays on screen until the new one is complete.
      const keepPrevious = this.result !== null && sameRoots(this.result.roots, roots)
      if (!keepPrevious) this.resetResult()
      this.loading = true
      this.cancelling = false
      this.failed = false
      this.failureReason = null
      this.cancelled = false
      this.progress = null
      this.activeOperationId = null
      this.lastGroupSequence = 0

      const current = (operationId: number): boolean => {
        if (this.threshold !== requestedThreshold) return false
        this.activeOperationId ??= operationId
        return this.activeOperationId === operationId
      }
      const onProgress = (progress: OperationProgress) => {
        if (current(progress.operationId)) this.progress = progress
      }
      const onGroups = (batch: DuplicateFilesGroupsEvent) => {
        if (keepPrevious || this.resultComplete || !current(batch.operationId)) return
        if (batch.sequence <= this.lastGroupSequence) return
        this.lastGroupSequence = batch.sequence
        const groups = appendNewGroups(this.result?.groups ?? [], batch.groups)
        this.result = heldWhole(interimResult(roots, batch, groups, this.progress?.itemsScanned ?? 0))
      }

      try {
        const result = await findDuplicateFiles(roots, requestedThreshold, onProgress, onGroups)
        if (this.threshold !== requestedThreshold) {
          log.info('duplicate-files', 'stale_scan_result_ignored', {
            requestedMinimumBytes: requestedThreshold,
            currentMinimumBytes: this.threshold,
          })
          if (!this.resultComplete) this.resetResult()
          return
        }
        this.result = heldWhole(result)
        this.resultComplete = true
        this.deletedGroupCount = 0
        this.nextPageOffset = result.groups.length < result.returnedGroupCount ? result.groups.length : null
        this.visibleGroupCount = DUPLICATE_GROUPS_SHOWN
        this.visibleEntryCounts = {}
        this.changed = heldWhole(new Set())
        this.heldBack = heldWhole(new Set())
        this.selected = heldWhole(pruneSelection(result.groups, this.selected))
      } catch (error) {
        // Groups streamed by a scan that did not finish belong to no result the back end keeps.
        if (!this.resultComplete) this.resetResult()
        if (this.threshold !== requestedThreshold) {
          // Superseded by a threshold change: how it ended is not this screen's news.
          log.info('duplicate-files', 'stale_scan_result_ignored', {
            requestedMinimumBytes: requestedThreshold,
            currentMinimumBytes: this.threshold,
          })
        } else if (this.cancelling && isCommandErrorCode(error, 'operationCancelled')) {
          this.cancelled = true
        } else {
          // A refusal because another disk task runs is not a failed scan: the toast says so.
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
      }
    },

    resetResult(): void {
      this.result = null
      this.resultComplete = false
      this.deletedGroupCount = 0
      this.nextPageOffset = null
      this.selected = heldWhole(new Set())
      this.changed = heldWhole(new Set())
      this.heldBack = heldWhole(new Set())
      this.visibleGroupCount = DUPLICATE_GROUPS_SHOWN
      this.visibleEntryCounts = {}
    },

    async cancel(): Promise<void> {
      if (!this.loading || this.cancelling) return
      this.cancelling = true
      try {
        await cancelDuplicateFiles()
      } catch (error) {
        this.cancelling = false
        useAppStore().reportError(error)
      }
    },

    /** Saves a new threshold; the shown result stays (a scan still running for the old one is dropped). */
    async setThreshold(bytes: number): Promise<void> {
      const app = useAppStore()
      if (bytes === this.threshold) return
      await app.saveSettings({ ...app.settings, duplicateFileMinimumBytes: bytes })
    },

    async setKeeperRule(rule: DuplicateKeeperRule): Promise<void> {
      const app = useAppStore()
      if (rule === this.keeperRule) return
      await app.saveSettings({ ...app.settings, duplicateKeeperRule: rule })
    },

    setCategory(category: FileCategoryFilter): void {
      this.category = category
      this.visibleGroupCount = DUPLICATE_GROUPS_SHOWN
    },

    /** Draws 40 more groups, fetching pages when the loaded ones run out. */
    async showMoreGroups(): Promise<void> {
      this.visibleGroupCount += DUPLICATE_GROUPS_SHOWN
      if (this.filteredGroups.length < this.visibleGroupCount) await this.loadMore()
    },

    showMoreEntries(group: DuplicateFileGroup): void {
      this.visibleEntryCounts[group.hash] = this.entriesShown(group) + DUPLICATE_ENTRIES_SHOWN
    },

    /**
     * Fetches pages of 40 groups until there are no more, until the chosen category gained groups
     * (with a filter), or after one page (without).
     */
    async loadMore(): Promise<void> {
      const result = this.result
      if (!result || !this.resultComplete || this.nextPageOffset === null || this.loadingMore || this.loading || this.loadingAll) return
      const filtered = this.category !== 'all'
      const before = this.filteredGroups.length
      this.loadingMore = true
      try {
        while (this.nextPageOffset !== null && this.result?.scanId === result.scanId) {
          const page = await getDuplicateFileGroups(result.scanId, this.nextPageOffset)
          // A new scan or a page of another scan ends the loading.
          if (page.scanId !== this.result?.scanId) break
          this.result = withPage(this.result, page.groups)
          this.nextPageOffset = page.nextOffset
          if (!filtered || this.filteredGroups.length > before) break
        }
      } catch (error) {
        if (this.result?.scanId === result.scanId) {
          this.resultComplete = false
          this.nextPageOffset = null
        }
        useAppStore().reportError(error)
      } finally {
        this.loadingMore = false
      }
    },

    /** Selects a copy, or unselects it; the last unselected copy of a group cannot be selected. */
    toggleEntry(group: DuplicateFileGroup, path: string): boolean {
      if (this.waitsForScan(path) || this.waitingGroups.has(group.hash) || !canSelectEntry(group, this.selected, path)) return false
      const next = new Set(this.selected)
      if (!next.delete(path)) next.add(path)
      this.selected = heldWhole(next)
      return true
    },

    toggleGroup(group: DuplicateFileGroup): void {
      const next = this.withoutChanged(toggleGroup(group, this.keeperRule, this.selected))
      // With a copy that cannot be chosen, its non-keepers are never all chosen: a second toggle clears.
      if (next.size === this.selected.size && [...next].every((path) => this.selected.has(path))) {
        for (const entry of group.entries) next.delete(entry.path)
      }
      this.selected = heldWhole(next)
    },

    /**
     * Loads every group of the result not loaded yet, a page of 100 at a time, with its progress in
     * `loadingAll`. The pages are gathered apart and join the result once at the end (or where a
     * failure stopped them): every page joined on its own would make the screen count, label and
     * index all the groups loaded so far again. False when it could not (a failure is reported, a
     * new scan ends it).
     */
    async loadAll(): Promise<boolean> {
      const result = this.result
      if (!result || this.loading) return false
      if (this.allGroupsLoaded) return true
      if (this.loadingMore || this.loadingAll) return false
      const gathered: DuplicateFileGroup[] = []
      let offset = this.nextPageOffset
      let loaded = result.groups.length
      let failed = false
      this.loadingAll = { loaded, total: Math.max(result.totalGroupCount, loaded) }
      try {
        while (offset !== null) {
          const page = await getDuplicateFileGroups(result.scanId, offset, DUPLICATE_LOAD_ALL_PAGE)
          if (page.scanId !== result.scanId || this.result?.scanId !== result.scanId) return false
          for (const group of page.groups) gathered.push(group)
          offset = page.nextOffset
          loaded += page.groups.length
          this.loadingAll = { loaded, total: Math.max(result.totalGroupCount, loaded) }
        }
        return true
      } catch (error) {
        failed = true
        useAppStore().reportError(error)
        return false
      } finally {
        if (this.result?.scanId === result.scanId) {
          if (gathered.length > 0) this.result = withPage(this.result, gathered)
          if (failed) {
            this.resultComplete = false
            this.nextPageOffset = null
          } else if (offset === null) {
            this.nextPageOffset = null
          } else if (gathered.length > 0) {
            this.nextPageOffset = offset
          }
        }
        this.loadingAll = null
      }
    },

    /**
     * Every copy but the keeper, in every group of the chosen category over the whole result: the
     * groups not loaded yet are loaded first. When they cannot be, the loaded groups get it. The
     * groups are walked in slices, so that thousands of them never hold the page for long; a new
     * result meanwhile ends the walk without changing the selection.
     */
    async smartSelect(): Promise<void> {
      if (this.busy) return
      await this.loadAll()
      const result = this.result
      if (!result || this.selecting) return
      this.selecting = true
      try {
        const next = new Set(this.selected)
        const rule = this.keeperRule
        const groups = this.filteredGroups
        let sliceStart = performance.now()
        for (let index = 0; index < groups.length; index += 1) {
          if (index % DUPLICATE_WORK_SLICE_GROUPS === 0 && index > 0 && performance.now() - sliceStart > DUPLICATE_WORK_SLICE_MS) {
            await nextTask()
            if (this.result !== result) return
            sliceStart = performance.now()
          }
          const group = groups[index]
          for (const entry of group.entries) next.delete(entry.path)
          for (const path of nonKeeperPaths(group, rule)) next.add(path)
        }
        this.selected = heldWhole(this.withoutChanged(next))
      } finally {
        this.selecting = false
      }
    },

    /** A copy found changed, or kept because its kept copy changed: only a new scan can delete it. */
    waitsForScan(path: string): boolean {
      return this.changed.has(path) || this.heldBack.has(path)
    },

    /** The selection without the copies that wait for a new scan. */
    withoutChanged(selection: Set<string>): Set<string> {
      for (const path of this.changed) selection.delete(path)
      for (const path of this.heldBack) selection.delete(path)
      return selection
    },

    clearSelection(): void {
      this.selected = heldWhole(new Set())
    },

    /** Deletes the copies permanently, adjusts the shown result and reports the outcome. */
    async deletePaths(paths: string[]): Promise<void> {
      const result = this.result
      if (!result || paths.length === 0 || this.busy) return
      // A copy found changed, or of a group waiting for a new scan, is refused again until then: it is not sent.
      const waiting = this.waitingGroups
      const index = this.entryIndex
      const sent = paths.filter((path) => !this.waitsForScan(path) && !waiting.has(index.get(path)?.group.hash ?? ''))
      if (sent.length === 0) return
      const app = useAppStore()
      app.clearError()
      const candidates = deleteCandidates(result.groups, sent)
      if (candidates === null) {
        // Never sent: a group would lose its last copy, or a path is not part of the result.
        app.reportError(makeCommandError('invalidInput', 'delete_duplicate_files_permanently', false))
        return
      }
      // Folder copies: one refused as changed had a file inside rewritten, added or removed.
      const folders = new Set(result.groups.filter((group) => group.kind === 'directory').flatMap((group) => group.entries.map((entry) => entry.path)))
      await runDeletion(
        this,
        () => deleteDuplicateFilesPermanently(result.scanId, candidates),
        (deletion) => {
          if (this.result === result) {
            this.result = heldWhole(adjustAfterDelete(result, deletion))
            this.deletedGroupCount += result.totalGroupCount - this.result.totalGroupCount
            if (this.nextPageOffset !== null) {
              this.nextPageOffset = Math.min(this.nextPageOffset, this.result.returnedGroupCount)
            }
            const changed = changedPaths(deletion.failed)
            // A copy refused because the copy to stay changed is as scanned: what changed is the
            // copy of its group that was not to go.
            const keptChanged = keptCopyChangedPaths(deletion.failed)
            const keptCopies = result.groups
              .filter((group) => group.entries.some((entry) => keptChanged.includes(entry.path)))
              .flatMap((group) => group.entries.map((entry) => entry.path).filter((path) => !sent.includes(path)))
            if (changed.length > 0 || keptCopies.length > 0) this.changed = heldWhole(new Set([...this.changed, ...changed, ...keptCopies]))
            if (keptChanged.length > 0) this.heldBack = heldWhole(new Set([...this.heldBack, ...keptChanged]))
            this.selected = heldWhole(this.withoutChanged(pruneSelection(this.result.groups, this.selected)))
          }
          reportFileDeletion('duplicate-files', DUPLICATE_DELETE_TOAST, 'duplicateFiles.deleteResult', deletion, folders)
        },
      )
    },
  },
})

export function useDuplicateFiles() {
  const store = useDuplicateFilesStore()
  registerBusyOnce(store, 'duplicate-files', () => store.busy)
  return store
}
