// What a store holds whole: a result or a selection that is only ever replaced, never changed in
// place (new queries, streamed batches, pages, deletions and selection changes all make a new
// value), so only its replacement is observed and its thousands of entries need no reactive
// proxies of their own: lists and totals read them at plain speed.
import { markRaw } from 'vue'

export function heldWhole<T extends object>(value: T): T {
  return markRaw(value)
}
