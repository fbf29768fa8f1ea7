// Registers a screen store's busy getter with the shell once per store instance.
import type { PageId } from '@/navigation/pages'
import { useAppStore } from './app'

const registered = new WeakSet<object>()

export function registerBusyOnce(store: object, page: PageId, busy: () => boolean): void {
  if (registered.has(store)) return
  registered.add(store)
  useAppStore().registerPageBusy(page, busy)
}
