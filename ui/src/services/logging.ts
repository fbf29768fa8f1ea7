// The front-end log: every record goes to the console and, through the shell's log facility, to the
// application's log file as "[scope] event" (structured data stays on the console).
import { shell } from './ipc/client'

export type LogLevel = 'info' | 'warn' | 'error'

export type LogScope =
  | 'application-shell'
  | 'app-update'
  | 'application-uninstall'
  | 'analysis'
  | 'cleanup'
  | 'duplicate-files'
  | 'feedback'
  | 'history'
  | 'large-files'
  | 'macos-permissions'
  | 'settings'
  | 'startup'
  | 'storage-scope'
  | 'system-maintenance'
  | 'application-window'
  | 'application-icons'
  | 'file-icons'

export type LogData = Record<string, unknown>

function consoleWrite(level: LogLevel, message: string, data?: LogData): void {
  const write = level === 'error' ? console.error : level === 'warn' ? console.warn : console.info
  if (data && Object.keys(data).length > 0) write(message, data)
  else write(message)
}

export function writeLog(level: LogLevel, scope: LogScope, event: string, data?: LogData): void {
  const message = `[${scope}] ${event}`
  consoleWrite(level, message, data)
  shell('log.write', { level, message }).catch((error: unknown) => {
    console.warn('[frontend-logging] native_log_failed', error)
  })
}

export const log = {
  info: (scope: LogScope, event: string, data?: LogData) => writeLog('info', scope, event, data),
  warn: (scope: LogScope, event: string, data?: LogData) => writeLog('warn', scope, event, data),
  error: (scope: LogScope, event: string, data?: LogData) => writeLog('error', scope, event, data),
}
