// The one line that tells the user where the update flow stands (about dialog, settings page).
import type { UpdateStatus } from '@/stores/appUpdate'

export interface UpdateStatusView {
  status: UpdateStatus
  currentVersion: string | null
  downloadPercent: number | null
  update: { version: string } | null
}

type Translate = (key: string, values?: Record<string, unknown>) => string

// `reportError`: whether a failed check is named (the about dialog) or the current version shown instead.
export function updateStatusText(state: UpdateStatusView, t: Translate, reportError = true): string {
  const version = state.currentVersion ?? ''
  switch (state.status) {
    case 'checking':
      return t('updates.status.checking')
    case 'upToDate':
      return t('updates.status.upToDate', { version })
    case 'available':
      return t('updates.status.available', { version: state.update?.version ?? '' })
    case 'downloading':
      return state.downloadPercent !== null
        ? t('updates.status.downloadingPercent', { percent: state.downloadPercent })
        : t('updates.status.downloading')
    case 'downloaded':
      return t('updates.status.downloaded')
    case 'installing':
      return t('updates.status.installing')
    case 'restartRequired':
      return t('updates.status.restartRequired')
    case 'restarting':
      return t('updates.status.restarting')
    case 'error':
      if (reportError) return t('updates.status.error')
      break
  }
  return version ? t('updates.status.current', { version }) : ''
}
