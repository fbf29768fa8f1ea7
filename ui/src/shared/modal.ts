// The stack of open modal layers (dialogs). The topmost one owns the keyboard: Escape asks it to
// close wherever the focus is, Tab wraps inside it, and focus that wanders outside is brought back.
// Everything behind it (the application shell and lower dialogs) is inert. When it closes, focus
// returns to the control that had it when the layer opened; where that control is gone, disabled
// or hidden by then (a deleted row, a button disabled meanwhile), to its nearest neighbour in tab
// order that can take it, else into the dialog below or the current page: never to nothing.

export interface ModalEntry {
  overlay: HTMLElement
  panel: HTMLElement
  requestClose: () => void
  opener: HTMLElement | null
  /** What Tab reached in the opener's dialog or page when the layer opened, and the opener's place among them. */
  neighbours: HTMLElement[]
  openerIndex: number
}

const stack: ModalEntry[] = []

/**
 * The control that last had the focus. A button that starts work is disabled while the work runs,
 * which drops its focus to the document; a dialog the work then opens still returns to it.
 */
let lastFocused: HTMLElement | null = null
if (typeof document !== 'undefined') {
  document.addEventListener(
    'focusin',
    (event) => {
      if (event.target instanceof HTMLElement) lastFocused = event.target
    },
    true,
  )
}

const FOCUSABLE =
  'a[href], area[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), iframe, summary, [contenteditable="true"], [tabindex]:not([tabindex="-1"])'

/** The elements of `root` that Tab reaches, in document order (hidden ones left out). */
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) => !element.closest('[inert]') && (element.offsetParent !== null || element.getClientRects().length > 0),
  )
}

const top = () => stack.at(-1) ?? null

/** Whether the focus can be put on `element` now. */
function canTakeFocus(element: HTMLElement): boolean {
  return (
    element.isConnected &&
    !element.closest('[inert]') &&
    !(element as HTMLButtonElement).disabled &&
    element.getClientRects().length > 0
  )
}

/** The page shown in the shell, the last resort for the focus. */
function currentPage(): HTMLElement | null {
  return document.querySelector<HTMLElement>('#app .qf-app-shell__page')
}

/** The page behind every dialog (the toasts beside it stay live). */
function shell(): HTMLElement | null {
  return document.querySelector<HTMLElement>('#app .qf-app-shell')
}

/** Makes everything but the topmost layer inert. */
function applyInert(): void {
  const behind = shell()
  if (behind) behind.inert = stack.length > 0
  stack.forEach((entry, index) => {
    entry.overlay.inert = index < stack.length - 1
  })
}

function onKeydown(event: KeyboardEvent): void {
  const entry = top()
  if (!entry) return
  if (event.key === 'Escape') {
    event.preventDefault()
    event.stopPropagation()
    entry.requestClose()
    return
  }
  if (event.key !== 'Tab') return
  const focusable = focusableIn(entry.panel)
  if (focusable.length === 0) {
    event.preventDefault()
    entry.panel.focus()
    return
  }
  const first = focusable[0]
  const last = focusable[focusable.length - 1]
  const active = document.activeElement as HTMLElement | null
  const inside = active !== null && entry.panel.contains(active)
  if (event.shiftKey && (!inside || active === first || active === entry.panel)) {
    event.preventDefault()
    last.focus()
  } else if (!event.shiftKey && (!inside || active === last)) {
    event.preventDefault()
    first.focus()
  }
}

function onFocusIn(event: FocusEvent): void {
  const entry = top()
  const target = event.target as Node | null
  if (!entry || !target || entry.panel.contains(target)) return
  // Toasts stay usable by pointer; keyboard focus belongs to the dialog.
  if (target instanceof HTMLElement && target.closest('.qf-toaster')) return
  ;(focusableIn(entry.panel)[0] ?? entry.panel).focus()
}

export function openModal(overlay: HTMLElement, panel: HTMLElement, requestClose: () => void): ModalEntry {
  const active = document.activeElement
  const focused = active instanceof HTMLElement && active !== document.body ? active : null
  // With the focus on nothing, the control of a page or dialog that had it last, while it is still there.
  const recent = lastFocused?.isConnected && lastFocused.closest('.qf-dialog, .qf-app-shell__page') ? lastFocused : null
  const opener = focused ?? recent
  // The opener's neighbours within its own dialog or page, never the sidebar or the title bar.
  const region = opener?.closest<HTMLElement>('.qf-dialog, .qf-app-shell__page') ?? top()?.panel ?? currentPage()
  const neighbours = region ? focusableIn(region) : []
  const entry: ModalEntry = {
    overlay,
    panel,
    requestClose,
    opener,
    neighbours,
    openerIndex: opener ? neighbours.indexOf(opener) : -1,
  }
  if (stack.length === 0) {
    document.addEventListener('keydown', onKeydown, true)
    document.addEventListener('focusin', onFocusIn, true)
  }
  stack.push(entry)
  applyInert()
  return entry
}

export function closeModal(entry: ModalEntry): void {
  const index = stack.indexOf(entry)
  if (index < 0) return
  const wasTop = index === stack.length - 1
  stack.splice(index, 1)
  applyInert()
  if (stack.length === 0) {
    document.removeEventListener('keydown', onKeydown, true)
    document.removeEventListener('focusin', onFocusIn, true)
  }
  if (!wasTop) return
  // Now that the page is no longer inert; and again once the screen has drawn what closing the
  // dialog changed, if that took the focused control away (the row a confirmed delete removed).
  restoreFocus(entry)
  const depth = stack.length
  queueMicrotask(() => {
    const active = document.activeElement
    if (stack.length === depth && (!active || active === document.body)) restoreFocus(entry)
  })
}

/**
 * The focus after a layer closed: its opener; else the nearest control after the opener's place
 * (then before it) among those Tab reached in its dialog or page when the layer opened; else the
 * first control of the dialog below, or of the current page, or that page itself.
 */
function restoreFocus(entry: ModalEntry): void {
  const candidates: HTMLElement[] = []
  if (entry.opener) candidates.push(entry.opener)
  if (entry.openerIndex >= 0) {
    candidates.push(...entry.neighbours.slice(entry.openerIndex + 1), ...entry.neighbours.slice(0, entry.openerIndex).reverse())
  }
  const below = top()
  const container = below?.panel ?? currentPage()
  if (container) candidates.push(...focusableIn(container), container)
  for (const candidate of candidates) {
    if (!canTakeFocus(candidate)) continue
    // The page itself takes the focus from script only, never from Tab.
    if (candidate === container && !candidate.hasAttribute('tabindex')) candidate.setAttribute('tabindex', '-1')
    candidate.focus()
    if (document.activeElement === candidate) return
  }
}

/** The number of open layers (for tests). */
export function openModalCount(): number {
  return stack.length
}
