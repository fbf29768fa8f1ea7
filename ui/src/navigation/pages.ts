// The ten pages, the sidebar's layout and the lazily loaded screen modules.
import { markRaw, shallowReactive, type Component } from 'vue'
import CleanupView from '@/views/CleanupView.vue'

export const PAGE_IDS = [
  'cleanup',
  'large-files',
  'duplicate-files',
  'analysis',
  'application-uninstall',
  'startup',
  'system-optimization',
  'system-maintenance',
  'history',
  'settings',
] as const
export type PageId = (typeof PAGE_IDS)[number]

export type NavigationIcon =
  | 'broom'
  | 'file-large'
  | 'copy'
  | 'chart'
  | 'package'
  | 'rocket'
  | 'sliders'
  | 'wrench'
  | 'clock'
  | 'gear'

export const PAGE_ICONS: Record<PageId, NavigationIcon> = {
  cleanup: 'broom',
  'large-files': 'file-large',
  'duplicate-files': 'copy',
  analysis: 'chart',
  'application-uninstall': 'package',
  startup: 'rocket',
  'system-optimization': 'sliders',
  'system-maintenance': 'wrench',
  history: 'clock',
  settings: 'gear',
}

export interface NavigationGroup {
  id: 'storage' | 'system'
  titleKey: string
  pages: PageId[]
}

export const NAVIGATION_GROUPS: readonly NavigationGroup[] = [
  { id: 'storage', titleKey: 'navigationGroups.storage', pages: ['cleanup', 'large-files', 'duplicate-files', 'analysis'] },
  {
    id: 'system',
    titleKey: 'navigationGroups.system',
    pages: ['application-uninstall', 'startup', 'system-optimization', 'system-maintenance'],
  },
]
export const FOOTER_PAGES: readonly PageId[] = ['history', 'settings']

export function pageLabelKey(page: PageId): string {
  return `navigation.${page}`
}

export function isPageId(value: unknown): value is PageId {
  return (PAGE_IDS as readonly unknown[]).includes(value)
}

type ViewModule = { default: Component }

// The clean-up screen is the default page and ships with the entry chunk; every other screen is its own chunk.
const VIEW_IMPORTS: Record<PageId, () => Promise<ViewModule>> = {
  cleanup: () => Promise.resolve({ default: CleanupView }),
  'large-files': () => import('@/views/LargeFilesView.vue'),
  'duplicate-files': () => import('@/views/DuplicateFilesView.vue'),
  analysis: () => import('@/views/AnalysisView.vue'),
  'application-uninstall': () => import('@/views/ApplicationUninstallView.vue'),
  startup: () => import('@/views/StartupView.vue'),
  'system-optimization': () => import('@/views/SystemOptimizationView.vue'),
  'system-maintenance': () => import('@/views/SystemMaintenanceView.vue'),
  history: () => import('@/views/HistoryView.vue'),
  settings: () => import('@/views/SettingsView.vue'),
}

/** Screens whose module has arrived, by page; the shell renders from here. */
export const loadedViews = shallowReactive(new Map<PageId, Component>([['cleanup', markRaw(CleanupView)]]))
const pendingViews = new Map<PageId, Promise<Component>>()

/** Fetches a screen's module once; a failed fetch is tried again on the next call. */
export function loadPageView(page: PageId): Promise<Component> {
  const loaded = loadedViews.get(page)
  if (loaded) return Promise.resolve(loaded)
  let pending = pendingViews.get(page)
  if (!pending) {
    pending = VIEW_IMPORTS[page]().then(
      (module) => {
        const view = markRaw(module.default)
        loadedViews.set(page, view)
        pendingViews.delete(page)
        return view
      },
      (error: unknown) => {
        pendingViews.delete(page)
        throw error
      },
    )
    pendingViews.set(page, pending)
  }
  return pending
}

export const loadAboutDialog = () => import('@/components/QfAboutDialog.vue')

/** Pages whose data the navigation waits for, registered by the stores that own the data. */
const pageDataLoaders = new Map<PageId, () => Promise<unknown>>()

export function registerPageDataLoader(page: PageId, loader: () => Promise<unknown>): void {
  pageDataLoaders.set(page, loader)
}

export function loadPageData(page: PageId): Promise<unknown> {
  return pageDataLoaders.get(page)?.() ?? Promise.resolve()
}

/** Runs `work` when the browser is idle (1,200 ms at the latest), or after 200 ms without idle callbacks. */
export function whenIdle(work: () => void): () => void {
  if (typeof window.requestIdleCallback === 'function') {
    const handle = window.requestIdleCallback(() => work(), { timeout: 1200 })
    return () => window.cancelIdleCallback(handle)
  }
  const timer = setTimeout(work, 200)
  return () => clearTimeout(timer)
}
