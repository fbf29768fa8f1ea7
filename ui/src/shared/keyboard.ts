// Keyboard movement inside a composite widget (a radio group, say): which position an arrow key,
// Home or End moves to.

/**
 * The position `key` moves to among `count` positions from `index` (-1: none yet): the next with
 * ArrowRight or ArrowDown and the previous with ArrowLeft or ArrowUp, wrapping around; the first
 * with Home and the last with End. Null for any other key, or when there is nothing to move to.
 */
export function arrowTarget(key: string, index: number, count: number): number | null {
  if (count <= 0) return null
  switch (key) {
    case 'ArrowRight':
    case 'ArrowDown':
      return index < 0 ? 0 : (index + 1) % count
    case 'ArrowLeft':
    case 'ArrowUp':
      return index < 0 ? count - 1 : (index - 1 + count) % count
    case 'Home':
      return 0
    case 'End':
      return count - 1
    default:
      return null
  }
}
