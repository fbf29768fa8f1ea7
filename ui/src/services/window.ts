// The main window's facilities.
import { diagnosticText } from './errors'
import { shell } from './ipc/client'
import { log } from './logging'

export const showWindow = () => shell<null>('window.show')
export const minimizeWindow = () => shell<null>('window.minimize')
export const toggleMaximizeWindow = () =>
  shell<{ maximized: boolean }>('window.toggle_maximize').then((answer) => answer.maximized === true)
export const closeWindow = () => shell<null>('window.close')
export const startDraggingWindow = () => shell<null>('window.start_dragging')
export const isWindowMaximized = () =>
  shell<{ maximized: boolean }>('window.is_maximized').then((answer) => answer.maximized === true)

/**
 * Calls `read` after every resize of the window, so that the maximise button follows the window's
 * state; the answer ends the observation. A failure to observe is logged and leaves the button as it is.
 */
export function observeWindowMaximized(read: () => void): () => void {
  try {
    window.addEventListener('resize', read)
  } catch (error) {
    log.error('application-window', 'main_window_maximize_observer_failed', { error: diagnosticText(error) })
    return () => undefined
  }
  return () => window.removeEventListener('resize', read)
}
