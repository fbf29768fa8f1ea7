// Keyboard use of a long list that is one tab stop: the list itself takes focus and marks one item
// as active (aria-activedescendant), the arrow keys, Home, End, PageUp and PageDown move it (scrolled
// into view), Space and Enter act on it. Items are followed by key so that the active one stays
// the same item when the list is sorted, filtered or grows.
import { computed, ref, type Ref } from 'vue'

export interface ListKeyboardActions {
  /** Space: select or unselect the item. */
  toggle?: (index: number) => void
  /** Enter, or ArrowRight / ArrowLeft with `open`: show or hide the item's details. */
  expand?: (index: number, open: boolean | null) => void
  /** ArrowLeft on an item inside another one: the index of the item to go back to, or null. */
  parent?: (index: number) => number | null
}

const PAGE = 10

export function useListKeyboard(
  keys: () => readonly string[],
  scrollToIndex: (index: number) => void,
  actions: ListKeyboardActions,
): { activeKey: Ref<string | null>; activeIndex: Ref<number>; onKeydown: (event: KeyboardEvent) => void; onFocus: () => void } {
  const activeKey = ref<string | null>(null)
  const activeIndex = computed(() => (activeKey.value === null ? -1 : keys().indexOf(activeKey.value)))

  function moveTo(index: number) {
    const list = keys()
    if (list.length === 0) return
    const target = Math.max(0, Math.min(list.length - 1, index))
    activeKey.value = list[target]
    scrollToIndex(target)
  }

  function onFocus() {
    if (activeIndex.value < 0) moveTo(0)
    else scrollToIndex(activeIndex.value)
  }

  function onKeydown(event: KeyboardEvent) {
    if (event.altKey || event.ctrlKey || event.metaKey) return
    const index = activeIndex.value
    const count = keys().length
    if (count === 0) return
    let handled = true
    switch (event.key) {
      case 'ArrowDown':
        moveTo(index < 0 ? 0 : index + 1)
        break
      case 'ArrowUp':
        moveTo(index < 0 ? 0 : index - 1)
        break
      case 'Home':
        moveTo(0)
        break
      case 'End':
        moveTo(count - 1)
        break
      case 'PageDown':
        moveTo(index + PAGE)
        break
      case 'PageUp':
        moveTo(index - PAGE)
        break
      case ' ':
        if (index >= 0) actions.toggle?.(index)
        break
      case 'Enter':
        if (index >= 0) actions.expand?.(index, null)
        break
      case 'ArrowRight':
        if (index >= 0) actions.expand?.(index, true)
        break
      case 'ArrowLeft': {
        const parent = index >= 0 ? (actions.parent?.(index) ?? null) : null
        if (parent !== null) moveTo(parent)
        else if (index >= 0) actions.expand?.(index, false)
        break
      }
      default:
        handled = false
    }
    if (handled) event.preventDefault()
  }

  return { activeKey, activeIndex, onKeydown, onFocus }
}
