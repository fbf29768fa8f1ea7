// The analysis treemap: which entries get a tile, and the squarified layout in a 100 x 100 square.

/** Trailing entries below this share of the total are folded into one remainder tile. */
export const REMAINDER_SHARE = 0.0075

export type TileSize = 'prominent' | 'regular' | 'compact' | 'tiny'

export interface TreemapItem<T> {
  /** The entry, or null for the remainder tile. */
  entry: T | null
  bytes: number
  /** How many entries the remainder tile holds (1 for an entry's own tile). */
  count: number
}

export interface TreemapTile<T> extends TreemapItem<T> {
  x: number
  y: number
  width: number
  height: number
}

/**
 * Entries with a size above 0, largest first; trailing entries whose share of the total is below
 * 0.75 % become one remainder tile. The first entry always keeps its own tile.
 */
export function treemapItems<T extends { bytes: number }>(entries: readonly T[]): TreemapItem<T>[] {
  const sized = entries.filter((entry) => entry.bytes > 0).sort((a, b) => b.bytes - a.bytes)
  const total = sized.reduce((sum, entry) => sum + entry.bytes, 0)
  let kept = sized.length
  while (kept > 1 && sized[kept - 1].bytes / total < REMAINDER_SHARE) kept -= 1
  const items: TreemapItem<T>[] = sized.slice(0, kept).map((entry) => ({ entry, bytes: entry.bytes, count: 1 }))
  const folded = sized.slice(kept)
  if (folded.length > 0) {
    items.push({ entry: null, bytes: folded.reduce((sum, entry) => sum + entry.bytes, 0), count: folded.length })
  }
  return items
}

interface Rect {
  x: number
  y: number
  width: number
  height: number
}

/** The worst aspect ratio of a row of areas laid along a side of length `side`. */
function worstRatio(areas: readonly number[], side: number): number {
  const sum = areas.reduce((total, area) => total + area, 0)
  if (sum <= 0 || side <= 0) return Infinity
  const max = Math.max(...areas)
  const min = Math.min(...areas)
  const sideSquared = side * side
  return Math.max((sideSquared * max) / (sum * sum), (sum * sum) / (sideSquared * min))
}

/** Places a finished row along the shorter side of `rect`; returns the rest of the rectangle. */
function placeRow<T>(row: TreemapItem<T>[], areas: number[], rect: Rect, out: TreemapTile<T>[]): Rect {
  const sum = areas.reduce((total, area) => total + area, 0)
  if (rect.width >= rect.height) {
    // The shorter side is the height: the row is a column at the left.
    const columnWidth = rect.height > 0 ? sum / rect.height : 0
    let y = rect.y
    row.forEach((item, index) => {
      const height = columnWidth > 0 ? areas[index] / columnWidth : 0
      out.push({ ...item, x: rect.x, y, width: columnWidth, height })
      y += height
    })
    return { x: rect.x + columnWidth, y: rect.y, width: rect.width - columnWidth, height: rect.height }
  }
  const rowHeight = rect.width > 0 ? sum / rect.width : 0
  let x = rect.x
  row.forEach((item, index) => {
    const width = rowHeight > 0 ? areas[index] / rowHeight : 0
    out.push({ ...item, x, y: rect.y, width, height: rowHeight })
    x += width
  })
  return { x: rect.x, y: rect.y + rowHeight, width: rect.width, height: rect.height - rowHeight }
}

/**
 * Squarified layout of the items (largest first) in a square of 100 by 100 percent units: a row
 * grows while its worst aspect ratio does not get worse, and is laid along the shorter side.
 */
export function layoutTreemap<T>(items: readonly TreemapItem<T>[]): TreemapTile<T>[] {
  const total = items.reduce((sum, item) => sum + item.bytes, 0)
  if (total <= 0) return []
  const scale = (100 * 100) / total
  const tiles: TreemapTile<T>[] = []
  let rect: Rect = { x: 0, y: 0, width: 100, height: 100 }
  let row: TreemapItem<T>[] = []
  let rowAreas: number[] = []
  for (const item of items) {
    const area = item.bytes * scale
    const side = Math.min(rect.width, rect.height)
    if (row.length === 0 || worstRatio([...rowAreas, area], side) <= worstRatio(rowAreas, side)) {
      row.push(item)
      rowAreas.push(area)
      continue
    }
    rect = placeRow(row, rowAreas, rect, tiles)
    row = [item]
    rowAreas = [area]
  }
  if (row.length > 0) placeRow(row, rowAreas, rect, tiles)
  return tiles
}

/** A tile's appearance by its area in pixels. */
export function tileSize(pixelArea: number): TileSize {
  if (pixelArea < 240) return 'tiny'
  if (pixelArea < 650) return 'compact'
  if (pixelArea >= 1800) return 'prominent'
  return 'regular'
}

/** Width units of a character: wide (CJK and full-width) characters take two. */
function charUnits(char: string): number {
  return /[\u1100-\u115f\u2e80-\ua4cf\uac00-\ud7a3\uf900-\ufaff\ufe30-\ufe4f\uff00-\uff60\uffe0-\uffe6]/u.test(char) ? 2 : 1
}

/** Fewer units than this leave no readable name: the tile shows none (its title still names it). */
const MIN_LABEL_UNITS = 4

/**
 * The name a tile has room for, `units` character widths wide: the whole name when it fits, else
 * its beginning with "…" (keeping a file's extension where there is room), else nothing — never a
 * clipped stub of dots.
 */
export function fitTileLabel(name: string, units: number, isDirectory: boolean): string {
  const chars = [...name]
  const width = (list: readonly string[]) => list.reduce((sum, char) => sum + charUnits(char), 0)
  if (width(chars) <= units) return name
  if (units < MIN_LABEL_UNITS) return ''
  const dot = name.lastIndexOf('.')
  const extension = !isDirectory && dot > 0 && name.length - dot <= 6 ? [...name.slice(dot)] : []
  const keepExtension = extension.length > 0 && units - width(extension) - 1 >= 3
  const tail = keepExtension ? extension : []
  const room = units - 1 - width(tail)
  const head: string[] = []
  let used = 0
  for (const char of chars) {
    if (used + charUnits(char) > room) break
    head.push(char)
    used += charUnits(char)
  }
  return `${head.join('')}…${tail.join('')}`
}
