// The application itself: version, distribution and relaunch.
import { invoke, shell } from './ipc/client'

export type AppDistribution = 'installed' | 'portable'

export const appVersion = () => shell<string>('app.version')
export const restartApplication = () => shell<null>('app.restart')
export const getAppDistribution = () => invoke<unknown>('get_app_distribution')
