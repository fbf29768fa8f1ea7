// Which items of a list of known heights a viewport shows.

/** The first index whose item ends below `position` (offsets[i + 1] > position). */
function firstEndingAfter(offsets: ArrayLike<number>, position: number): number {
  const count = offsets.length - 1
  let low = 0
  let high = count
  while (low < high) {
    const middle = (low + high) >>> 1
    if (offsets[middle + 1] > position) high = middle
    else low = middle + 1
  }
  return low
}

/**
 * The items to draw: from the one at `scrollTop - overscan` to the one at
 * `scrollTop + height + overscan`; `offsets[i]` is the top of item i, `offsets[n]` the total height.
 */
export function windowOf(
  offsets: ArrayLike<number>,
  scrollTop: number,
  height: number,
  overscan: number,
): { start: number; end: number } {
  const count = offsets.length - 1
  if (count <= 0) return { start: 0, end: 0 }
  const start = Math.min(count, firstEndingAfter(offsets, Math.max(0, scrollTop - overscan)))
  const end = Math.min(count, firstEndingAfter(offsets, scrollTop + height + overscan) + 1)
  return { start, end: Math.max(start, end) }
}
