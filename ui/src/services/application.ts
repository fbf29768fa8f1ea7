// The application itself: version, distribution and relaunch; the system it runs on.
import { invoke, shell } from './ipc/client'

export type AppDistribution = 'installed' | 'portable'

export const appVersion = () => shell<string>('app.version')
export const restartApplication = () => shell<null>('app.restart')
export const getAppDistribution = () => invoke<unknown>('get_app_distribution')
/** The OS version text; refused while the shell cannot tell it. */
export const osVersion = () => shell<string>('os.version')
/** Whether this copy has a feedback service to send to. */
export const feedbackAvailable = () => shell<boolean>('app.feedback_available')

/** The system time zone name ("Europe/Berlin"), or '' when the browser does not tell it. */
export function systemTimeZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone ?? ''
  } catch {
    return ''
  }
}
