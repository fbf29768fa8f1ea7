// Handing paths to the system: opening scan entries, revealing paths, the log folder, the folder dialog.
import { invoke, shell } from './ipc/client'

export type ScanEntryDomain = 'analysis' | 'large-files' | 'duplicate-files'

const OPEN_COMMANDS: Record<ScanEntryDomain, string> = {
  analysis: 'open_analysis_entry',
  'large-files': 'open_large_file_entry',
  'duplicate-files': 'open_duplicate_file_entry',
}

export const openScanEntry = (domain: ScanEntryDomain, scanId: number, selectedPath: string) =>
  invoke<null>(OPEN_COMMANDS[domain], { scanId, selectedPath })

export const revealInFileManager = (path: string) => invoke<null>('reveal_in_file_manager', { path })

export const openApplicationLogDirectory = () => invoke<null>('open_application_log_directory')

/** The native folder dialog; null when the user closed it. */
export const chooseFolder = (title: string, defaultPath?: string) =>
  shell<string | null>('dialog.open_folder', { title, defaultPath: defaultPath ?? '' })
