// How many entries of each list (by key) are shown: 10 at first, 50 more per request.
import { reactive } from 'vue'
import { SOURCE_PAGE_FIRST, SOURCE_PAGE_MORE } from '@/shared/cleanup'

export function useShownCounts() {
  const shown = reactive(new Map<string, number>())
  const limit = (key: string) => shown.get(key) ?? SOURCE_PAGE_FIRST
  const showMore = (key: string) => shown.set(key, limit(key) + SOURCE_PAGE_MORE)
  return { limit, showMore }
}
