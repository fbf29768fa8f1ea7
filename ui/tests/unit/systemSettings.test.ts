import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import fs from 'node:fs'
import { answers, calls, resetBackend } from './support/fakeBackend'

vi.mock('@/services/ipc/client', () => import('./support/fakeBackend'))
vi.mock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))

const { SUPPORTED_LOCALES } = await import('@/i18n/locales')
const { useAppStore } = await import('@/stores/app')
const { useToastStore } = await import('@/stores/toasts')
const { useSystemSettingsStore } = await import('@/stores/systemSettings')
const {
  changesFor,
  desiredSetFor,
  failedChanges,
  manualSetAfterChange,
  offeredModes,
  recommendedCount,
  restoreChanges,
  settingStateCounts,
  settingStateLabel,
  WINDOWS_SMART_SET,
  settingTextKey,
} = await import('@/shared/systemSettings')
type SystemSettingItem = import('@/services/systemSettings').SystemSettingItem
type SystemSettingsSnapshot = import('@/services/systemSettings').SystemSettingsSnapshot
type SystemSettingsChangeResult = import('@/services/systemSettings').SystemSettingsChangeResult

function item(settingId: string, fields: Partial<SystemSettingItem> = {}): SystemSettingItem {
  return {
    settingId,
    category: 'productivity',
    selectionKind: 'custom',
    riskLevel: 'standard',
    status: 'recommended',
    selectedByDefault: false,
    restoreAvailable: false,
    requiresRestart: false,
    requiresElevation: false,
    diagnostic: null,
    ...fields,
  }
}

// One item per rule that decides a mode's choice.
const ITEMS: SystemSettingItem[] = [
  item('x.default', { selectedByDefault: true }),
  item('windows.taskbar.hide-widgets'), // smart set
  item('windows.performance.reduce-crash-dump', { category: 'storage' }), // performance extra set
  item('windows.cloud.disable-onedrive-sync'), // privacy extra set
  item('x.perf', { category: 'performance' }),
  item('x.gaming', { category: 'gaming' }),
  item('x.privacy', { category: 'privacy' }),
  item('x.plain'),
  item('x.high-default', { selectedByDefault: true, riskLevel: 'high' }),
  item('x.high-privacy', { category: 'privacy', riskLevel: 'high' }),
  item('x.optimized', { status: 'optimized' }),
  item('x.unavailable', { status: 'unavailable', selectedByDefault: true }),
]

function snapshot(items: SystemSettingItem[] = ITEMS, scanId = 'scan-1'): SystemSettingsSnapshot {
  return {
    schemaVersion: 4,
    scanId,
    catalogRevision: 'r',
    platform: 'windows',
    scannedAtMs: 0,
    items,
    summary: { itemCount: items.length, recommendedCount: 0, optimizedCount: 0, selectedCount: 0, unavailableCount: 0 },
    elapsedMs: 1,
    recoveryAvailable: false,
    elevationAvailable: true,
  }
}

describe('mode selection sets', () => {
  it.each([
    ['unchanged', ['x.optimized']],
    ['smart', ['x.default', 'windows.taskbar.hide-widgets', 'x.optimized']],
    ['performance', ['x.default', 'windows.taskbar.hide-widgets', 'windows.performance.reduce-crash-dump', 'x.perf', 'x.gaming', 'x.optimized']],
    ['privacy', ['x.default', 'windows.taskbar.hide-widgets', 'windows.cloud.disable-onedrive-sync', 'x.privacy', 'x.optimized']],
  ] as const)('%s selects the optimised items plus its own choice, never high-risk or unavailable ones', (mode, expected) => {
    expect(desiredSetFor(mode, 'windows', ITEMS)).toEqual(expected)
  })

  it('the Windows smart set holds 31 distinct ids and every mode is offered on Windows', () => {
    expect(new Set(WINDOWS_SMART_SET).size).toBe(31)
    expect(offeredModes('windows')).toEqual(['unchanged', 'smart', 'performance', 'privacy'])
    // No extra sets for the other platform here: only the two modes that need none.
    expect(offeredModes('macos')).toEqual(['unchanged', 'smart'])
  })

  it('changes take available items to the desired set in both directions', () => {
    expect(changesFor(ITEMS, ['x.plain', 'x.unavailable'])).toEqual([
      { settingId: 'x.plain', target: 'optimized' },
      { settingId: 'x.optimized', target: 'default' },
    ])
    expect(changesFor(ITEMS, ['x.optimized'])).toEqual([])
  })

  describe('where no administrator rights can be had', () => {
    const admin = [
      item('x.admin-default', { selectedByDefault: true, requiresElevation: true }),
      item('windows.taskbar.hide-widgets', { requiresElevation: true }), // smart set
      item('x.admin-optimized', { status: 'optimized', requiresElevation: true, restoreAvailable: true }),
      item('x.user-default', { selectedByDefault: true, restoreAvailable: true }),
    ]
    it.each([
      ['available', true, ['x.admin-default', 'windows.taskbar.hide-widgets', 'x.admin-optimized', 'x.user-default']],
      ['unavailable', false, ['x.admin-optimized', 'x.user-default']],
    ])('elevation %s: smart selects only what can be changed; optimised items stay as they are', (_name, available, expected) => {
      expect(desiredSetFor('smart', 'windows', admin, available)).toEqual(expected)
    })
    it('changes and restores leave the administrator settings out', () => {
      expect(changesFor(admin, ['x.admin-default', 'x.user-default'], false)).toEqual([{ settingId: 'x.user-default', target: 'optimized' }])
      expect(changesFor(admin, [], false)).toEqual([])
      expect(changesFor(admin, ['x.admin-default', 'x.user-default'], true)).toEqual([
        { settingId: 'x.admin-default', target: 'optimized' },
        { settingId: 'x.admin-optimized', target: 'default' },
        { settingId: 'x.user-default', target: 'optimized' },
      ])
      expect(restoreChanges(admin, false)).toEqual([{ settingId: 'x.user-default', target: 'default' }])
      expect(restoreChanges(admin, true)).toHaveLength(2)
    })
  })

  it('the failed settings of a change keep their reasons; changed and unchanged ones are not listed', () => {
    const result = {
      items: [
        { settingId: 'a', status: 'changed', verified: true, failureReason: null },
        { settingId: 'b', status: 'failed', verified: false, failureReason: 'permissionDenied' },
        { settingId: 'c', status: 'unchanged', verified: true, failureReason: null },
        { settingId: 'd', status: 'failed', verified: false, failureReason: null },
      ],
    } as Pick<SystemSettingsChangeResult, 'items'>
    expect([...failedChanges(result)]).toEqual([
      ['b', 'permissionDenied'],
      ['d', null],
    ])
    expect(failedChanges(null).size).toBe(0)
  })

  it('after a manual change a failed item stays as the user wanted it', () => {
    const after = [item('a', { status: 'optimized' }), item('b'), item('c', { status: 'optimized' }), item('d')]
    const result = { items: [{ settingId: 'b', status: 'failed', verified: false, failureReason: 'platformFailure' }, { settingId: 'c', status: 'failed', verified: false, failureReason: 'platformFailure' }] } as Pick<SystemSettingsChangeResult, 'items'>
    // b was wanted optimised and failed: still wanted; c was wanted default and failed: still not wanted.
    expect(manualSetAfterChange(after, ['a', 'b'], result)).toEqual(['a', 'b'])
  })
})

describe('system-settings store', () => {
  let executeAnswer: () => unknown
  beforeEach(() => {
    setActivePinia(createPinia())
    executeAnswer = () => ({ planId: 'plan-1', changedCount: 1, failedCount: 0, requiresRestart: false, recoveryAvailable: true, items: [], catalog: null })
    resetBackend({
      scan_system_settings: () => snapshot(),
      prepare_system_settings_change: (args) => {
        const selection = (args as { selection: { items: { settingId: string; target: string }[] } }).selection
        return { planId: 'plan-1', items: selection.items.map((entry) => ({ ...entry, requiresRestart: false, requiresElevation: false })), skippedItems: [], requiresRestart: false }
      },
      execute_system_settings_change: () => executeAnswer(),
    })
  })

  it('scans on open once, and a scan turns a manual mode back to unchanged', async () => {
    const store = useSystemSettingsStore()
    await store.open()
    await store.open()
    expect(calls.filter((call) => call.command === 'scan_system_settings')).toHaveLength(1)
    store.toggle('x.plain')
    expect([store.optimizationMode, store.notice]).toEqual(['manual', 'draft'])
    store.dismissNotice()
    store.toggle('x.perf')
    expect(store.notice).toBeNull() // the draft notice shows once
    await store.scan()
    expect([store.optimizationMode, store.desiredOptimizedIds]).toEqual(['unchanged', ['x.optimized']])
  })

  it('with nothing to change tells the user everything is optimised and calls nothing', async () => {
    const store = useSystemSettingsStore()
    await store.open()
    await store.apply()
    expect(store.notice).toBe('alreadyOptimized')
    expect(calls.map((call) => call.command)).toEqual(['scan_system_settings'])
  })

  it('asks about high-risk items before preparing; declining prepares nothing', async () => {
    const store = useSystemSettingsStore()
    await store.open()
    store.toggle('x.high-privacy')
    await store.apply()
    expect(store.riskConfirmation).toEqual(['x.high-privacy'])
    expect(calls.map((call) => call.command)).toEqual(['scan_system_settings'])
    store.declineRisk()
    await store.apply()
    await store.confirmRisk()
    expect(calls.at(-1)).toEqual({
      command: 'prepare_system_settings_change',
      args: { selection: { scanId: 'scan-1', items: [{ settingId: 'x.high-privacy', target: 'optimized' }] } },
    })
    expect(store.pendingPlan?.planId).toBe('plan-1')
  })

  it.each([
    ['completed', { changedCount: 2, failedCount: 0, requiresRestart: false, items: [] }, 'success', '2 settings'],
    ['completed with restart', { changedCount: 2, failedCount: 0, requiresRestart: true, items: [] }, 'success', 'restart'],
    ['partial', { changedCount: 1, failedCount: 1, requiresRestart: false, items: [{ settingId: 'x.plain', status: 'failed', verified: false, failureReason: 'platformFailure' }] }, 'warning', '1 failed'],
    ['cancelled at the prompt', { changedCount: 0, failedCount: 2, requiresRestart: true, items: [{ settingId: 'x.plain', status: 'failed', verified: false, failureReason: 'userCancelled' }] }, 'info', 'cancelled'],
  ])('a %s change shows its toast and clears the busy flags', async (_name, result, kind, text) => {
    executeAnswer = () => ({ planId: 'plan-1', recoveryAvailable: false, catalog: null, ...result })
    const store = useSystemSettingsStore()
    await store.open()
    store.selectMode('smart')
    await store.apply()
    await store.confirmPlan()
    const toast = useToastStore().toasts.find((entry) => entry.id === 'system-settings-result')
    expect(toast?.kind).toBe(kind)
    expect(`${toast?.title} ${toast?.description}`.toLowerCase()).toContain(text)
    expect([store.preparing, store.executing, store.pendingPlan]).toEqual([false, false, null])
    expect(useAppStore().errorCode).toBeNull()
  })

  it.each([
    ['en-US', 'completed', false, '1 setting changed.'],
    ['en-US', 'completed', true, '1 setting changed. Restart the computer for it to take effect.'],
    ['en-US', 'cancelled', false, 'The change was cancelled at the permission prompt; 1 setting changed.'],
    ['ja-JP', 'completed', false, '1 件の設定を変更しました。'],
  ] as const)('one changed setting is counted in the singular (%s, %s, restart %s)', async (language, outcome, restart, said) => {
    const { applyLanguage } = await import('@/i18n')
    applyLanguage(language)
    try {
      executeAnswer = () => ({
        planId: 'plan-1',
        recoveryAvailable: false,
        catalog: null,
        changedCount: 1,
        failedCount: outcome === 'cancelled' ? 1 : 0,
        requiresRestart: restart,
        items: outcome === 'cancelled' ? [{ settingId: 'x.plain', status: 'failed', verified: false, failureReason: 'userCancelled' }] : [],
      })
      const store = useSystemSettingsStore()
      await store.open()
      store.selectMode('smart')
      await store.apply()
      await store.confirmPlan()
      expect(useToastStore().toasts.find((entry) => entry.id === 'system-settings-result')?.description).toBe(said)
    } finally {
      applyLanguage('en-US')
    }
  })

  // None changed: the toast never says "some" were not changed, nor counts a change that did not happen.
  it.each([
    ['en-US', 'No setting was changed', '1 setting failed; it shows why.'],
    ['ja-JP', '設定は変更されませんでした', '1 件の設定を変更できませんでした。失敗した設定にはそれぞれ理由が表示されています。'],
    ['zh-CN', '没有设置被更改', '1 项设置失败，失败原因显示在各项设置旁。'],
  ] as const)('a change of which nothing was changed says so (%s)', async (language, title, said) => {
    const { applyLanguage } = await import('@/i18n')
    applyLanguage(language)
    try {
      executeAnswer = () => ({
        planId: 'plan-1',
        recoveryAvailable: false,
        catalog: null,
        changedCount: 0,
        failedCount: 1,
        requiresRestart: true,
        items: [{ settingId: 'x.plain', status: 'failed', verified: false, failureReason: 'platformFailure' }],
      })
      const store = useSystemSettingsStore()
      await store.open()
      store.selectMode('smart')
      await store.apply()
      await store.confirmPlan()
      const toast = useToastStore().toasts.find((entry) => entry.id === 'system-settings-result')
      expect(toast?.kind).toBe('warning')
      expect([toast?.title, toast?.description]).toEqual([title, said])
    } finally {
      applyLanguage('en-US')
    }
  })

  it('a returned catalogue replaces the shown one; restore prepares every recorded item and turns manual', async () => {
    const after = ITEMS.map((entry) =>
      ['x.default', 'windows.taskbar.hide-widgets'].includes(entry.settingId) ? { ...entry, status: 'optimized' as const, restoreAvailable: true } : entry,
    )
    executeAnswer = () => ({ planId: 'plan-1', changedCount: 2, failedCount: 0, requiresRestart: false, recoveryAvailable: true, items: [], catalog: snapshot(after, 'scan-2') })
    const store = useSystemSettingsStore()
    await store.open()
    store.selectMode('smart')
    await store.apply()
    await store.confirmPlan()
    expect(store.catalog?.scanId).toBe('scan-2')
    expect(store.optimizationMode).toBe('smart')
    expect(store.restoreAvailable).toBe(true)

    executeAnswer = () => ({ planId: 'plan-1', changedCount: 2, failedCount: 0, requiresRestart: false, recoveryAvailable: false, items: [], catalog: snapshot(after, 'scan-3') })
    await store.restorePrevious()
    expect(calls.at(-1)?.args).toEqual({
      selection: { scanId: 'scan-2', items: [{ settingId: 'x.default', target: 'default' }, { settingId: 'windows.taskbar.hide-widgets', target: 'default' }] },
    })
    await store.confirmPlan()
    // The returned catalogue (a stand-in) still shows them optimised; the desired set leaves the restored ones out.
    expect([store.optimizationMode, store.desiredOptimizedIds]).toEqual(['manual', ['x.optimized']])
  })

  it('without elevation the administrator settings cannot be toggled or planned, and failures stay marked until the next scan', async () => {
    const items = [item('x.admin', { requiresElevation: true, selectedByDefault: true }), item('x.user', { selectedByDefault: true })]
    answers.scan_system_settings = () => ({ ...snapshot(items), elevationAvailable: false })
    executeAnswer = () => ({
      planId: 'plan-1',
      changedCount: 0,
      failedCount: 1,
      requiresRestart: false,
      recoveryAvailable: false,
      items: [{ settingId: 'x.user', status: 'failed', verified: false, failureReason: 'verificationFailed' }],
      catalog: null,
    })
    const store = useSystemSettingsStore()
    await store.open()
    store.toggle('x.admin')
    expect(store.optimizationMode).toBe('unchanged')
    store.selectMode('smart')
    expect(store.desiredOptimizedIds).toEqual(['x.user'])
    await store.apply()
    expect(calls.at(-1)?.args).toEqual({ selection: { scanId: 'scan-1', items: [{ settingId: 'x.user', target: 'optimized' }] } })
    await store.confirmPlan()
    expect([...store.failedSettings]).toEqual([['x.user', 'verificationFailed']])
    await store.scan()
    expect(store.failedSettings.size).toBe(0)
  })

  it('failures reach the global error display and clear the busy flags; a cancelled execution does not', async () => {
    const store = useSystemSettingsStore()
    answers.scan_system_settings = () => Promise.reject({ code: 'operationFailed', details: {}, retryable: true })
    await store.open()
    expect([store.scanning, store.scanFailed, useAppStore().errorCode]).toEqual([false, true, 'operationFailed'])

    answers.scan_system_settings = () => snapshot()
    await store.scan()
    store.selectMode('smart')
    answers.prepare_system_settings_change = () => Promise.reject({ code: 'invalidInput', details: {}, retryable: false })
    await store.apply()
    expect([store.preparing, store.pendingPlan, useAppStore().errorCode]).toEqual([false, null, 'invalidInput'])

    answers.prepare_system_settings_change = () => ({ planId: 'plan-9', items: [], skippedItems: [], requiresRestart: false })
    await store.apply()
    executeAnswer = () => Promise.reject({ code: 'operationCancelled', details: {}, retryable: false })
    await store.confirmPlan()
    expect([store.executing, store.pendingPlan, useAppStore().errorCode]).toEqual([false, null, null])
  })
})

describe('system optimisation texts', () => {
  const ids = fs
    .readFileSync(new URL('../../../core/settings/catalogue.cpp', import.meta.url), 'utf8')
    .match(/\{"windows\.[a-z0-9.-]+"/g)!
    .map((entry) => entry.slice(2, -1))
  const tables = Object.fromEntries(
    SUPPORTED_LOCALES.map((locale) => [locale, JSON.parse(fs.readFileSync(new URL(`../../src/locales/${locale}.json`, import.meta.url), 'utf8'))]),
  )
  const leaves = (node: unknown, prefix = ''): string[] =>
    typeof node === 'object' && node !== null
      ? Object.entries(node).flatMap(([key, value]) => leaves(value, prefix ? `${prefix}.${key}` : key))
      : [prefix]

  it('every locale names and describes all 151 settings and has the same keys as English', () => {
    expect(ids).toHaveLength(151)
    const english = leaves(tables['en-US'].systemOptimization).sort()
    for (const locale of SUPPORTED_LOCALES) {
      const group = tables[locale].systemOptimization
      expect(leaves(group).sort(), locale).toEqual(english)
      for (const id of ids) {
        const texts = group.items[settingTextKey(id).split('.').at(-1)!]
        expect(texts?.name?.trim() && texts?.description?.trim(), `${locale} ${id}`).toBeTruthy()
      }
    }
  })

})

describe('the state a setting row reads as', () => {
  it.each([
    ['standard', 'recommended', 'recommended'],
    ['caution', 'recommended', 'recommended'],
    ['high', 'recommended', 'notChanged'],
    ['high', 'optimized', 'optimized'],
    ['high', 'unavailable', 'unavailable'],
    ['standard', 'optimized', 'optimized'],
  ] as const)('risk %s with status %s reads %s', (riskLevel, status, label) => {
    expect(settingStateLabel(item('x', { riskLevel, status }))).toBe(label)
  })

  it('counts no high-risk setting as recommended', () => {
    const items = [
      item('a'),
      item('b', { riskLevel: 'caution' }),
      item('windows.defender.disable-realtime', { riskLevel: 'high' }),
      item('c', { riskLevel: 'high', status: 'optimized' }),
      item('d', { status: 'unavailable' }),
    ]
    expect(recommendedCount(items)).toBe(2)
  })
})

describe('the summary of the optimisation screen', () => {
  // The shapes of the default machine's catalogue: optimised, ordinary and high-risk settings not
  // optimised yet, unreadable ones, and settings that need administrator rights.
  const items = [
    item('a', { status: 'optimized' }),
    item('b', { status: 'optimized', requiresElevation: true }),
    item('c'),
    item('d', { riskLevel: 'caution' }),
    item('e', { riskLevel: 'high' }),
    item('f', { riskLevel: 'high', requiresElevation: true }),
    item('g', { requiresElevation: true }),
    item('h', { status: 'unavailable' }),
    item('i', { status: 'unavailable', requiresElevation: true }),
  ]

  it.each([
    [true, { optimized: 2, recommended: 3, notChanged: 2, unavailable: 2 }],
    [false, { optimized: 2, recommended: 2, notChanged: 1, unavailable: 4 }],
  ])('with elevation available %s counts every setting once, under the state its row shows', (elevationAvailable, expected) => {
    const counts = settingStateCounts(items, elevationAvailable)
    expect(counts).toEqual(expected)
    expect(Object.values(counts).reduce((sum, value) => sum + value, 0)).toBe(items.length)
    for (const entry of items) expect(counts[settingStateLabel(entry, elevationAvailable)]).toBeGreaterThan(0)
    expect(recommendedCount(items, elevationAvailable)).toBe(expected.recommended)
  })

  it('never calls a setting that cannot be applied here recommended', () => {
    for (const entry of items.filter((candidate) => candidate.requiresElevation))
      expect(settingStateLabel(entry, false)).not.toBe('recommended')
    expect(settingStateLabel(item('g', { requiresElevation: true }), false)).toBe('unavailable')
    // An optimised one stays optimised: that is what it is, not advice.
    expect(settingStateLabel(item('b', { status: 'optimized', requiresElevation: true }), false)).toBe('optimized')
  })

  it('names every count in each language', async () => {
    const { applyLanguage, translate } = await import('@/i18n')
    const named = { count: 151, optimized: 5, recommended: 79, notChanged: 16, unavailable: 51 }
    applyLanguage('en-US')
    expect(translate('systemOptimization.summary', named)).toBe(
      '151 settings · 5 optimized · 79 recommended · 16 not changed · 51 unavailable',
    )
    for (const locale of SUPPORTED_LOCALES) {
      applyLanguage(locale)
      const text = translate('systemOptimization.summary', named)
      for (const value of Object.values(named)) expect(text, locale).toContain(String(value))
    }
    applyLanguage('en-US')
  })
})

describe('the optimisation modes by keyboard', () => {
  it.each([
    ['ArrowRight', 1, 4, 2],
    ['ArrowDown', 3, 4, 0],
    ['ArrowLeft', 0, 4, 3],
    ['ArrowUp', 2, 4, 1],
    ['Home', 2, 4, 0],
    ['End', 0, 4, 3],
    ['ArrowRight', -1, 4, 0],
    ['ArrowLeft', -1, 4, 3],
    ['Tab', 1, 4, null],
    ['ArrowRight', 0, 0, null],
  ] as const)('%s from %i of %i moves to %s', async (key, index, count, target) => {
    const { arrowTarget } = await import('@/shared/keyboard')
    expect(arrowTarget(key, index, count)).toBe(target)
  })
})
