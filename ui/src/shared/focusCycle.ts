// Tab and Shift+Tab go round the window's own controls (the sidebar, the current page and the
// toasts), never out to the title bar's window buttons or to nothing: past the last control Tab
// comes back to the first, and Shift+Tab before the first goes to the last. A control that takes
// no tab stop of its own (a menu's item, a list's option) counts where it stands. While a dialog is
// open the dialog owns the keyboard (the shell is inert) and nothing here acts.
import { focusableIn } from './modal'

/** The elements of `root` that Tab stops at, in document order. */
function tabStopsIn(root: HTMLElement): HTMLElement[] {
  return focusableIn(root).filter((element) => element.tabIndex >= 0)
}

export function installFocusCycle(regions: () => HTMLElement[]): () => void {
  function onKeydown(event: KeyboardEvent): void {
    if (event.key !== 'Tab' || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return
    const areas = regions()
    if (areas.length === 0 || areas.some((area) => area.closest('[inert]'))) return
    const active = document.activeElement
    const inside = active instanceof HTMLElement && active !== document.body && areas.some((area) => area.contains(active))
    // Focus elsewhere (the title bar, by pointer) moves on as the browser moves it.
    if (!inside && active instanceof HTMLElement && active !== document.body) return
    const stops = areas.flatMap(tabStopsIn)
    if (stops.length === 0) return
    if (inside) {
      const position = (element: HTMLElement) => active.compareDocumentPosition(element)
      const toward = event.shiftKey ? Node.DOCUMENT_POSITION_PRECEDING : Node.DOCUMENT_POSITION_FOLLOWING
      const more = stops.some((stop) => stop !== active && (position(stop) & toward) !== 0)
      if (more) return
    }
    event.preventDefault()
    ;(event.shiftKey ? stops[stops.length - 1] : stops[0]).focus()
  }
  document.addEventListener('keydown', onKeydown)
  return () => document.removeEventListener('keydown', onKeydown)
}
