// The sidebar's wide/narrow behaviour: a narrow viewport collapses it, a wide one brings back the
// user's last choice. Only a change of class changes the state.

export const WIDE_VIEWPORT_MIN_WIDTH = 1100

export interface SidebarLayout {
  expanded: boolean
  /** The user's last choice. */
  preferredExpanded: boolean
  wideViewport: boolean
}

const INITIAL: SidebarLayout = { expanded: true, preferredExpanded: true, wideViewport: true }

export function sidebarLayoutForWidth(state: SidebarLayout, width: number): SidebarLayout {
  const wide = width >= WIDE_VIEWPORT_MIN_WIDTH
  if (wide === state.wideViewport) return state
  return wide
    ? { ...state, wideViewport: true, expanded: state.preferredExpanded }
    : { ...state, wideViewport: false, expanded: false }
}

export function initialSidebarLayout(width: number): SidebarLayout {
  return sidebarLayoutForWidth(INITIAL, width)
}

export function toggledSidebarLayout(state: SidebarLayout): SidebarLayout {
  const expanded = !state.expanded
  return { ...state, expanded, preferredExpanded: expanded }
}
