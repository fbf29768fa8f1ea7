// What follows a permanent deletion of chosen files (large files, duplicate copies): the history
// is reloaded silently, failures are logged, and the result toast reports the outcome with the
// reason of each failure in the user's language (the first few; the history keeps them all).
import { activeLocale, freedSizeText, translate, translatePlural } from '@/i18n'
import type { PermanentDeleteResult } from '@/services/largeFiles'
import { fileFailureText } from '@/shared/fileFailures'
import { log, type LogScope } from '@/services/logging'
import { formatInteger } from '@/shared/format'
import { displayPath, fileName } from '@/shared/paths'
import { useHistoryStore } from './history'
import { reportMissingHistory } from './historyRecord'
import { useToastStore } from './toasts'

/** Failures named in the toast; the others are counted. */
export const TOAST_FAILURE_LIMIT = 3

/** "name: reason" for the first failures, and how many more there are; `folders`: the paths that are folder copies. */
export function failureLines(failed: PermanentDeleteResult['failed'], folders: ReadonlySet<string> = new Set()): string[] {
  const lines = failed.slice(0, TOAST_FAILURE_LIMIT).map((failure) =>
    translate('common.failedItem', {
      name: fileName(failure.path) || displayPath(failure.path),
      reason: fileFailureText(failure, folders.has(failure.path)),
    }),
  )
  const more = failed.length - lines.length
  if (more > 0) lines.push(translate('common.moreFailures', { count: formatInteger(more, activeLocale()) }))
  return lines
}

/** The names refused because they changed after the scan: only a new scan can delete them. */
export function changedPaths(failed: PermanentDeleteResult['failed']): string[] {
  return failed.filter((failure) => failure.reason === 'itemChanged').map((failure) => failure.path)
}

/**
 * The names kept because the copy that was to stay in their place changed after the scan: they
 * are as scanned, but only a new scan can delete them.
 */
export function keptCopyChangedPaths(failed: PermanentDeleteResult['failed']): string[] {
  return failed.filter((failure) => failure.reason === 'keptCopyChanged').map((failure) => failure.path)
}

/** Reasons only a new scan mends: the result says them in one sentence each, not per item. */
const NEW_SCAN_REASONS: ReadonlySet<string> = new Set(['itemChanged', 'keptCopyChanged'])

const countOf = (failed: PermanentDeleteResult['failed'], reason: string) => failed.filter((failure) => failure.reason === reason).length

/** The key of the result's title: what happened, not what was asked. */
export function deletionTitleKey(messages: string, deletion: PermanentDeleteResult): string {
  if (deletion.failed.length === 0) return `${messages}.title`
  return deletion.removedPaths.length === 0 ? `${messages}.nothing` : `${messages}.partial`
}

/**
 * `messages` is the key group with `title`, `nothing`, `partial`, `removed`, `withFailures`,
 * `changed` (the names that need a new scan) and, where copies are kept, `keptChanged` (the names
 * whose kept copy changed: they too need a new scan) and `folderChanged` (folder copies with a
 * file changed inside).
 */
export function reportFileDeletion(
  scope: LogScope,
  toastId: string,
  messages: string,
  deletion: PermanentDeleteResult,
  folders: ReadonlySet<string> = new Set(),
): void {
  void useHistoryStore().refresh({ silent: true })
  reportMissingHistory(scope, deletion, deletion.removedPaths.length > 0 || deletion.releasedBytes > 0)
  const failed = deletion.failed.length
  if (failed > 0) {
    log.warn(scope, 'delete_completed_with_failures', {
      removedCount: deletion.removedPaths.length,
      failedCount: failed,
      releasedBytes: deletion.releasedBytes,
    })
  }
  const removed = deletion.removedPaths.length
  // A folder copy refused as changed had a file inside it changed: said apart from changed files.
  const changedFolders = deletion.failed.filter((failure) => failure.reason === 'itemChanged' && folders.has(failure.path)).length
  const changed = countOf(deletion.failed, 'itemChanged') - changedFolders
  const keptChanged = countOf(deletion.failed, 'keptCopyChanged')
  useToastStore().show({
    id: toastId,
    kind: failed > 0 ? 'warning' : 'success',
    title: () => translate(deletionTitleKey(messages, deletion)),
    description: () => {
      // On a compressing file system what a file frees is known only roughly.
      const figures = { size: freedSizeText(deletion.releasedBytes, deletion.releasedBytesIsEstimate === true) }
      return failed > 0
        ? [
            translatePlural(`${messages}.withFailures`, removed, {
              ...figures,
              failed: formatInteger(failed, activeLocale()),
            }),
            // Items that changed after the scan, and copies kept for a changed kept copy, are told
            // by their own sentences below, once each, in the screen's words.
            ...failureLines(
              deletion.failed.filter((failure) => !NEW_SCAN_REASONS.has(failure.reason ?? '')),
              folders,
            ),
            ...(changed > 0 ? [translatePlural(`${messages}.changed`, changed)] : []),
            ...(changedFolders > 0 ? [translatePlural(`${messages}.folderChanged`, changedFolders)] : []),
            ...(keptChanged > 0 ? [translatePlural(`${messages}.keptChanged`, keptChanged)] : []),
          ].join('\n')
        : translatePlural(`${messages}.removed`, removed, figures)
    },
  })
}
