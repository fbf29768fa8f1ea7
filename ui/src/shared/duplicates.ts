// Duplicate groups on screen: which copy stays (the keeper rule), labels, categories, the selection
// with its keep-one rule, and the result after a deletion.
import { toRaw } from 'vue'
import type { DuplicateKeeperRule } from '@/preferences/settings'
import type {
  DuplicateFileEntry,
  DuplicateFileGroup,
  DuplicateFileScanResult,
  PermanentDeleteCandidate,
  PermanentDeleteResult,
} from '@/services/duplicateFiles'
import { translate } from '@/i18n'
import { fileCategory, type FileCategory } from './fileCategories'
import { comparisonKey, fileName, isSameOrChildKey } from './paths'

const natural = new Intl.Collator('en', { numeric: true })

/** Known times in the given direction; a missing time sorts after any known one. */
function byTime(a: number | null, b: number | null, newestFirst: boolean): number {
  if (a === null || b === null) return a === b ? 0 : a === null ? 1 : -1
  return newestFirst ? b - a : a - b
}

// Copies of one path length are taken in the order the list shows them (by path): a copy touched
// after the scan does not make the other one the keeper on the next scan.
function byShortestPath(a: DuplicateFileEntry, b: DuplicateFileEntry): number {
  return a.path.length - b.path.length || natural.compare(a.path, b.path) || byTime(a.modifiedAtMs, b.modifiedAtMs, false)
}

const KEEPER_ORDER: Record<DuplicateKeeperRule, (a: DuplicateFileEntry, b: DuplicateFileEntry) => number> = {
  shortestPath: byShortestPath,
  shortestName: (a, b) => a.name.length - b.name.length || natural.compare(a.name, b.name) || byShortestPath(a, b),
  oldestModified: (a, b) => byTime(a.modifiedAtMs, b.modifiedAtMs, false) || byShortestPath(a, b),
  newestModified: (a, b) => byTime(a.modifiedAtMs, b.modifiedAtMs, true) || byShortestPath(a, b),
}

interface KeeperOrders {
  ordered: Partial<Record<DuplicateKeeperRule, readonly DuplicateFileEntry[]>>
  nonKeepers: Partial<Record<DuplicateKeeperRule, readonly string[]>>
}

/**
 * Each group's copies sorted once per rule. Groups are never changed in place (a deletion makes new
 * group objects), so the order of a group object stays valid for as long as it lives.
 */
const keeperOrders = new WeakMap<DuplicateFileGroup, KeeperOrders>()

function ordersOf(group: DuplicateFileGroup): KeeperOrders {
  const raw = toRaw(group)
  let orders = keeperOrders.get(raw)
  if (!orders) {
    orders = { ordered: {}, nonKeepers: {} }
    keeperOrders.set(raw, orders)
  }
  return orders
}

/** A copy that stays with its folder (see `DuplicateFileEntry.reference`). */
export const isReference = (entry: DuplicateFileEntry): boolean => entry.reference === true

/** A folder of the machine's own, or one holding one (see `DuplicateFileEntry.userFolder`). */
export const isOwnFolder = (entry: DuplicateFileEntry): boolean =>
  entry.protected === true || entry.userFolder === true || entry.holdsUserFolder === true

/** A copy that stays whatever the rule and the selection: a reference copy or a folder of the machine's own. */
export const alwaysStays = (entry: DuplicateFileEntry): boolean => isReference(entry) || isOwnFolder(entry)

/**
 * Why a folder of the machine's own stays, in the words the disk analysis uses for that folder: one
 * of the user's folders by its name, a folder no deletion takes, or one that holds a user folder.
 */
export function ownFolderReason(entry: DuplicateFileEntry): string {
  if (entry.userFolder) return translate('analysis.userFolder', { name: entry.name })
  if (entry.holdsUserFolder) return translate('duplicateFiles.ownFolder.holdsUserFolder')
  return translate('analysis.protected.reason')
}

/** A folder group whose every copy is a folder of the machine's own: it offers nothing to delete. */
export const ownFoldersOnly = (group: DuplicateFileGroup): boolean =>
  group.kind === 'directory' && group.entries.length > 0 && group.entries.every(isOwnFolder)

/**
 * The group's copies in keeper order: the first one is the copy that stays. A copy that stays
 * whatever the rule (a reference copy, a folder of the machine's own) comes first.
 */
export function keeperOrder(group: DuplicateFileGroup, rule: DuplicateKeeperRule): readonly DuplicateFileEntry[] {
  const orders = ordersOf(group)
  return (orders.ordered[rule] ??= [...toRaw(group).entries].sort(
    (a, b) => Number(alwaysStays(b)) - Number(alwaysStays(a)) || KEEPER_ORDER[rule](a, b),
  ))
}

/** Every copy of the group but the keeper (and any copy that always stays). */
export function nonKeeperPaths(group: DuplicateFileGroup, rule: DuplicateKeeperRule): readonly string[] {
  const orders = ordersOf(group)
  return (orders.nonKeepers[rule] ??= keeperOrder(group, rule)
    .slice(1)
    .filter((entry) => !alwaysStays(entry))
    .map((entry) => entry.path))
}

/**
 * The member folders of the folder groups by comparison key, each with whether its group keeps it:
 * a folder group keeps its first member in keeper order that is not selected, so the kept member
 * follows the keeper rule and the user's own choice.
 */
export function folderMembersKept(
  groups: readonly DuplicateFileGroup[],
  rule: DuplicateKeeperRule,
  selected: ReadonlySet<string>,
): Map<string, boolean> {
  const members = new Map<string, boolean>()
  for (const group of groups) {
    if (group.kind !== 'directory') continue
    const kept = keeperOrder(group, rule).find((entry) => !selected.has(entry.path))
    for (const entry of toRaw(group).entries) members.set(comparisonKey(entry.path), entry === kept || isOwnFolder(entry))
  }
  return members
}

/**
 * Whether a reference copy stays: it lies inside a member folder, and stays only when its folder
 * group keeps that member. A copy whose folder group is not loaded keeps the back end's mark.
 */
export function referenceKept(entry: DuplicateFileEntry, members: ReadonlyMap<string, boolean>): boolean {
  const key = comparisonKey(entry.path)
  // Member folders are never drive roots, so their keys end without a separator.
  for (let end = key.lastIndexOf('\\'); end > 0; end = key.lastIndexOf('\\', end - 1)) {
    const kept = members.get(key.slice(0, end))
    if (kept !== undefined) return kept
  }
  return true
}

/**
 * What the summary counts beside the groups: the copies listed (one per row, a folder being one
 * copy) once every group is loaded; before that, the files the result's groups hold, which the
 * back end counts for all of them.
 */
export function summaryCount(
  result: DuplicateFileScanResult,
  shown: readonly DuplicateFileGroup[] = result.groups,
): { unit: 'copies' | 'files'; count: number } {
  if (result.groups.length < result.totalGroupCount) return { unit: 'files', count: result.duplicateFileCount }
  // The copy rows as listed: of the reference copies a file group holds, only the one inside the
  // folder its folder group keeps is shown.
  return { unit: 'copies', count: shown.reduce((sum, group) => sum + group.entries.length, 0) }
}

/** A directory group is "other"; a file group takes the category of its first copy's name. */
export function groupCategory(group: DuplicateFileGroup): FileCategory {
  return group.kind === 'directory' ? 'other' : fileCategory(group.entries[0]?.name ?? '')
}

/**
 * Labels by group hash. A group is named after the copy that stays (the first in keeper order), so
 * its title is the file the user keeps; file groups that share that name add the parent folder's
 * name, then its full path, then the first 8 characters of the hash.
 */
export function groupLabels(groups: readonly DuplicateFileGroup[], rule: DuplicateKeeperRule): Map<string, string> {
  const labels = new Map<string, string>()
  const fileGroups = groups.filter((group) => group.kind === 'file')
  const keeperOf = (group: DuplicateFileGroup) => keeperOrder(group, rule)[0]
  for (const group of groups) labels.set(group.hash, keeperOf(group)?.name ?? '')

  const colliding = (candidates: readonly DuplicateFileGroup[]) => {
    const counts = new Map<string, number>()
    for (const group of candidates) counts.set(labels.get(group.hash)!, (counts.get(labels.get(group.hash)!) ?? 0) + 1)
    return candidates.filter((group) => counts.get(labels.get(group.hash)!)! > 1)
  }

  let shared = colliding(fileGroups)
  for (const group of shared) {
    const first = keeperOf(group)
    const parent = fileName(first.parentPath)
    if (parent !== first.name) labels.set(group.hash, `${first.name} · ${parent}`)
  }
  shared = colliding(shared)
  for (const group of shared) {
    const first = keeperOf(group)
    labels.set(group.hash, `${first.name} · ${first.parentPath}`)
  }
  for (const group of colliding(shared)) {
    labels.set(group.hash, `${labels.get(group.hash)} · ${group.hash.slice(0, 8)}`)
  }
  return labels
}

/**
 * Whether `path` of `group` may be selected: never a copy that always stays, nor the last
 * unselected copy of a group.
 */
export function canSelectEntry(group: DuplicateFileGroup, selected: ReadonlySet<string>, path: string): boolean {
  const entry = group.entries.find((candidate) => candidate.path === path)
  if (!entry || alwaysStays(entry)) return false
  if (selected.has(path)) return true
  return group.entries.some((other) => other.path !== path && !selected.has(other.path))
}

/**
 * Whether a group offers nothing to choose now: every copy but the one that stays waits for a new
 * scan (it changed, or the copy that was to stay in its place did), or stays with its folder. Its
 * space cannot be freed before a new scan, and neither its group box nor "all but one" chooses
 * anything in it.
 */
export function nothingToChoose(group: DuplicateFileGroup, rule: DuplicateKeeperRule, waitsForScan: (path: string) => boolean): boolean {
  const nonKeepers = nonKeeperPaths(group, rule)
  return nonKeepers.length > 0 && nonKeepers.every(waitsForScan)
}

export type GroupSelectionState = 'none' | 'partial' | 'nonKeepers'

/** How much of the group is selected: nothing, exactly every copy but the keeper, or something else. */
export function groupSelectionState(
  group: DuplicateFileGroup,
  rule: DuplicateKeeperRule,
  selected: ReadonlySet<string>,
): GroupSelectionState {
  let chosen = 0
  for (const entry of toRaw(group).entries) if (selected.has(entry.path)) chosen += 1
  if (chosen === 0) return 'none'
  const nonKeepers = nonKeeperPaths(group, rule)
  return chosen === nonKeepers.length && nonKeepers.every((path) => selected.has(path)) ? 'nonKeepers' : 'partial'
}

/**
 * The selection after toggling a group: its copies but the keeper are selected, unless exactly
 * those already are, in which case the group is cleared.
 */
export function toggleGroup(group: DuplicateFileGroup, rule: DuplicateKeeperRule, selected: ReadonlySet<string>): Set<string> {
  const next = new Set(selected)
  const clear = groupSelectionState(group, rule, selected) === 'nonKeepers'
  for (const entry of group.entries) next.delete(entry.path)
  if (!clear) for (const path of nonKeeperPaths(group, rule)) next.add(path)
  return next
}

/**
 * The selection reduced to copies still shown, with every group that would lose all its copies
 * cleared: whatever changed underneath, one copy of every group stays unselected.
 */
export function pruneSelection(groups: readonly DuplicateFileGroup[], selected: ReadonlySet<string>): Set<string> {
  const next = new Set<string>()
  for (const group of groups) {
    const chosen = group.entries.filter((entry) => selected.has(entry.path) && !alwaysStays(entry))
    if (chosen.length < group.entries.length) for (const entry of chosen) next.add(entry.path)
  }
  return next
}

/**
 * The deletion request for `paths`: each copy with the size and time shown. Null when a path is not
 * shown, is a copy that always stays or a group would lose every copy; such a request is never sent.
 */
export function deleteCandidates(
  groups: readonly DuplicateFileGroup[],
  paths: readonly string[],
): PermanentDeleteCandidate[] | null {
  const wanted = new Set(paths)
  if (wanted.size !== paths.length) return null
  const candidates: PermanentDeleteCandidate[] = []
  for (const group of groups) {
    const chosen = group.entries.filter((entry) => wanted.has(entry.path))
    if (chosen.length === 0) continue
    if (chosen.length === group.entries.length || chosen.some(alwaysStays)) return null
    for (const entry of chosen) {
      candidates.push({ path: entry.path, expectedBytes: entry.bytes, expectedModifiedAtMs: entry.modifiedAtMs })
    }
  }
  return candidates.length === wanted.size ? candidates : null
}

/**
 * Space one copy less of each: all copies' allocated bytes minus the smallest of them. With a copy
 * that always stays (a reference copy, a folder of the machine's own) every other copy can go.
 */
export function reclaimableOf(entries: readonly DuplicateFileEntry[]): number {
  if (entries.length === 0) return 0
  const counted = entries.filter((entry) => !alwaysStays(entry))
  const total = counted.reduce((sum, entry) => sum + entry.allocatedBytes, 0)
  if (counted.length < entries.length) return total
  return Math.max(0, total - Math.min(...entries.map((entry) => entry.allocatedBytes)))
}

/** The copy a folder group keeps: the first in keeper order that is not selected. */
export function keptFolder(group: DuplicateFileGroup, rule: DuplicateKeeperRule, selected: ReadonlySet<string>): string | null {
  return keeperOrder(group, rule).find((entry) => !selected.has(entry.path))?.path ?? null
}

/** Groups shown with one reference copy, by the group and the path of that copy. */
const shownWithReference = new WeakMap<DuplicateFileGroup, Map<string, DuplicateFileGroup>>()

function withOneReference(group: DuplicateFileGroup, reference: DuplicateFileEntry): DuplicateFileGroup {
  const raw = toRaw(group)
  let byPath = shownWithReference.get(raw)
  if (!byPath) shownWithReference.set(raw, (byPath = new Map()))
  let shown = byPath.get(reference.path)
  if (!shown) {
    const entries = raw.entries.filter((entry) => !isReference(entry) || entry.path === reference.path)
    shown = { ...raw, entries }
    byPath.set(reference.path, shown)
  }
  return shown
}

/**
 * The groups as shown: a file group listing reference copies in several folders of folder groups
 * shows the one inside a folder its folder group keeps (by the rule and the selection), so the copy
 * shown as staying is never one whose folder is deleted (the first such copy when that folder's
 * group is not loaded). The same group object comes back for the same shown copy.
 */
export function withKeptReferences(
  groups: readonly DuplicateFileGroup[],
  rule: DuplicateKeeperRule,
  selected: ReadonlySet<string>,
): DuplicateFileGroup[] {
  let folderGroups: Map<string, DuplicateFileGroup> | null = null
  const folderGroupOf = (folder: string) => {
    if (!folderGroups) {
      folderGroups = new Map()
      for (const group of groups) {
        if (group.kind === 'directory') for (const entry of group.entries) folderGroups.set(comparisonKey(entry.path), group)
      }
    }
    return folderGroups.get(comparisonKey(folder))
  }
  let changed = false
  const shown = groups.map((group) => {
    if (group.kind !== 'file') return group
    const references = toRaw(group).entries.filter(isReference)
    if (references.length < 2) return group
    const kept = references.find((entry) => {
      const folders = entry.referenceFolder ? folderGroupOf(entry.referenceFolder) : undefined
      const folder = folders ? keptFolder(folders, rule, selected) : null
      return folder !== null && comparisonKey(folder) === comparisonKey(entry.referenceFolder!)
    })
    changed = true
    return withOneReference(group, kept ?? references[0])
  })
  // Without such groups the list itself is handed back, so what is drawn from it stays as it was.
  return changed ? shown : (groups as DuplicateFileGroup[])
}

/** Files and allocated bytes a group counts in the totals (a reference copy counts in its folder's group). */
function groupTotals(group: DuplicateFileGroup) {
  const counted = group.entries.filter((entry) => !isReference(entry))
  return {
    files: counted.length * group.fileCountPerEntry,
    bytes: counted.reduce((sum, entry) => sum + entry.allocatedBytes, 0),
    reclaimable: group.reclaimableBytes,
  }
}

/** The comparison keys of deleted paths, for asking which copies they took along. */
class RemovedPlaces {
  private readonly keys: Set<string>
  private readonly sorted: string[]

  constructor(paths: readonly string[]) {
    this.keys = new Set(paths.map(comparisonKey))
    this.sorted = [...this.keys].sort()
  }

  /** The place of `key` is a deleted path or lies below one. */
  covers(key: string): boolean {
    if (this.keys.has(key)) return true
    for (let end = key.indexOf('\\'); end >= 0; end = key.indexOf('\\', end + 1)) {
      for (const ancestor of [key.slice(0, end), key.slice(0, end + 1)]) {
        if (this.keys.has(ancestor) && isSameOrChildKey(key, ancestor)) return true
      }
    }
    return false
  }

  /** A deleted path lies at or below the place of `key`. */
  liesWithin(key: string): boolean {
    let low = 0
    let high = this.sorted.length
    while (low < high) {
      const middle = (low + high) >> 1
      if (this.sorted[middle] < key) low = middle + 1
      else high = middle
    }
    for (let index = low; index < this.sorted.length && this.sorted[index].startsWith(key); index += 1) {
      if (isSameOrChildKey(this.sorted[index], key)) return true
    }
    return false
  }

  /**
   * Whether the deletion took the copy along: the copy itself, a copy inside a deleted folder, or a
   * folder of a folder group that held a deleted item and so no longer holds the group's content.
   */
  tookAlong(group: DuplicateFileGroup, entry: DuplicateFileEntry): boolean {
    const key = comparisonKey(entry.path)
    return this.covers(key) || (group.kind === 'directory' && this.liesWithin(key))
  }
}

/**
 * The result with the removed copies taken out, along with the copies inside removed folders and
 * the folders that held a removed item: a group left with fewer than two copies disappears, the
 * others get their reclaimable bytes again, and the totals lose what the groups no longer count.
 */
export function adjustAfterDelete(result: DuplicateFileScanResult, deletion: PermanentDeleteResult): DuplicateFileScanResult {
  const removed = new Set(deletion.removedPaths)
  const places = new RemovedPlaces(deletion.removedPaths)
  let files = 0
  let bytes = 0
  let reclaimable = 0
  let vanished = 0
  const groups: DuplicateFileGroup[] = []
  for (const group of result.groups) {
    const entries = group.entries.filter((entry) => !removed.has(entry.path) && !places.tookAlong(group, entry))
    if (entries.length === group.entries.length) {
      groups.push(group)
      continue
    }
    const before = groupTotals(group)
    // A group of reference copies alone duplicates nothing outside its folders any more.
    const kept =
      entries.length >= 2 && !entries.every(isReference) ? { ...group, entries, reclaimableBytes: reclaimableOf(entries) } : null
    const after = kept ? groupTotals(kept) : { files: 0, bytes: 0, reclaimable: 0 }
    files += before.files - after.files
    bytes += before.bytes - after.bytes
    reclaimable += before.reclaimable - after.reclaimable
    if (kept) groups.push(kept)
    else vanished += 1
  }
  const totalGroupCount = Math.max(0, result.totalGroupCount - vanished)
  return {
    ...result,
    groups,
    duplicateFileCount: Math.max(0, result.duplicateFileCount - files),
    totalDuplicateBytes: Math.max(0, result.totalDuplicateBytes - bytes),
    reclaimableBytes: Math.max(0, result.reclaimableBytes - reclaimable),
    totalGroupCount,
    returnedGroupCount: groups.length,
    truncated: groups.length < totalGroupCount,
  }
}

/** `groups` followed by those of `more` whose hash is not shown yet. */
export function appendNewGroups(groups: readonly DuplicateFileGroup[], more: readonly DuplicateFileGroup[]): DuplicateFileGroup[] {
  const shown = new Set(groups.map((group) => group.hash))
  const next = [...groups]
  for (const group of more) {
    if (shown.has(group.hash)) continue
    shown.add(group.hash)
    next.push(group)
  }
  return next
}

/** Whether two root lists name the same folders in the same order. */
export function sameRoots(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((root, index) => comparisonKey(root) === comparisonKey(b[index]))
}
