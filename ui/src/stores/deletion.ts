// The deletion step the stores of the list pages share: the error shown before is cleared, the
// store is marked as deleting while the back end works, and a failure goes to the global error
// display. The caller asks the back end and applies its answer to what it shows (a failure while
// applying is reported like one of the deletion).
import { useAppStore } from './app'

/** True when the deletion was answered and applied. */
export async function runDeletion<Answer>(
  store: { deleting: boolean },
  send: () => Promise<Answer>,
  apply: (answer: Answer) => void,
): Promise<boolean> {
  const app = useAppStore()
  app.clearError()
  store.deleting = true
  try {
    apply(await send())
    return true
  } catch (error) {
    app.reportError(error)
    return false
  } finally {
    store.deleting = false
  }
}
