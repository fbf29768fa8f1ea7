// The deletion a page asks the user to confirm: what would be deleted (null while nothing is asked),
// and the step that runs it once confirmed. The confirmation closes when the deletion has ended.
import { shallowRef, type ShallowRef } from 'vue'

export interface PendingDelete<T> {
  target: ShallowRef<T | null>
  ask(target: T): void
  dismiss(): void
  confirm(): Promise<void>
}

export function usePendingDelete<T>(run: (target: T) => Promise<unknown>): PendingDelete<T> {
  const target = shallowRef<T | null>(null)
  return {
    target,
    ask(next: T): void {
      target.value = next
    },
    dismiss(): void {
      target.value = null
    },
    async confirm(): Promise<void> {
      const current = target.value
      if (current === null) return
      await run(current)
      target.value = null
    },
  }
}
