// What follows a permanent deletion of chosen files (large files, duplicate copies): the history
// is reloaded silently, failures are logged, and the result toast reports the outcome.
import { activeLocale, translate, translatePlural } from '@/i18n'
import type { PermanentDeleteResult } from '@/services/largeFiles'
import { log, type LogScope } from '@/services/logging'
import { formatBytes, formatInteger } from '@/shared/format'
import { useHistoryStore } from './history'
import { useToastStore } from './toasts'

/** `messages` is the key group with `title`, `removed` and `withFailures`. */
export function reportFileDeletion(scope: LogScope, toastId: string, messages: string, deletion: PermanentDeleteResult): void {
  void useHistoryStore().refresh({ silent: true })
  const failed = deletion.failed.length
  if (failed > 0) {
    log.warn(scope, 'delete_completed_with_failures', {
      removedCount: deletion.removedPaths.length,
      failedCount: failed,
      releasedBytes: deletion.releasedBytes,
    })
  }
  const removed = deletion.removedPaths.length
  const figures = { size: formatBytes(deletion.releasedBytes) }
  useToastStore().show({
    id: toastId,
    kind: failed > 0 ? 'warning' : 'success',
    title: translate(`${messages}.title`),
    description:
      failed > 0
        ? translatePlural(`${messages}.withFailures`, removed, {
            ...figures,
            failed: formatInteger(failed, activeLocale()),
          })
        : translatePlural(`${messages}.removed`, removed, figures),
  })
}
