// Installed applications: leftovers of uninstalled applications (scan, deletion, cancellation) and
// application icons.
import { invoke } from './ipc/client'
import { log } from './logging'
import { diagnosticText, isNotAvailable } from './errors'

export interface ApplicationLeftoverCandidate {
  candidateId: string
  applicationIdentifier: string
  applicationName: string
  bytes: number
  fileCount: number
  snapshotFingerprint: string
  defaultSelected: boolean
}

export interface ApplicationLeftoverScanResult {
  schemaVersion: number
  scannedAtMs: number
  supported: boolean
  inventoryComplete: boolean
  accessLimited: boolean
  candidates: ApplicationLeftoverCandidate[]
  totalBytes: number
  totalFileCount: number
  skippedCount: number
  elapsedMs: number
}

export interface ApplicationLeftoverPlanItem {
  candidateId: string
  expectedBytes: number
  expectedFileCount: number
  expectedSnapshotFingerprint: string
}

export interface ApplicationLeftoverAction {
  candidateId: string
  status: string
  releasedBytes: number
}

export interface ApplicationLeftoverExecutionResult {
  planId: string
  expectedBytes: number
  releasedBytes: number
  affectedItemCount: number
  failedItemCount: number
  dryRun: boolean
  actions: ApplicationLeftoverAction[]
  historySaved: boolean
}

export const scanApplicationLeftovers = () => invoke<ApplicationLeftoverScanResult>('scan_application_leftovers')

export const executeApplicationLeftovers = (
  reviewedItems: ApplicationLeftoverPlanItem[],
  dryRun: boolean,
  deepCleanupOperationId: string,
) =>
  invoke<ApplicationLeftoverExecutionResult>('execute_application_leftovers', {
    reviewedItems,
    dryRun,
    deepCleanupOperationId,
  })

export const cancelApplicationLeftovers = () => invoke<null>('cancel_application_leftovers')

export const APPLICATION_ICON_BATCH = 32

/** Icons by path for the whole run: a data URL, or null when none could be had (never asked again). */
const iconCache = new Map<string, string | null>()
/** The back end said icons are not available in this version: they are not asked for again this run. */
let iconsNotAvailable = false

/**
 * Resolves the icons of `paths` in batches of 32, one batch at a time; `onBatch` receives every icon
 * known so far after each batch.
 */
export async function applicationIcons(
  paths: readonly string[],
  onBatch?: (icons: ReadonlyMap<string, string | null>) => void,
): Promise<ReadonlyMap<string, string | null>> {
  const unique = [...new Set(paths)]
  const missing = unique.filter((path) => !iconCache.has(path))
  const known = () => new Map(unique.filter((path) => iconCache.has(path)).map((path) => [path, iconCache.get(path) ?? null]))
  for (let start = 0; start < missing.length && !iconsNotAvailable; start += APPLICATION_ICON_BATCH) {
    const batch = missing.slice(start, start + APPLICATION_ICON_BATCH)
    try {
      const answer = await invoke<{ path: string; dataUrl: string }[]>('get_application_icons', { paths: batch })
      const byPath = new Map((Array.isArray(answer) ? answer : []).map((icon) => [icon.path, icon.dataUrl]))
      for (const path of batch) iconCache.set(path, byPath.get(path) ?? null)
    } catch (error) {
      log.warn('application-icons', 'load-failed', { error: diagnosticText(error) })
      for (const path of batch) iconCache.set(path, null)
      if (isNotAvailable(error)) iconsNotAvailable = true
    }
    onBatch?.(known())
  }
  return known()
}

export function resetApplicationIconsForTests(): void {
  iconCache.clear()
  iconsNotAvailable = false
}
