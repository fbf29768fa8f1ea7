// Why a file was not deleted, as the screens and the history say it: the back end gives each
// failure a reason code and keeps its own message as the detail; the words come from the user's
// language. Records written before reasons were kept carry no code: their message is shown.
import { FALLBACK_LOCALE } from '@/i18n/locales'
import { i18n, translate } from '@/i18n'

export interface FileFailure {
  path: string
  /** The back end's own text: the detail behind the reason. */
  message: string
  /** "itemChanged", "protectedItem", "noCopyRemains", "keptCopyChanged", "deleteFailed", ...; absent in records written before reasons were kept. */
  reason?: string | null
}

/**
 * The reason of a failure in the user's language; a code this version does not know reads as a
 * plain failure. A folder copy refused as changed says that a file inside it changed.
 */
export function fileFailureText(failure: Pick<FileFailure, 'message' | 'reason'>, folder = false): string {
  if (!failure.reason) return failure.message
  const key = folder && failure.reason === 'itemChanged' ? 'fileFailureReasons.folderChanged' : `fileFailureReasons.${failure.reason}`
  return translate(i18n.global.te(key, FALLBACK_LOCALE) ? key : 'fileFailureReasons.deleteFailed')
}
