// Self-update: check, download and install, restart, and the portable edition's manual download.
import { defineStore } from 'pinia'
import { UPDATE_SERVICE_ORIGIN } from '@/config'
import { ensureInstallId } from '@/preferences/installation'
import {
  appVersion,
  getAppDistribution,
  osVersion,
  restartApplication,
  systemTimeZone,
  type AppDistribution,
} from '@/services/application'
import { diagnosticText } from '@/services/errors'
import { log, type LogData } from '@/services/logging'
import { openExternalLink } from '@/services/opener'
import {
  checkForUpdate,
  downloadUpdate,
  installUpdate,
  UPDATE_SERVICE_NOT_CONFIGURED,
  type UpdateRequestHeaders,
} from '@/services/updater'

export type UpdateStatus =
  | 'idle'
  | 'checking'
  | 'upToDate'
  | 'available'
  | 'downloading'
  | 'downloaded'
  | 'installing'
  | 'restartRequired'
  | 'restarting'
  | 'error'

export type UpdateAction = 'automaticInstall' | 'manualDownload'
export type UpdateFailureStage = 'download' | 'install' | 'restart'

export interface AvailableUpdate {
  currentVersion: string | null
  version: string
  date: string | null
  notes: string
  action: UpdateAction
  manualDownloadUrl: string | null
}

export interface UpdateCheckOptions {
  manual: boolean
  locale: string
}

const BUSY_STATUSES: readonly UpdateStatus[] = ['checking', 'downloading', 'installing', 'restarting']
const UNDISMISSABLE_STATUSES: readonly UpdateStatus[] = ['checking', 'installing', 'restarting']

const DISTRIBUTION_UNAVAILABLE = 'The application distribution is unavailable.'
const DISTRIBUTION_INVALID = 'The application distribution is invalid.'
const PORTABLE_URL_MISSING = 'The portable update response is missing its download URL.'
const PORTABLE_URL_UNSUPPORTED = 'The portable update response contains an unsupported download URL.'

/** The portable edition's download address must be the update service's own download path. */
export function validatePortableDownloadUrl(value: unknown, version: string): string {
  if (typeof value !== 'string') throw new Error(PORTABLE_URL_MISSING)
  let url: URL
  try {
    url = new URL(value)
  } catch {
    throw new Error(PORTABLE_URL_UNSUPPORTED)
  }
  const query = [...url.searchParams]
  const expectedPath = `/api/updates/${encodeURIComponent(version)}/windows/x86_64/download`
  if (
    url.origin !== UPDATE_SERVICE_ORIGIN ||
    url.username !== '' ||
    url.password !== '' ||
    url.pathname !== expectedPath ||
    value.includes('#') ||
    query.length !== 1 ||
    query[0][0] !== 'distribution' ||
    query[0][1] !== 'portable'
  ) {
    throw new Error(PORTABLE_URL_UNSUPPORTED)
  }
  return url.href
}

function isDistribution(value: unknown): value is AppDistribution {
  return value === 'installed' || value === 'portable'
}

let pendingCheck: Promise<void> | null = null
/** The headers of the last check, sent again with its download. */
let checkHeaders: UpdateRequestHeaders = {}

function metadataUnavailable(source: 'installation_identity' | 'os_version' | 'timezone', error?: unknown): void {
  log.warn('app-update', 'update_metadata_unavailable', {
    source,
    ...(error === undefined ? {} : { error: diagnosticText(error) }),
  })
}

/** Locale, distribution and, when available, install id, OS version and time zone. */
async function updateRequestHeaders(locale: string, distribution: AppDistribution): Promise<UpdateRequestHeaders> {
  const headers: UpdateRequestHeaders = {
    'accept-language': locale,
    'x-quillfern-distribution': distribution,
    'x-quillfern-locale': locale,
  }
  // The installation identity is created on first need.
  try {
    headers['x-quillfern-install-id'] = await ensureInstallId()
  } catch (error) {
    metadataUnavailable('installation_identity', error)
  }
  try {
    // "10.0.22631", or "Unknown" when Windows reports no version: then there is nothing to send.
    const version = String(await osVersion()).trim()
    if (version && version !== 'Unknown') headers['x-quillfern-os-version'] = version
    else metadataUnavailable('os_version')
  } catch (error) {
    metadataUnavailable('os_version', error)
  }
  const timeZone = systemTimeZone().trim()
  if (timeZone) headers['x-quillfern-timezone'] = timeZone
  else metadataUnavailable('timezone')
  return headers
}

export const useAppUpdateStore = defineStore('app-update', {
  state: () => ({
    status: 'idle' as UpdateStatus,
    distribution: null as AppDistribution | null,
    currentVersion: null as string | null,
    update: null as AvailableUpdate | null,
    checkError: null as string | null,
    dialogOpen: false,
    updateNoticeUnread: false,
    downloadedBytes: 0,
    totalBytes: null as number | null,
    actionError: null as string | null,
    failureStage: null as UpdateFailureStage | null,
    /** A check the user asked for has been made: the background check has nothing to add to it. */
    manualCheckMade: false,
  }),
  getters: {
    busy: (state) => BUSY_STATUSES.includes(state.status),
    downloadPercent: (state) =>
      state.totalBytes && state.totalBytes > 0
        ? Math.min(100, Math.round((state.downloadedBytes / state.totalBytes) * 100))
        : null,
    /** The last check failed because this build has no update service address. */
    checkNotConfigured: (state) => state.checkError === UPDATE_SERVICE_NOT_CONFIGURED,
  },
  actions: {
    /** Reads the running version and the distribution for display; failures are only logged. */
    async initialize(): Promise<void> {
      await Promise.all([
        this.readVersion().catch(() => undefined),
        this.readDistribution().catch(() => undefined),
      ])
    },

    async readVersion(): Promise<string> {
      try {
        this.currentVersion = await appVersion()
        return this.currentVersion
      } catch (error) {
        log.warn('app-update', 'update_version_read_failed', { error: diagnosticText(error) })
        throw error
      }
    },

    async readDistribution(): Promise<AppDistribution> {
      let value: unknown
      try {
        value = await getAppDistribution()
      } catch (error) {
        log.warn('app-update', 'update_distribution_read_failed', { error: diagnosticText(error) })
        throw new Error(DISTRIBUTION_UNAVAILABLE)
      }
      if (!isDistribution(value)) {
        log.warn('app-update', 'update_distribution_read_failed', { value })
        throw new Error(DISTRIBUTION_INVALID)
      }
      this.distribution = value
      return value
    },

    /**
     * Silent (timer) or manual (about dialog) check; single-flight. A silent check after a manual
     * one is left out: it would only replace the answer the user is reading (an error among them).
     */
    check(options: UpdateCheckOptions): Promise<void> {
      if (options.manual && (this.status === 'downloaded' || this.status === 'restartRequired')) {
        this.openDialog()
        return Promise.resolve()
      }
      if (pendingCheck) return pendingCheck
      if (this.busy) return Promise.resolve()
      if (!options.manual && this.manualCheckMade) {
        log.info('app-update', 'update_check_skipped', { reason: 'manual_check_made' })
        return Promise.resolve()
      }
      if (options.manual) this.manualCheckMade = true
      pendingCheck = this.runCheck(options).finally(() => {
        pendingCheck = null
      })
      return pendingCheck
    },

    async runCheck({ manual, locale }: UpdateCheckOptions): Promise<void> {
      this.status = 'checking'
      this.checkError = null
      this.actionError = null
      this.failureStage = null
      log.info('app-update', 'update_check_started', { manual, locale })
      try {
        const currentVersion = await this.readVersion()
        const distribution = await this.readDistribution()
        checkHeaders = await updateRequestHeaders(locale, distribution)
        const answer = await checkForUpdate(locale, checkHeaders)
        if (!answer) {
          this.update = null
          this.status = 'upToDate'
          if (manual) this.dialogOpen = true
          this.updateNoticeUnread = false
          log.info('app-update', 'update_not_available', { currentVersion })
          return
        }
        if (typeof answer.version !== 'string' || answer.version.length === 0) {
          throw new Error('The update response has no version.')
        }
        const action: UpdateAction = distribution === 'portable' ? 'manualDownload' : 'automaticInstall'
        const manualDownloadUrl =
          action === 'manualDownload' ? validatePortableDownloadUrl(answer.url, answer.version) : null
        this.update = {
          currentVersion,
          version: answer.version,
          date: typeof answer.date === 'string' ? answer.date : null,
          notes: typeof answer.notes === 'string' ? answer.notes.trim() : '',
          action,
          manualDownloadUrl,
        }
        this.status = 'available'
        if (manual) this.dialogOpen = true
        else if (!this.dialogOpen) this.updateNoticeUnread = true
        log.info('app-update', 'update_available', {
          currentVersion,
          version: answer.version,
          action,
          manual,
        })
      } catch (error) {
        const text = diagnosticText(error)
        log.warn('app-update', 'update_check_failed', { manual, error: text })
        if (manual) {
          // The dialog opens and says the failure: it is said there once, not in a toast as well.
          this.status = 'error'
          this.checkError = text
          this.dialogOpen = true
        } else {
          this.status = 'idle'
        }
      }
    },

    /** Installed edition: download the update found by the last check; installing is a step of its own. */
    async download(): Promise<void> {
      if (this.status !== 'available' || this.update?.action !== 'automaticInstall') return
      this.status = 'downloading'
      this.downloadedBytes = 0
      this.totalBytes = null
      this.actionError = null
      this.failureStage = null
      const version = this.update.version
      log.info('app-update', 'update_download_started', { version })
      try {
        await downloadUpdate((progress) => {
          if (this.status !== 'downloading') return
          this.downloadedBytes = Math.max(0, Number(progress.downloaded) || 0)
          this.totalBytes = progress.total && progress.total > 0 ? progress.total : null
        }, checkHeaders)
      } catch (error) {
        this.actionFailed('available', 'download', error, 'update_download_failed', { version }, false)
        return
      }
      this.status = 'downloaded'
      if (!this.dialogOpen) this.updateNoticeUnread = true
      log.info('app-update', 'update_download_completed', { version })
    },

    /** Hands the downloaded update to the installer, then restarts at once. */
    async install(): Promise<void> {
      if (this.status !== 'downloaded') return
      const version = this.update?.version ?? null
      this.status = 'installing'
      this.actionError = null
      this.failureStage = null
      log.info('app-update', 'update_install_started', { version })
      try {
        await installUpdate()
      } catch (error) {
        this.actionFailed('downloaded', 'install', error, 'update_install_failed', { version })
        return
      }
      log.info('app-update', 'update_install_completed', { version })
      this.status = 'restartRequired'
      await this.restart()
    },

    async restart(): Promise<void> {
      if (this.status !== 'restartRequired') return
      this.status = 'restarting'
      this.actionError = null
      this.failureStage = null
      try {
        await restartApplication()
      } catch (error) {
        this.actionFailed('restartRequired', 'restart', error, 'update_restart_failed')
      }
    },

    /** Portable edition: open the update's download page with the system handler. */
    async openManualDownload(): Promise<void> {
      const url = this.update?.manualDownloadUrl
      if (this.status !== 'available' || this.update?.action !== 'manualDownload' || !url) return
      this.actionError = null
      this.failureStage = null
      try {
        await openExternalLink(url)
        log.info('app-update', 'update_manual_download_opened', { version: this.update.version })
      } catch (error) {
        this.actionFailed(this.status, 'download', error, 'update_manual_download_failed')
      }
    },

    /** A failed step returns to `back`, keeps its stage and error, is logged and (by default) opens the dialog. */
    actionFailed(
      back: UpdateStatus,
      stage: UpdateFailureStage,
      error: unknown,
      event: string,
      data: LogData = {},
      openDialog = true,
    ): void {
      this.status = back
      this.actionError = diagnosticText(error)
      this.failureStage = stage
      if (openDialog) this.dialogOpen = true
      log.error('app-update', event, { ...data, error: this.actionError })
    },

    openDialog(): void {
      this.dialogOpen = true
      this.updateNoticeUnread = false
    },

    /** Refused while checking, installing or restarting; dismissing clears action errors. */
    closeDialog(): boolean {
      if (UNDISMISSABLE_STATUSES.includes(this.status)) return false
      this.dialogOpen = false
      this.actionError = null
      this.failureStage = null
      return true
    },
  },
})

/** For tests: forget a pending check. */
export function resetAppUpdateStateForTests(): void {
  pendingCheck = null
  checkHeaders = {}
}
