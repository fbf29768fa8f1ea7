// Opening and revealing entries of a scan result; failures go to the global error display.
import { openScanEntry, revealInFileManager, type ScanEntryDomain } from '@/services/fileManager'
import { useAppStore } from './app'

export function useScanEntryActions(domain: ScanEntryDomain, scanId: () => number | undefined) {
  const app = useAppStore()

  async function run(work: () => Promise<unknown>): Promise<void> {
    try {
      await work()
    } catch (error) {
      app.reportError(error)
    }
  }

  return {
    open(path: string): Promise<void> {
      const id = scanId()
      return id === undefined ? Promise.resolve() : run(() => openScanEntry(domain, id, path))
    },
    reveal(path: string): Promise<void> {
      return run(() => revealInFileManager(path))
    },
  }
}
