// The main window's facilities.
import { shell } from './ipc/client'

export const showWindow = () => shell<null>('window.show')
export const minimizeWindow = () => shell<null>('window.minimize')
export const toggleMaximizeWindow = () =>
  shell<{ maximized: boolean }>('window.toggle_maximize').then((answer) => answer.maximized === true)
export const closeWindow = () => shell<null>('window.close')
export const startDraggingWindow = () => shell<null>('window.start_dragging')
export const isWindowMaximized = () =>
  shell<{ maximized: boolean }>('window.is_maximized').then((answer) => answer.maximized === true)
