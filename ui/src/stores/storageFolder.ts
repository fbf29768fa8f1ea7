// The folder a storage screen works on: its remembered selection, else the last result's root, else
// the system volume. Choosing remembers it; forgetting the current one falls back to the system volume.
import { ref } from 'vue'
import type { StorageScopeScreen } from '@/preferences/storageScope'
import { comparisonKey } from '@/shared/paths'
import { useAppStore } from './app'
import { useStorageScopeStore } from './storageScope'

export function useStorageFolder(screen: StorageScopeScreen, lastRoot: () => string | null | undefined) {
  const app = useAppStore()
  const scope = useStorageScopeStore()
  const systemVolume = () => app.disk?.mountPoint ?? app.disks[0]?.mountPoint ?? ''
  const folder = ref(scope.selectedPath(screen) ?? lastRoot() ?? systemVolume())

  async function choose(path: string): Promise<void> {
    folder.value = path
    await scope.selectFolder(screen, path)
  }

  async function forget(path: string): Promise<void> {
    await scope.removeRecentFolder(path)
    if (comparisonKey(path) === comparisonKey(folder.value)) folder.value = systemVolume()
  }

  return { folder, choose, forget }
}
