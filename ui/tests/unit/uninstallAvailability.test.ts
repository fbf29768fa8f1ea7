// What the uninstall screen says about applications it cannot uninstall and about a finished batch:
// applications that need administrator rights where no prompt can appear are marked and never
// selected; every application that cannot be uninstalled says why, in every language; a batch is
// counted as completed, failed and cancelled apart and its dialog is titled by what happened; an
// install date is shown as that day, without a time, in every time zone.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import fs from 'node:fs'
import path from 'node:path'
import { answers, resetBackend } from './support/fakeBackend'

vi.mock('@/services/ipc/client', () => import('./support/fakeBackend'))
vi.mock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))
vi.mock('@/services/ipc/events', () => ({
  listen: vi.fn(async () => () => undefined),
  withListener: vi.fn((_name: string, _handler: unknown, run: () => Promise<unknown>) => run()),
}))

const { formatDate, formatDateTime } = await import('@/shared/format')
const {
  canSelectMore,
  capabilityLabelKey,
  executionCounts,
  executionTitleKey,
  isSelectable,
  matchesStatus,
  selectAll,
  selectionWithin,
  setApplicationSelected,
  toggleComponent,
  unavailableReasonKey,
  uninstallCounts,
  uninstallExplanation,
  visibleCandidates,
} = await import('@/shared/uninstall')
const { useApplicationsStore } = await import('@/stores/applications')
const { useToastStore } = await import('@/stores/toasts')
const { applyLanguage } = await import('@/i18n')
type Candidate = import('@/services/applications').ApplicationUninstallCandidate
type Catalog = import('@/services/applications').ApplicationUninstallCatalog
type BatchResult = import('@/services/applications').ApplicationUninstallBatchResult

const LOCALES = ['en-US', 'ja-JP', 'zh-CN', 'zh-TW'] as const
const messages = Object.fromEntries(
  LOCALES.map((locale) => [locale, JSON.parse(fs.readFileSync(path.join(__dirname, '../../src/locales', `${locale}.json`), 'utf8'))]),
) as Record<string, Record<string, unknown>>
const lookup = (tree: Record<string, unknown>, key: string) =>
  key.split('.').reduce<unknown>((node, part) => (node as Record<string, unknown> | undefined)?.[part], tree)

function candidate(applicationId: string, fields: Partial<Candidate> = {}): Candidate {
  return {
    applicationId,
    primaryIdentifier: applicationId,
    sourceIdentities: [],
    name: applicationId,
    publisher: null,
    estimatedBytes: 0,
    platform: 'windowsRegistry',
    capability: 'ready',
    recordState: 'installed',
    possibleRelatedPaths: [],
    runningProcesses: [],
    totalBytes: 10,
    defaultSelectedBytes: 10,
    associatedDataComplete: false,
    components: [{ componentId: `${applicationId}:native`, kind: 'nativeInstaller', risk: 'required', bytes: 10, fileCount: 1, defaultSelected: true }],
    ...fields,
  }
}

function catalog(candidates: Candidate[], elevationAvailable?: boolean): Catalog {
  const readyCount = candidates.filter((entry) => entry.capability === 'ready' || entry.capability === 'requiresElevation').length
  return {
    schemaVersion: 9,
    scannedAtMs: 1,
    supported: true,
    executionSupported: true,
    catalogActionable: true,
    inventoryComplete: true,
    catalogRevision: 'rev',
    candidates,
    readyCount,
    blockedCount: candidates.length - readyCount,
    hiddenCount: 0,
    relatedDirectoryCount: 0,
    relatedPathScanElapsedMs: 0,
    elapsedMs: 1,
    ...(elevationAvailable === undefined ? {} : { elevationAvailable }),
  }
}

describe('administrator-only applications where no prompt can appear', () => {
  const machine = candidate('machine', { capability: 'requiresElevation' })
  const user = candidate('user')
  const running = candidate('running', { capability: 'applicationRunning' })

  it.each([
    ['available', true, true, 'applicationUninstall.capability.requiresElevation'],
    ['unavailable', false, false, 'applicationUninstall.capability.elevationUnavailable'],
  ])('elevation %s: selectable %s, labelled by %s', (_name, available, selectable, label) => {
    expect(isSelectable(machine, available)).toBe(selectable)
    expect(capabilityLabelKey(machine, available)).toBe(label)
    expect(setApplicationSelected([], machine, true, available)).toHaveLength(selectable ? 1 : 0)
    expect(toggleComponent([], machine, 'machine:native', available)).toEqual([])
    expect(matchesStatus(machine, 'ready', available)).toBe(selectable)
    expect(matchesStatus(machine, 'unavailable', available)).toBe(!selectable)
    // Other applications are not affected.
    expect([isSelectable(user, available), isSelectable(running, available)]).toEqual([true, true])
  })

  it('select all skips them, a stale selection drops them, and the summary counts them as unavailable', () => {
    const shown = catalog([machine, user, running], false)
    const selected = selectAll([], shown.candidates, false)
    expect(selected.map((entry) => entry.applicationId)).toEqual(['user', 'running'])
    expect(canSelectMore(selected, shown.candidates, false)).toBe(false)
    expect(selectionWithin(selectAll([], shown.candidates), shown).map((entry) => entry.applicationId)).toEqual(['user', 'running'])
    expect(uninstallCounts(shown)).toEqual({ ready: 1, running: 1, unavailable: 1 })
    expect(visibleCandidates(shown, 'unavailable', '', { key: 'name', direction: 'ascending' }, 'en-US').map((entry) => entry.applicationId)).toEqual([
      'machine',
    ])
    // A catalogue that does not say (or says available) keeps them ready.
    expect(uninstallCounts(catalog([machine, user, running]))).toEqual({ ready: 2, running: 1, unavailable: 0 })
    expect(uninstallCounts(catalog([machine, user, running], true))).toEqual({ ready: 2, running: 1, unavailable: 0 })
  })

  it('a launch refused for rights or a declined prompt is named, never given an exit code', () => {
    expect(uninstallExplanation([{ status: 'failed', reason: 'nativeInstallerFailed', nativeOutcome: 'requiresElevation', nativeCode: null, releasedBytes: 0 }])).toEqual({
      key: 'applicationUninstall.native.requiresElevation',
      values: {},
    })
    expect(uninstallExplanation([{ status: 'cancelled', reason: null, nativeOutcome: 'userCancelled', releasedBytes: 0 }])).toEqual({
      key: 'applicationUninstall.native.userCancelled',
      values: {},
    })
  })
})

describe('why an application cannot be uninstalled here', () => {
  it.each([
    ['no uninstaller', { capability: 'viewOnly' }, true, 'applicationUninstall.why.noUninstaller'],
    ['files and uninstaller gone', { capability: 'viewOnly', recordState: 'orphanedRegistration' }, true, 'applicationUninstall.why.orphaned'],
    ['registration unreadable', { capability: 'viewOnly', recordState: 'unreadableRegistration' }, true, 'applicationUninstall.why.unreadable'],
    ['protected', { capability: 'protectedApplication' }, true, 'applicationUninstall.why.protected'],
    ['administrator rights not available', { capability: 'requiresElevation' }, false, 'applicationUninstall.why.elevationUnavailable'],
    ['administrator rights available', { capability: 'requiresElevation' }, true, null],
    ['ready', { capability: 'ready' }, false, null],
    ['running', { capability: 'applicationRunning' }, false, null],
  ] as const)('%s', (_name, fields, available, key) => {
    expect(unavailableReasonKey(candidate('x', fields as Partial<Candidate>), available)).toBe(key)
  })

  it('has every reason and the unavailable label in all four languages', () => {
    const keys = ['noUninstaller', 'orphaned', 'unreadable', 'protected', 'elevationUnavailable'].map((name) => `applicationUninstall.why.${name}`)
    keys.push('applicationUninstall.capability.elevationUnavailable', 'applicationUninstall.elevationUnavailable')
    for (const locale of LOCALES) for (const key of keys) expect(lookup(messages[locale], key), `${locale} ${key}`).toEqual(expect.any(String))
    // The label is the one the optimisation screen shows for the same state.
    for (const locale of LOCALES)
      expect(lookup(messages[locale], 'applicationUninstall.capability.elevationUnavailable')).toBe(
        lookup(messages[locale], 'systemOptimization.badges.elevationUnavailable'),
      )
  })
})

type Status = 'completed' | 'failed' | 'cancelled'
function batch(statuses: Status[]): BatchResult {
  const results = statuses.map((status, index) => ({
    planId: `plan-${index}`,
    applicationId: `app-${index}`,
    applicationName: `App ${index}`,
    expectedBytes: 10,
    previewedBytes: 10,
    releasedBytes: status === 'completed' ? 10 : 0,
    previewedItemCount: 1,
    affectedItemCount: status === 'completed' ? 1 : 0,
    failedItemCount: status === 'failed' ? 1 : 0,
    releasedBytesIsEstimate: true,
    restartRequired: false,
    dryRun: false,
    actions: [
      status === 'failed'
        ? { componentId: 'c', kind: 'nativeInstaller' as const, status, reason: 'nativeInstallerFailed', nativeOutcome: 'nativeFailure' as const, nativeCode: 1603, expectedBytes: 10, releasedBytes: 0 }
        : { componentId: 'c', kind: 'nativeInstaller' as const, status, expectedBytes: 10, releasedBytes: status === 'completed' ? 10 : 0 },
    ],
    historySaved: true,
  }))
  return {
    batchId: 'b',
    expectedBytes: 10 * results.length,
    previewedBytes: 10 * results.length,
    releasedBytes: results.reduce((total, entry) => total + entry.releasedBytes, 0),
    selectedApplicationCount: results.length,
    previewedApplicationCount: results.length,
    affectedApplicationCount: results.filter((entry) => entry.affectedItemCount > 0).length,
    failedApplicationCount: results.filter((entry) => entry.failedItemCount > 0).length,
    previewedItemCount: results.length,
    affectedItemCount: results.filter((entry) => entry.affectedItemCount > 0).length,
    failedItemCount: results.filter((entry) => entry.failedItemCount > 0).length,
    releasedBytesIsEstimate: true,
    restartRequired: false,
    dryRun: false,
    results,
  }
}

describe('a finished batch', () => {
  it.each([
    ['all completed', ['completed', 'completed'], { completed: 2, failed: 0, cancelled: 0 }, 'applicationUninstall.progress.finishedTitle'],
    ['one failed', ['completed', 'failed'], { completed: 1, failed: 1, cancelled: 0 }, 'applicationUninstall.progress.failedTitle'],
    ['failed, then cancelled', ['failed', 'cancelled'], { completed: 0, failed: 1, cancelled: 1 }, 'applicationUninstall.progress.cancelledTitle'],
    ['completed, then cancelled', ['completed', 'cancelled'], { completed: 1, failed: 0, cancelled: 1 }, 'applicationUninstall.progress.cancelledTitle'],
  ] as const)('%s', (_name, statuses, counts, title) => {
    expect(executionCounts(batch([...statuses]))).toEqual(counts)
    expect(executionTitleKey(counts)).toBe(title)
  })

  describe('its toast', () => {
    beforeEach(() => {
      setActivePinia(createPinia())
      resetBackend()
      applyLanguage('en-US')
    })

    it.each([
      ['a failure is not counted as completed', ['failed', 'cancelled'], 'warning', '0 completed, 1 failed, 1 cancelled'],
      ['without failures', ['completed', 'cancelled'], 'info', '1 completed, 1 cancelled'],
    ] as const)('%s', async (_name, statuses, kind, description) => {
      const store = useApplicationsStore()
      store.setUninstallCatalog(catalog([candidate('app-0'), candidate('app-1')]))
      store.uninstallPlan = { schemaVersion: 1, batchId: 'b', batchHash: 'h', createdAtMs: 1, catalogRevision: 'rev', plans: [], expectedBytes: 0 }
      answers.execute_application_uninstall_batch = () => batch([...statuses])
      await store.executeUninstall('prompt')
      const toast = useToastStore().toasts.at(-1)
      expect(toast).toMatchObject({ kind, title: 'Uninstall cancelled', description })
    })
  })
})

describe('an install date', () => {
  const zone = process.env.TZ
  afterEach(() => {
    process.env.TZ = zone
  })

  it.each([
    ['west of UTC', 'America/Los_Angeles'],
    ['east of UTC', 'Asia/Tokyo'],
    ['UTC', 'UTC'],
  ])('a date-only value keeps its day %s, without a time', (_name, timeZone) => {
    process.env.TZ = timeZone
    const installDate = Date.UTC(2024, 2, 12) // "InstallDate" 20240312
    expect(formatDate(installDate, 'en-US')).toBe('03/12/2024')
    expect(formatDate(installDate, 'ja-JP')).toBe('2024/03/12')
    expect(formatDate(installDate, 'de-DE')).toBe('12.03.2024')
  })

  it('a moment is shown as its local day; a missing one as a dash', () => {
    process.env.TZ = 'America/Los_Angeles'
    const moment = Date.UTC(2024, 2, 12, 3, 30)
    expect(formatDateTime(moment, 'en-US')).toMatch(/^03\/11\/2024\s+20:30$/)
    expect(formatDate(moment, 'en-US')).toBe('03/11/2024')
    expect([formatDate(null, 'en-US'), formatDate(Number.NaN, 'en-US')]).toEqual(['—', '—'])
  })
})
