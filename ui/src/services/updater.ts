// The shell's updater: check for an update, download it with progress events, and later hand the
// verified installer to the system (the application then ends).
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

/** The shell's text for a check without an update service address: a configuration error. */
export const UPDATE_SERVICE_NOT_CONFIGURED = 'the update service address is not configured'

/**
 * An update, or null when there is none. Without an update service address the shell asks nobody
 * and answers `{configured: false}`: that check fails as not set up.
 */
export async function checkForUpdate(locale: string, headers: UpdateRequestHeaders = {}): Promise<UpdateCheckAnswer | null> {
  const answer = await shell<UpdateCheckAnswer | { configured: false } | null>(
    'updater.check',
    { locale, headers },
    { timeoutMs: UPDATE_CHECK_TIMEOUT_MS },
  )
  if (answer !== null && 'configured' in answer && answer.configured === false) throw new Error(UPDATE_SERVICE_NOT_CONFIGURED)
  return answer as UpdateCheckAnswer | null
}

export function downloadUpdate(
  onProgress: (progress: UpdaterProgress) => void,
  headers: UpdateRequestHeaders = {},
): Promise<void> {
  return withListener<null, UpdaterProgress>('updater-progress', onProgress, () =>
    shell<null>('updater.download', { headers }, { timeoutMs: UPDATE_DOWNLOAD_TIMEOUT_MS }),
  ).then(() => undefined)
}

/** Hands the downloaded, verified installer to the system; the application ends once it has. */
export function installUpdate(): Promise<void> {
  return shell<null>('updater.install').then(() => undefined)
}
