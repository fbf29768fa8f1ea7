// File icons for the file lists: the icon the system shows for a file or folder, as an image data
// URL, asked of `get_file_icons` in batches. Icons shared by a type ("ext:pdf", "kind:folder",
// "kind:file") are kept once per type, so a long list of one type costs one image; items with an
// icon of their own (programs, shortcuts, icon files, customised folders) are asked by path.
import { invoke } from './ipc/client'
import { diagnosticText } from './errors'
import { log } from './logging'

export type FileIconKind = 'file' | 'directory'
export type FileIconMode = 'automatic' | 'generic' | 'path'

export interface FileIconRequest {
  path: string
  kind: FileIconKind
  mode: FileIconMode
}

interface FileIconAssignment {
  path: string
  kind: FileIconKind
  mode: FileIconMode
  iconKey: string
}

interface FileIconAsset {
  iconKey: string
  dataUrl: string
}

export const FILE_ICON_BATCH = 96
export const PATH_CACHE_LIMIT = 2048
export const TYPE_CACHE_LIMIT = 512
export const SUCCESS_LIFETIME_MS = 300_000
export const FAILURE_LIFETIME_MS = 15_000

/** Extensions of files that carry an icon of their own: never shared by type. */
const OWN_ICON_EXTENSIONS = new Set(['app', 'appex', 'bundle', 'exe', 'ico', 'icns', 'lnk', 'plugin', 'prefpane', 'url'])

interface Entry {
  icon: string | null
  expiresAt: number
}

/** A cache of at most `limit` entries; reading moves an entry to the recent end, writing past the limit drops the oldest. */
class RecentCache {
  private readonly entries = new Map<string, Entry>()
  constructor(private readonly limit: number) {}

  get(key: string, now: number): Entry | undefined {
    const entry = this.entries.get(key)
    if (!entry) return undefined
    this.entries.delete(key)
    if (entry.expiresAt <= now) return undefined
    this.entries.set(key, entry)
    return entry
  }

  set(key: string, icon: string | null, now: number): void {
    this.entries.delete(key)
    this.entries.set(key, { icon, expiresAt: now + (icon ? SUCCESS_LIFETIME_MS : FAILURE_LIFETIME_MS) })
    while (this.entries.size > this.limit) {
      const oldest = this.entries.keys().next().value as string
      this.entries.delete(oldest)
    }
  }

  clear(): void {
    this.entries.clear()
  }
}

interface Pending {
  request: FileIconRequest
  key: string
  typeKey: string | null
  promise: Promise<string | null>
  resolve: (icon: string | null) => void
}

const pathCache = new RecentCache(PATH_CACHE_LIMIT)
const typeCache = new RecentCache(TYPE_CACHE_LIMIT)
const pendingByKey = new Map<string, Pending>()
const pendingByType = new Map<string, Pending>()
let queue: Pending[] = []
let flushScheduled = false

export function requestKey(request: FileIconRequest): string {
  return `${request.kind}\u0000${request.mode}\u0000${request.path}`
}

/** The icon key the request shares with others of its type, or null when its icon is its own. */
export function typeKey(request: FileIconRequest): string | null {
  if (request.kind === 'directory') return request.mode === 'generic' ? 'kind:folder' : null
  const name = request.path.split(/[\\/]/).pop() ?? ''
  const dot = name.lastIndexOf('.')
  if (dot <= 0) return 'kind:file'
  const extension = name.slice(dot + 1).toLowerCase()
  if (OWN_ICON_EXTENSIONS.has(extension)) return null
  return `ext:${extension}`
}

/** The request a list makes for an entry: folders as the mode says (automatic by default), files always automatic. */
export function fileIconRequest(path: string, kind: FileIconKind, directoryMode: 'automatic' | 'generic' = 'automatic'): FileIconRequest {
  return { path, kind, mode: kind === 'directory' ? directoryMode : 'automatic' }
}

/** The icon known now, without asking: a data URL, null for a known miss, undefined when unknown. */
export function cachedFileIcon(request: FileIconRequest, now = Date.now()): string | null | undefined {
  const key = requestKey(request)
  const cached = pathCache.get(key, now)
  if (cached) return cached.icon
  const shared = typeKey(request)
  if (shared) {
    const typed = typeCache.get(shared, now)
    if (typed) {
      pathCache.set(key, typed.icon, now)
      return typed.icon
    }
  }
  return undefined
}

/** The icon of a file or folder: a data URL, or null when the system gave none. */
export function fileIcon(request: FileIconRequest): Promise<string | null> {
  const known = cachedFileIcon(request)
  if (known !== undefined) return Promise.resolve(known)
  const key = requestKey(request)
  const joined = pendingByKey.get(key)
  if (joined) return joined.promise
  const shared = typeKey(request)
  const sameType = shared ? pendingByType.get(shared) : undefined
  if (sameType) {
    // Another request of this type brings the image: this one takes it from the type cache then.
    return sameType.promise.then(() => cachedFileIcon(request) ?? null)
  }
  let resolve!: (icon: string | null) => void
  const promise = new Promise<string | null>((done) => (resolve = done))
  const pending: Pending = { request, key, typeKey: shared, promise, resolve }
  pendingByKey.set(key, pending)
  if (shared) pendingByType.set(shared, pending)
  queue.push(pending)
  scheduleFlush()
  return promise
}

function scheduleFlush(): void {
  if (flushScheduled) return
  flushScheduled = true
  queueMicrotask(() => {
    flushScheduled = false
    void flush()
  })
}

function settle(batch: Pending[], iconOf: (pending: Pending) => string | null): void {
  const now = Date.now()
  for (const pending of batch) {
    const icon = iconOf(pending)
    pathCache.set(pending.key, icon, now)
    pendingByKey.delete(pending.key)
    if (pending.typeKey && pendingByType.get(pending.typeKey) === pending) pendingByType.delete(pending.typeKey)
    pending.resolve(icon)
  }
}

function validAnswer(answer: unknown): answer is { assignments: FileIconAssignment[]; assets: FileIconAsset[] } {
  if (!answer || typeof answer !== 'object') return false
  const { assignments, assets } = answer as { assignments?: unknown; assets?: unknown }
  return (
    Array.isArray(assignments) &&
    Array.isArray(assets) &&
    assignments.every((item) => item && typeof item.path === 'string' && typeof item.iconKey === 'string') &&
    assets.every((item) => item && typeof item.iconKey === 'string' && typeof item.dataUrl === 'string')
  )
}

async function flush(): Promise<void> {
  const batch = queue.slice(0, FILE_ICON_BATCH)
  queue = queue.slice(batch.length)
  if (queue.length > 0) scheduleFlush()
  if (batch.length === 0) return
  let answer: unknown
  try {
    answer = await invoke<unknown>('get_file_icons', { requests: batch.map((pending) => pending.request) })
  } catch (error) {
    log.warn('file-icons', 'load-failed', { error: diagnosticText(error) })
    settle(batch, () => null)
    return
  }
  if (!validAnswer(answer)) {
    log.warn('file-icons', 'invalid-response')
    settle(batch, () => null)
    return
  }
  const now = Date.now()
  const images = new Map(answer.assets.map((asset) => [asset.iconKey, asset.dataUrl]))
  for (const [iconKey, dataUrl] of images) {
    if (iconKey.startsWith('ext:') || iconKey.startsWith('kind:')) typeCache.set(iconKey, dataUrl, now)
  }
  const assigned = new Map(
    answer.assignments.map((assignment) => [requestKey(assignment), images.get(assignment.iconKey) ?? null]),
  )
  settle(batch, (pending) => assigned.get(pending.key) ?? null)
}

export function resetFileIconsForTests(): void {
  pathCache.clear()
  typeCache.clear()
  pendingByKey.clear()
  pendingByType.clear()
  queue = []
  flushScheduled = false
}
