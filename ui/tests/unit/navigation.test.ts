import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { initialSidebarLayout, sidebarLayoutForWidth, toggledSidebarLayout } from '@/navigation/sidebarLayout'

type Deferred = { promise: Promise<unknown>; resolve: (value?: unknown) => void; reject: (error: unknown) => void }
function deferred(): Deferred {
  let resolve!: Deferred['resolve']
  let reject!: Deferred['reject']
  const promise = new Promise((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

const pending = new Map<string, Deferred>()
vi.mock('@/navigation/pages', () => ({
  loadPageView: (page: string) => {
    const entry = deferred()
    pending.set(page, entry)
    return entry.promise
  },
  loadPageData: () => Promise.resolve(),
}))
vi.mock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))

const { useAppStore, resetAppStoreStateForTests } = await import('@/stores/app')

describe('navigation', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    resetAppStoreStateForTests()
    pending.clear()
  })

  it('ends on the latest page even when an earlier page arrives later', async () => {
    const app = useAppStore()
    const first = app.navigate('startup')
    const second = app.navigate('system-maintenance')
    pending.get('system-maintenance')!.resolve()
    await second
    expect(app.currentPage).toBe('system-maintenance')
    pending.get('startup')!.resolve()
    await first
    expect(app.currentPage).toBe('system-maintenance')
  })

  it('keeps the page and reports a failed load as a generic error', async () => {
    const app = useAppStore()
    const navigation = app.navigate('history')
    pending.get('history')!.reject(new Error('chunk failed'))
    await navigation
    expect(app.currentPage).toBe('cleanup')
    expect(app.errorCode).toBe('operationFailed')
  })

  it('clears the error when the page changes', async () => {
    const app = useAppStore()
    app.reportError({ code: 'operationBusy', details: { operation: 'x', reason: 'scanResourcesReleasing' }, retryable: true })
    expect([app.errorCode, app.errorReason]).toEqual(['operationBusy', 'scanResourcesReleasing'])
    const navigation = app.navigate('startup')
    pending.get('startup')!.resolve()
    await navigation
    expect(app.errorCode).toBeNull()
  })

  it('shows a CommandError whose details hold a non-string value as a generic failure', () => {
    const app = useAppStore()
    app.reportError({ code: 'permissionDenied', details: { operation: 'x', count: 2 }, retryable: false })
    expect([app.errorCode, app.errorReason]).toEqual(['operationFailed', null])
  })
})

describe('sidebar layout', () => {
  it('collapses when narrow and restores the last choice when wide again', () => {
    let layout = initialSidebarLayout(1280)
    expect(layout.expanded).toBe(true)
    layout = toggledSidebarLayout(layout)
    layout = sidebarLayoutForWidth(layout, 1000)
    expect(layout.expanded).toBe(false)
    layout = sidebarLayoutForWidth(layout, 1200)
    expect(layout.expanded).toBe(false)
    layout = toggledSidebarLayout(layout)
    layout = sidebarLayoutForWidth(sidebarLayoutForWidth(layout, 900), 1100)
    expect(layout.expanded).toBe(true)
    expect(initialSidebarLayout(1099).expanded).toBe(false)
  })
})
