// Recognition of the back end's CommandError and the diagnostic text of any rejection.

export const COMMAND_ERROR_CODES = [
  'invalidInput',
  'operationBusy',
  'operationCancelled',
  'operationFailed',
  'permissionDenied',
  'persistenceFailed',
  'taskJoinFailed',
] as const
export type CommandErrorCode = (typeof COMMAND_ERROR_CODES)[number]

export const COMMAND_ERROR_REASONS = [
  'folderUnavailable',
  'folderSelectionLimitExceeded',
  'resourceBusy',
  'accessDeniedOrBusy',
  'itemChanged',
  'scanResourcesReleasing',
  'uninstallerRunning',
  'diskFull',
  'referenceCopy',
  'notConfigured',
  'invalidPath',
  'pathContainsLink',
  'folderNotFound',
  'notAFolder',
  'folderUnreachable',
  'protectedItem',
  'nothingToUninstall',
  'tooManyApplications',
  'invalidAttachment',
  'tooManyAttachments',
  'attachmentTooLarge',
  'relativePath',
  'folderAccessDenied',
  'scanExpired',
  'notInScan',
  'planUnavailable',
  'executionUnknown',
  'invalidFeedback',
  'itemNotFound',
  'historyBusy',
  'emptySelection',
  'repeatedSelection',
  'invalidAuthorizationPrompt',
  'cannotCancelNow',
  'sameTaskRunning',
  'taskUnavailable',
  'elevationUnavailable',
  'checkAgainFirst',
  'unselectedRule',
  'tooManySources',
  'tooManyCustomRules',
  'customRuleSchemaUnsupported',
  'customRuleIdentifierInvalid',
  'customRuleIdentifierRepeated',
  'customRuleNameInvalid',
  'customRuleFolderCountInvalid',
  'customRulePatternCountInvalid',
  'customRulePatternInvalid',
  'customRuleSizeRangeInvalid',
  'customRuleAgeInvalid',
] as const
export type CommandErrorReason = (typeof COMMAND_ERROR_REASONS)[number]

export interface CommandError {
  code: CommandErrorCode
  details: Record<string, string>
  retryable: boolean
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export function isCommandError(value: unknown): value is CommandError {
  if (!isPlainObject(value)) return false
  if (!(COMMAND_ERROR_CODES as readonly unknown[]).includes(value.code)) return false
  if (typeof value.retryable !== 'boolean') return false
  if (!isPlainObject(value.details)) return false
  return Object.values(value.details).every((detail) => typeof detail === 'string')
}

/** The known reason of a CommandError, or null for anything else. */
export function commandErrorReason(value: unknown): CommandErrorReason | null {
  if (!isCommandError(value)) return null
  const reason = value.details.reason
  return (COMMAND_ERROR_REASONS as readonly string[]).includes(reason)
    ? (reason as CommandErrorReason)
    : null
}

/** The online service a command needs is not set up for this copy: sending again cannot help. */
export function isNotConfigured(value: unknown): boolean {
  return commandErrorReason(value) === 'notConfigured'
}

/** The translation key of the message that explains `value`: its reason's message, else its code's. */
export function errorMessageKey(value: unknown): string {
  const reason = commandErrorReason(value)
  if (reason) return `errorReasons.${reason}.message`
  return `errors.${isCommandError(value) ? value.code : 'operationFailed'}`
}

export function isCommandErrorCode(value: unknown, code: CommandErrorCode): boolean {
  return isCommandError(value) && value.code === code
}

/** A value of the same shape, raised by the UI itself (folder checks). */
export function makeCommandError(
  code: CommandErrorCode,
  operation: string,
  retryable: boolean,
  reason?: CommandErrorReason,
): CommandError {
  const details: Record<string, string> = { operation }
  if (reason) details.reason = reason
  return { code, details, retryable }
}

/** Text for logs: the CommandError as JSON, an exception's message, or the value as text. */
export function diagnosticText(value: unknown): string {
  if (isCommandError(value)) return JSON.stringify(value)
  if (value instanceof Error) return value.message
  if (typeof value === 'string') return value
  try {
    const json = JSON.stringify(value)
    if (json !== undefined && typeof value === 'object') return json
  } catch {
    // fall through to the plain conversion
  }
  return String(value)
}
