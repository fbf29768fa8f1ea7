// The shell's updater: check for an update, then download and install it with progress events.
import { shell } from './ipc/client'
import { withListener } from './ipc/events'

export interface UpdateCheckAnswer {
  version: string
  notes?: string | null
  date?: string | null
  /** Present for the portable edition: where the update is downloaded by hand. */
  url?: unknown
}

export interface UpdaterProgress {
  downloaded: number
  total: number | null
}

export const UPDATE_CHECK_TIMEOUT_MS = 15_000
export const UPDATE_DOWNLOAD_TIMEOUT_MS = 300_000

/** Request headers for the update service (names as the shell's updater accepts them). */
export type UpdateRequestHeaders = Record<string, string>

export function checkForUpdate(locale: string, headers: UpdateRequestHeaders = {}): Promise<UpdateCheckAnswer | null> {
  return shell<UpdateCheckAnswer | null>(
    'updater.check',
    { locale, headers },
    { timeoutMs: UPDATE_CHECK_TIMEOUT_MS },
  )
}

export function downloadAndInstallUpdate(
  onProgress: (progress: UpdaterProgress) => void,
  headers: UpdateRequestHeaders = {},
): Promise<void> {
  return withListener<null, UpdaterProgress>('updater-progress', onProgress, () =>
    shell<null>('updater.download_and_install', { headers }, { timeoutMs: UPDATE_DOWNLOAD_TIMEOUT_MS }),
  ).then(() => undefined)
}
