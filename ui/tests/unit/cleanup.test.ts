import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import fs from 'node:fs'
import path from 'node:path'

// The back end as the clean-up screen sees it: every command answers from `answers`, calls are
// recorded, and the progress listener of a running command can be fed with `emit`.
const calls: { command: string; args: Record<string, unknown> | undefined }[] = []
let answers: Record<string, (args: Record<string, unknown> | undefined) => unknown> = {}
const listeners = new Map<string, (payload: unknown) => void>()

vi.mock('@/services/ipc/client', () => ({
  invoke: vi.fn(async (command: string, args?: Record<string, unknown>) => {
    calls.push({ command, args })
    const answer = answers[command]
    if (!answer) return null
    return answer(args)
  }),
  shell: vi.fn(async () => ({})),
}))
vi.mock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))
vi.mock('@/services/ipc/events', () => ({
  listen: vi.fn(async () => () => undefined),
  withListener: vi.fn(async (name: string, handler: (payload: unknown) => void, run: () => Promise<unknown>) => {
    listeners.set(name, handler)
    try {
      return await run()
    } finally {
      listeners.delete(name)
    }
  }),
}))

const cleanupRules = await import('@/shared/cleanup')
const { mibToBytes, customRuleFromForm, customRuleForm } = await import('@/shared/customRuleForm')
const { newCustomCleanupRule } = await import('@/preferences/customCleanup')
const { useCleanupStore } = await import('@/stores/cleanup')
const { useApplicationsStore } = await import('@/stores/applications')
const { errorMessageKey, isNotConfigured } = await import('@/services/errors')
const { applicationIcons, resetApplicationIconsForTests } = await import('@/services/applications')
const { useAppStore } = await import('@/stores/app')
const { useToastStore } = await import('@/stores/toasts')
type CleanupCandidate = import('@/services/cleanup').CleanupCandidate
type CleanupScanResult = import('@/services/cleanup').CleanupScanResult
type CleanupExecutionProgress = import('@/services/cleanup').CleanupExecutionProgress
type CleanupExecutionResult = import('@/services/cleanup').CleanupExecutionResult
type Leftover = import('@/services/applications').ApplicationLeftoverCandidate

const {
  applyExecutionResult,
  bulkSelectableBytes,
  cleanupSummary,
  closeEntries,
  emptySelection,
  entriesLeftAfterClose,
  executionPercent,
  overlayRow,
  ruleGroups,
  selectedBytes,
  selectionLevel,
  selectionMode,
  setRulesSelected,
  toggleSource,
} = cleanupRules

function rule(ruleId: string, fields: Partial<CleanupCandidate> = {}): CleanupCandidate {
  const sources = fields.sources ?? []
  return {
    ruleId,
    category: 'system',
    group: 'system',
    risk: 'safe',
    defaultSelected: false,
    recommendedSelected: false,
    bytes: sources.reduce((sum, source) => sum + source.bytes, 0) || 100,
    fileCount: sources.reduce((sum, source) => sum + source.fileCount, 0) || 10,
    selectable: true,
    status: 'found',
    runningProcesses: [],
    requiresAppClose: false,
    sources,
    sourceCount: sources.length,
    sourcesTruncated: false,
    ...fields,
  }
}

const source = (path: string, bytes: number, blockReason: 'requiresClose' | null = null) => ({
  path,
  bytes,
  fileCount: 1,
  modifiedAtMs: null,
  blockReason,
})

function leftover(candidateId: string, applicationIdentifier: string, bytes: number, defaultSelected = true): Leftover {
  return { candidateId, applicationIdentifier, applicationName: applicationIdentifier, bytes, fileCount: 1, snapshotFingerprint: `fp-${candidateId}`, defaultSelected }
}

function scanOf(rules: CleanupCandidate[], fields: Partial<CleanupScanResult> = {}): CleanupScanResult {
  return {
    schemaVersion: '1.8',
    customScanId: null,
    scannedAtMs: 1000,
    disk: { name: 'Local Disk', mountPoint: 'C:\\', totalBytes: 10, availableBytes: 5, usedBytes: 5 },
    rules,
    applicationIcons: [],
    warningCount: 0,
    safeBytes: 0,
    reclaimableBytes: 0,
    elapsedMs: 1,
    ...fields,
  }
}

function progressOf(fields: Partial<CleanupExecutionProgress>): CleanupExecutionProgress {
  return {
    stage: 'cleaning',
    plannedRuleIds: [],
    currentRuleId: null,
    currentItemPath: null,
    currentRuleAffectedItemCount: 0,
    currentRuleReleasedBytes: 0,
    completedRuleResults: [],
    validatedRuleCount: 0,
    completedRuleCount: 0,
    totalRuleCount: 0,
    checkedItemCount: 0,
    checkedBytes: 0,
    affectedItemCount: 0,
    releasedBytes: 0,
    elapsedMs: 0,
    ...fields,
  }
}

function executionOf(actions: Partial<CleanupExecutionResult['actions'][number]>[], fields: Partial<CleanupExecutionResult> = {}): CleanupExecutionResult {
  const full = actions.map((action) => ({
    ruleId: 'r',
    actionKind: 'delete',
    status: 'completed',
    reasonCode: null,
    bytesExpected: 0,
    releasedBytes: 0,
    affectedItemCount: 0,
    failedItemCount: 0,
    runningProcesses: [],
    ...action,
  }))
  return {
    planId: 'plan-1',
    planHash: '0'.repeat(64),
    expectedBytes: 0,
    releasedBytes: full.reduce((sum, action) => sum + action.releasedBytes, 0),
    affectedItemCount: full.reduce((sum, action) => sum + action.affectedItemCount, 0),
    failedItemCount: full.reduce((sum, action) => sum + action.failedItemCount, 0),
    dryRun: false,
    actions: full,
    record: { outcome: 'completed' },
    historySaved: true,
    ...fields,
  }
}

beforeEach(() => {
  resetApplicationIconsForTests()
  setActivePinia(createPinia())
  calls.length = 0
  listeners.clear()
  answers = {}
})

describe('clean-up selection model', () => {
  const threeSources = rule('app.cache', {
    sources: [source('C:\\a', 10), source('C:\\b', 20), source('C:\\c', 40, 'requiresClose')],
  })

  it('a bulk selection of a rule with a blocked source includes the other sources, and that counts as all', () => {
    const selection = setRulesSelected(emptySelection(), [threeSources], ['app.cache'], true)
    expect(selection.sourceSelections).toEqual([{ ruleId: 'app.cache', mode: 'include', paths: ['C:\\a', 'C:\\b'] }])
    expect(selectionLevel(selection, threeSources)).toBe('all')
    expect(selectedBytes(selection, threeSources)).toBe(30)
    expect(bulkSelectableBytes(threeSources)).toBe(30)
    // Truncated sources: the rule is taken whole.
    expect(bulkSelectableBytes({ ...threeSources, sourcesTruncated: true })).toBe(70)
  })

  it('a rule whose every source is blocked, or that is not selectable, is not selected', () => {
    const blocked = rule('b', { sources: [source('C:\\x', 5, 'requiresClose')] })
    const unselectable = rule('u', { selectable: false })
    expect(setRulesSelected(emptySelection(), [blocked, unselectable], ['b', 'u'], true)).toEqual(emptySelection())
  })

  it('toggling sources moves between include, exclude, whole and none', () => {
    const twoSources = rule('r', { sources: [source('C:\\a', 10), source('C:\\b', 20)] })
    let selection = toggleSource(emptySelection(), twoSources, 'C:\\a')
    expect(selection.sourceSelections).toEqual([{ ruleId: 'r', mode: 'include', paths: ['C:\\a'] }])
    expect(selectionLevel(selection, twoSources)).toBe('partial')
    selection = toggleSource(selection, twoSources, 'C:\\b') // every source included: whole
    expect(selection).toEqual({ selectedRuleIds: ['r'], sourceSelections: [] })
    selection = toggleSource(selection, twoSources, 'C:\\a') // whole: exclude one
    expect(selection.sourceSelections).toEqual([{ ruleId: 'r', mode: 'exclude', paths: ['C:\\a'] }])
    expect(selectedBytes(selection, twoSources)).toBe(20)
    // Toggling the only excluded source again returns to the whole rule.
    expect(toggleSource(selection, twoSources, 'C:\\a')).toEqual({ selectedRuleIds: ['r'], sourceSelections: [] })
    // Excluding every source deselects the rule.
    expect(toggleSource(selection, twoSources, 'C:\\b')).toEqual(emptySelection())
    // Include of one path, toggled off: deselected.
    expect(toggleSource(toggleSource(emptySelection(), twoSources, 'C:\\a'), twoSources, 'C:\\a')).toEqual(emptySelection())
    // Blocked sources, unknown paths and unselectable rules are ignored.
    expect(toggleSource(emptySelection(), threeSources, 'C:\\c')).toEqual(emptySelection())
    expect(toggleSource(emptySelection(), twoSources, 'C:\\elsewhere')).toEqual(emptySelection())
    expect(toggleSource(emptySelection(), { ...twoSources, selectable: false }, 'C:\\a')).toEqual(emptySelection())
  })

  it('an exclude selection never counts below zero bytes', () => {
    const odd = rule('r', { bytes: 5, sources: [source('C:\\a', 10), source('C:\\b', 1)] })
    const selection = { selectedRuleIds: ['r'], sourceSelections: [{ ruleId: 'r', mode: 'exclude' as const, paths: ['C:\\a'] }] }
    expect(selectedBytes(selection, odd)).toBe(0)
  })

  it('the selection mode follows the recommended and the bulk-selectable rules and the leftovers', () => {
    const recommended = rule('rec', { recommendedSelected: true })
    const other = rule('other')
    const rules = [recommended, other]
    const smart = setRulesSelected(emptySelection(), rules, ['rec'], true)
    const all = setRulesSelected(emptySelection(), rules, ['rec', 'other'], true)
    const manual = setRulesSelected(emptySelection(), rules, ['other'], true)
    const leftovers = [leftover('l1', 'app', 5, true), leftover('l2', 'app', 5, false)]
    const cases: [typeof smart, string[], string, string][] = [
      [emptySelection(), [], 'none', 'none'],
      [smart, [], 'smart', 'smart'],
      [all, [], 'all', 'manual'],
      [manual, [], 'manual', 'manual'],
      [smart, ['l1'], 'smart', 'smart'],
      [smart, ['l1', 'l2'], 'smart', 'manual'],
      [all, ['l1', 'l2'], 'all', 'all'],
      [emptySelection(), ['l1'], 'none', 'manual'],
    ]
    for (const [selection, selectedIds, withoutLeftovers, withLeftovers] of cases) {
      expect(selectionMode(selection, rules)).toBe(withoutLeftovers)
      expect(selectionMode(selection, rules, { candidates: leftovers, selectedIds })).toBe(withLeftovers)
    }
  })

  it('the summary counts selectable rules with a size and applications with leftovers', () => {
    const rules = [rule('a', { bytes: 100 }), rule('b', { bytes: 0 }), rule('c', { bytes: 50, selectable: false })]
    const selection = setRulesSelected(emptySelection(), rules, ['a', 'b'], true)
    const candidates = [leftover('l1', 'x', 7), leftover('l2', 'x', 3), leftover('l3', 'y', 1)]
    expect(cleanupSummary(selection, rules, { candidates, selectedIds: ['l1', 'l3'], totalBytes: 11 })).toEqual({
      entryCount: 1 + 2,
      totalBytes: 100 + 11,
      selectedCount: 1 + 2,
      selectedBytes: 100 + 8,
    })
  })

  it('groups keep their order and show selectable rules and those waiting for elevation, largest first', () => {
    const rules = [
      rule('b', { group: 'browser', bytes: 5 }),
      rule('s2', { group: 'system', bytes: 10 }),
      rule('s1', { group: 'system', bytes: 10 }),
      rule('s3', { group: 'system', bytes: 30 }),
      rule('hidden', { group: 'system', selectable: false, status: 'clean' }),
      rule('elevated', { group: 'system', selectable: false, status: 'requiresElevation', bytes: 0 }),
      rule('c', { group: 'custom', bytes: 1 }),
    ]
    const groups = ruleGroups(rules, (entry) => entry.ruleId)
    expect(groups.map((group) => [group.group, group.rules.map((entry) => entry.ruleId)])).toEqual([
      ['custom', ['c']],
      ['system', ['s3', 's1', 's2', 'elevated']],
      ['browser', ['b']],
    ])
  })
})

describe('clean-up overlay progress', () => {
  const fileCounts = (ruleId: string) => ({ first: 10, last: 100 })[ruleId] ?? 0
  it.each([
    ['no payload yet', null, 2],
    ['validating half', progressOf({ stage: 'validating', validatedRuleCount: 1, totalRuleCount: 2 }), 14],
    ['finalizing', progressOf({ stage: 'finalizing', totalRuleCount: 2 }), 98],
    ['cleaning after validation', progressOf({ validatedRuleCount: 2, completedRuleCount: 1, totalRuleCount: 2 }), 60],
    [
      'halfway through the current rule',
      progressOf({ validatedRuleCount: 2, totalRuleCount: 2, currentRuleId: 'first', currentRuleAffectedItemCount: 5 }),
      25 + (0.5 / 2) * 70,
    ],
    ['cleaning without validation', progressOf({ completedRuleCount: 1, totalRuleCount: 2 }), 49],
    ['the total falls back to the selection', progressOf({ completedRuleCount: 1 }), 3 + (1 / 4) * 92],
  ])('%s', (_name, progress, expected) => {
    expect(executionPercent(progress, 4, fileCounts)).toBeCloseTo(expected, 6)
  })

  it('a run stuck in its last rule stays below 100', () => {
    const stuck = progressOf({
      validatedRuleCount: 3,
      completedRuleCount: 5, // capped at the total
      totalRuleCount: 3,
      currentRuleId: 'last',
      currentRuleAffectedItemCount: 1_000,
    })
    expect(executionPercent(stuck, 3, fileCounts)).toBeCloseTo(25 + ((3 + 0.95) / 3) * 70, 6)
    const lastRule = progressOf({ validatedRuleCount: 3, completedRuleCount: 2, totalRuleCount: 3, currentRuleId: 'last', currentRuleAffectedItemCount: 1_000 })
    expect(executionPercent(lastRule, 3, fileCounts)).toBeCloseTo(25 + ((3 - 1 + 0.95) / 3) * 70, 6)
  })
})

describe('clean-up overlay rows', () => {
  const done = (ruleId: string, status: string) => ({ ruleId, status, affectedItemCount: 3, releasedBytes: 30 })
  const progress = progressOf({
    currentRuleId: 'current',
    currentItemPath: '\\\\?\\C:\\x\\file.tmp',
    completedRuleResults: [done('ok', 'completed'), done('seen', 'previewed'), done('half', 'partial'), done('stopped', 'blocked'), done('broken', 'failed')],
  })
  it.each([
    ['ok', 'completed', { kind: 'completed', count: 3, bytes: 30 }],
    ['seen', 'completed', { kind: 'checked', count: 3, bytes: 30 }],
    ['half', 'skipped', { kind: 'partial', count: 3, bytes: 30 }],
    ['stopped', 'skipped', { kind: 'skipped' }],
    ['broken', 'skipped', { kind: 'skipped' }],
    ['current', 'active', { kind: 'path', path: '\\\\?\\C:\\x\\file.tmp' }],
    ['later', 'pending', { kind: 'none' }],
  ])('%s is %s', (ruleId, state, detail) => {
    expect(overlayRow(ruleId, progress)).toEqual({ state, detail })
  })

  it('the current rule says validating, waiting for the previous installations, or processing', () => {
    const validating = progressOf({ stage: 'validating', currentRuleId: 'r', currentItemPath: 'C:\\x' })
    expect(overlayRow('r', validating).detail).toEqual({ kind: 'validating' })
    const waiting = progressOf({ currentRuleId: 'special.windows-previous-installations' })
    expect(overlayRow('special.windows-previous-installations', waiting).detail).toEqual({ kind: 'waiting' })
    expect(overlayRow('r', progressOf({ currentRuleId: 'r' })).detail).toEqual({ kind: 'processing' })
    expect(overlayRow('r', null)).toEqual({ state: 'pending', detail: { kind: 'none' } })
  })
})

describe('applications to close', () => {
  const blocking = (ruleId: string, processes: string[]) => rule(ruleId, { requiresAppClose: true, runningProcesses: processes })

  it('groups selected rules that share a running process and leaves out dedicated cleaners', () => {
    const rules = [
      blocking('browser.b', ['Browser.exe ', 'helper.exe']),
      blocking('browser.a', ['browser.exe']),
      blocking('editor.x', ['editor.exe']),
      blocking('special.sync', ['sync.exe']),
      blocking('unselected', ['browser.exe']),
      rule('plain'),
    ]
    const entries = closeEntries(rules, ['browser.b', 'browser.a', 'editor.x', 'special.sync', 'plain'], (name) =>
      name === 'helper.exe' ? 'data:helper' : null,
    )
    expect(entries).toEqual([
      { id: 'browser.a:browser.b', ruleIds: ['browser.a', 'browser.b'], processes: ['Browser.exe ', 'helper.exe'], icon: 'data:helper' },
      { id: 'editor.x', ruleIds: ['editor.x'], processes: ['editor.exe'], icon: null },
    ])
  })

  it('after a close, only failed targets or those with processes left remain, with those processes', () => {
    const entries = closeEntries([blocking('a', ['one.exe', 'two.exe']), blocking('b', ['three.exe'])], ['a', 'b'])
    const result = {
      mode: 'graceful' as const,
      matchedProcessCount: 3,
      requestedProcessCount: 3,
      remainingProcessCount: 1,
      failedTargetCount: 1,
      elapsedMs: 5,
      targets: [
        { targetId: 'a', status: 'failed', matchedProcessCount: 2, requestedProcessCount: 2, remainingProcesses: ['two.exe'] },
        { targetId: 'b', status: 'completed', matchedProcessCount: 1, requestedProcessCount: 1, remainingProcesses: [] },
      ],
    }
    expect(entriesLeftAfterClose(entries, result)).toEqual([{ id: 'a', ruleIds: ['a'], processes: ['two.exe'], icon: null }])
  })
})

describe('a clean-up result applied to the shown scan', () => {
  const sources = [source('C:\\a', 10), source('C:\\b', 20), source('C:\\c', 40)]

  it('cleans completed rules, keeps what a source selection left, shrinks rules with a partial effect', () => {
    const scan = scanOf([
      rule('whole', { bytes: 100, risk: 'safe' }),
      rule('narrowed', { sources, risk: 'recoverable', requiresAppClose: true }),
      rule('partial', { bytes: 100, fileCount: 10, sources }),
      rule('untouched', { bytes: 7, risk: 'safe' }),
      rule('blocked', { bytes: 9 }),
    ])
    const selection = {
      selectedRuleIds: ['whole', 'narrowed', 'partial', 'blocked'],
      sourceSelections: [
        { ruleId: 'narrowed', mode: 'include' as const, paths: ['C:\\a'] },
        { ruleId: 'partial', mode: 'exclude' as const, paths: ['C:\\c'] },
      ],
    }
    const result = executionOf([
      { ruleId: 'whole', status: 'completed', releasedBytes: 100, affectedItemCount: 10 },
      { ruleId: 'narrowed', status: 'completed', releasedBytes: 10, affectedItemCount: 1 },
      { ruleId: 'partial', status: 'partial', releasedBytes: 30, affectedItemCount: 4 },
      { ruleId: 'blocked', status: 'blocked', reasonCode: 'runningProcesses' },
    ])
    const applied = applyExecutionResult(scan, selection, result)
    const byId = Object.fromEntries(applied.scan.rules.map((entry) => [entry.ruleId, entry]))
    expect(byId.whole).toMatchObject({ bytes: 0, sources: [], selectable: false, status: 'clean' })
    expect(byId.narrowed).toMatchObject({ bytes: 60, fileCount: 2, selectable: true, status: 'requiresClose' })
    expect(byId.narrowed.sources.map((entry) => entry.path)).toEqual(['C:\\b', 'C:\\c'])
    expect(byId.partial).toMatchObject({ bytes: 70, fileCount: 6, sources: [], sourcesTruncated: true, selectable: true })
    expect(byId.blocked.bytes).toBe(9)
    expect(applied.scan.reclaimableBytes).toBe(60 + 70 + 7 + 9)
    expect(applied.scan.safeBytes).toBe(70 + 7 + 9)
    expect(applied.selection).toEqual({ selectedRuleIds: ['blocked'], sourceSelections: [] })
  })

  it('a dry run changes nothing', () => {
    const scan = scanOf([rule('whole')])
    const selection = { selectedRuleIds: ['whole'], sourceSelections: [] }
    const applied = applyExecutionResult(scan, selection, executionOf([{ ruleId: 'whole', status: 'previewed' }], { dryRun: true }))
    expect(applied).toEqual({ scan, selection, changed: false })
  })
})

describe('custom rule form', () => {
  it('reads sizes in MiB and patterns as a comma-separated list', () => {
    expect([mibToBytes(''), mibToBytes('abc'), mibToBytes('-1'), mibToBytes('1.5'), mibToBytes(' 0 ')]).toEqual([
      null,
      null,
      null,
      1_572_864,
      0,
    ])
    const form = { ...customRuleForm(newCustomCleanupRule('Logs')), patternsText: ' *.log, ,*.tmp ', modifiedMode: 'olderThan' as const, modifiedDays: 7 }
    expect(customRuleFromForm(form)).toMatchObject({ namePatterns: ['*.log', '*.tmp'], modifiedTime: { mode: 'olderThan', days: 7 } })
  })
})

describe('clean-up store', () => {
  const recommended = rule('system.temp', { recommendedSelected: true, bytes: 500 })
  const optional = rule('browser.cache', { group: 'browser', bytes: 300 })
  const standardScan = scanOf([recommended, optional], { disk: { name: 'Local Disk', mountPoint: 'C:\\', totalBytes: 9, availableBytes: 1, usedBytes: 8 } })
  const leftovers = {
    schemaVersion: 1,
    scannedAtMs: 1,
    supported: true,
    inventoryComplete: true,
    accessLimited: false,
    candidates: [leftover('l1', 'old-app', 40)],
    totalBytes: 40,
    totalFileCount: 1,
    skippedCount: 0,
    elapsedMs: 1,
  }

  it('a standard scan selects the recommended rules, updates the system volume and scans leftovers', async () => {
    answers.scan_cleanup_candidates = () => standardScan
    answers.scan_application_leftovers = () => leftovers
    const cleanup = useCleanupStore()
    await cleanup.scanCandidates({ mode: 'standard' })
    expect(calls.map((call) => call.command)).toEqual(['scan_cleanup_candidates', 'scan_application_leftovers'])
    expect(calls[0].args).toEqual({ scanScope: { mode: 'standard' } })
    expect(cleanup.selectedRuleIds).toEqual(['system.temp'])
    expect(useAppStore().disk?.availableBytes).toBe(1)
    expect(useApplicationsStore().selectedLeftoverIds).toEqual(['l1'])
    expect(cleanup.operation).toBe('idle')
  })

  it('a custom scope without the standard rules clears earlier leftovers and remembers its scan id', async () => {
    answers.scan_cleanup_candidates = () => standardScan
    answers.scan_application_leftovers = () => leftovers
    const cleanup = useCleanupStore()
    await cleanup.scanCandidates({ mode: 'standard' })
    calls.length = 0
    answers.scan_cleanup_candidates = () => ({ ...standardScan, customScanId: 42 })
    const customRule = { ...newCustomCleanupRule('Logs'), roots: ['C:\\logs'] }
    await cleanup.scanCandidates({ mode: 'custom', includeStandardRules: false, rules: [customRule] })
    expect(calls.map((call) => call.command)).toEqual(['scan_cleanup_candidates'])
    expect(useApplicationsStore().leftovers).toBeNull()
    expect(cleanup.scanScope).toEqual({ mode: 'custom', includeStandardRules: false, rules: [customRule], scanId: 42 })
  })

  it('a failed leftover scan is reported, keeps the clean-up result and runs again after the next scan', async () => {
    answers.scan_cleanup_candidates = () => standardScan
    answers.scan_application_leftovers = () => {
      throw { code: 'operationFailed', retryable: true, details: { operation: 'scan_application_leftovers' } }
    }
    const cleanup = useCleanupStore()
    await cleanup.scanCandidates({ mode: 'standard' })
    expect(useAppStore().errorCode).toBe('operationFailed')
    await cleanup.scanCandidates({ mode: 'standard' })
    expect(calls.map((call) => call.command)).toEqual([
      'scan_cleanup_candidates',
      'scan_application_leftovers',
      'scan_cleanup_candidates',
      'scan_application_leftovers',
    ])
    expect(useApplicationsStore().leftovers).toBeNull()
    expect(cleanup.scan).toEqual(standardScan)
  })

  it('application icons that failed are not asked for again during the run; other paths still are', async () => {
    answers.get_application_icons = () => {
      throw { code: 'operationFailed', retryable: false, details: { operation: 'get_application_icons' } }
    }
    const first = await applicationIcons(['C:\\a.exe', 'C:\\b.exe'])
    const again = await applicationIcons(['C:\\a.exe'])
    answers.get_application_icons = () => [{ path: 'C:\\c.exe', dataUrl: 'data:image/png;base64,AA==' }]
    const other = await applicationIcons(['C:\\c.exe'])
    expect(calls.map((call) => call.command)).toEqual(['get_application_icons', 'get_application_icons'])
    expect([...first.values()]).toEqual([null, null])
    expect([...again.values()]).toEqual([null])
    expect([...other.values()]).toEqual(['data:image/png;base64,AA=='])
  })

  it('an answer with a reason is shown with the reason\'s message', () => {
    const app = useAppStore()
    app.reportError({ code: 'operationFailed', retryable: false, details: { operation: 'delete_paths', reason: 'itemChanged' } })
    expect([app.errorCode, app.errorReason]).toEqual(['operationFailed', 'itemChanged'])
    expect(errorMessageKey({ code: 'operationFailed', retryable: false, details: { operation: 'x', reason: 'itemChanged' } })).toBe(
      'errorReasons.itemChanged.message',
    )
    expect(errorMessageKey({ code: 'operationFailed', retryable: true, details: { operation: 'x' } })).toBe('errors.operationFailed')
  })

  it('a clean-up refused on a full disk, and a copy that stays with its folder, are shown with their reasons in every language', () => {
    const app = useAppStore()
    const locale = (name: string) =>
      JSON.parse(fs.readFileSync(path.join(__dirname, '../../src/locales', `${name}.json`), 'utf8')) as Record<string, Record<string, Record<string, string>>>
    for (const reason of ['diskFull', 'referenceCopy']) {
      const refusal = { code: 'operationFailed', retryable: true, details: { operation: 'execute_cleanup', reason } }
      app.reportError(refusal)
      expect([app.errorCode, app.errorReason]).toEqual(['operationFailed', reason])
      expect(errorMessageKey(refusal)).toBe(`errorReasons.${reason}.message`)
      for (const name of ['en-US', 'ja-JP', 'zh-CN', 'zh-TW']) {
        const messages = locale(name)
        expect(messages.errorReasons[reason].title, `${name} ${reason}`).toEqual(expect.any(String))
        expect(messages.errorReasons[reason].message, `${name} ${reason}`).toEqual(expect.any(String))
      }
    }
    expect(locale('en-US').errorReasons.diskFull.message).toMatch(/^The disk is full/)
  })

  it('a service that is not set up is told apart from a failure worth retrying', () => {
    const notConfigured = { code: 'operationFailed', retryable: false, details: { operation: 'submit_feedback', reason: 'notConfigured' } }
    expect(isNotConfigured(notConfigured)).toBe(true)
    expect(isNotConfigured({ ...notConfigured, details: { operation: 'submit_feedback' } })).toBe(false)
    expect(errorMessageKey(notConfigured)).toBe('errorReasons.notConfigured.message')
  })

  it('a scan the user cancelled says so; the previous result stays', async () => {
    const cleanup = useCleanupStore()
    answers.scan_cleanup_candidates = () => standardScan
    await cleanup.scanCandidates({ mode: 'standard' })
    answers.scan_cleanup_candidates = async () => {
      await cleanup.cancelScan()
      throw { code: 'operationCancelled', retryable: false, details: { operation: 'scan_cleanup_candidates' } }
    }
    await cleanup.scanCandidates({ mode: 'standard' })
    expect(cleanup.scanCancelled).toBe(true)
    expect(cleanup.scan).toEqual(standardScan)
    expect(useAppStore().errorCode).toBeNull()
    answers.scan_cleanup_candidates = () => standardScan
    await cleanup.scanCandidates({ mode: 'standard' })
    expect(cleanup.scanCancelled).toBe(false)
  })

  it('a cancelled scan is not reported; a failed cancel call goes back to scanning and is reported', async () => {
    const cleanup = useCleanupStore()
    answers.scan_cleanup_candidates = async () => {
      await cleanup.cancelScan()
      throw { code: 'operationCancelled', retryable: false, details: { operation: 'scan_cleanup_candidates' } }
    }
    await cleanup.scanCandidates({ mode: 'standard' })
    expect(calls.map((call) => call.command)).toEqual(['scan_cleanup_candidates', 'cancel_cleanup_scan'])
    expect(useAppStore().errorCode).toBeNull()

    let release: () => void = () => undefined
    answers.scan_cleanup_candidates = () => new Promise((resolve) => (release = () => resolve(standardScan)))
    answers.cancel_cleanup_scan = () => {
      throw { code: 'operationFailed', retryable: true, details: { operation: 'cancel_cleanup_scan' } }
    }
    answers.scan_application_leftovers = () => leftovers
    const scanning = cleanup.scanCandidates({ mode: 'standard' })
    await vi.waitFor(() => expect(cleanup.operation).toBe('scanning'))
    await cleanup.cancelScan()
    expect(cleanup.operation).toBe('scanning')
    expect(useAppStore().errorCode).toBe('operationFailed')
    release()
    await scanning
    expect(cleanup.scan).toEqual(standardScan)
  })

  it('a deep clean-up sends the selection, then deletes the leftovers with the same id and shows one toast', async () => {
    answers.scan_cleanup_candidates = () => standardScan
    answers.scan_application_leftovers = () => leftovers
    const cleanup = useCleanupStore()
    await cleanup.scanCandidates({ mode: 'standard' })
    answers.execute_cleanup = () =>
      executionOf([{ ruleId: 'system.temp', releasedBytes: 500, affectedItemCount: 3 }])
    answers.execute_application_leftovers = () => ({
      planId: 'p',
      expectedBytes: 40,
      releasedBytes: 40,
      affectedItemCount: 1,
      failedItemCount: 0,
      dryRun: false,
      actions: [{ candidateId: 'l1', status: 'completed', releasedBytes: 40 }],
      historySaved: true,
    })
    answers.get_system_disk = () => standardScan.disk
    answers.list_history = () => []
    calls.length = 0
    expect(await cleanup.runDeepCleanup()).toBe(true)
    const execute = calls.find((call) => call.command === 'execute_cleanup')
    const removal = calls.find((call) => call.command === 'execute_application_leftovers')
    expect(execute?.args).toMatchObject({
      request: { ruleIds: ['system.temp'], sourceSelections: [], dryRun: false },
      scanScope: { mode: 'standard' },
    })
    expect(removal?.args).toEqual({
      reviewedItems: [{ candidateId: 'l1', expectedBytes: 40, expectedFileCount: 1, expectedSnapshotFingerprint: 'fp-l1' }],
      dryRun: false,
      deepCleanupOperationId: execute?.args?.deepCleanupOperationId,
    })
    expect(cleanup.rules.find((entry) => entry.ruleId === 'system.temp')?.status).toBe('clean')
    expect(useApplicationsStore().leftoverCandidates).toEqual([])
    const toast = useToastStore().toasts.find((entry) => entry.id === 'deep-cleanup-result')
    expect(toast?.kind).toBe('success')
    expect(toast?.description).toContain('540')
    expect(useAppStore().deepCleanupRunning).toBe(false)
  })

  // The toast is written from its key and values: switched to Japanese, every part of it is
  // Japanese, and the freed figure a compressing volume could only estimate says "about" in both.
  it('a deep clean-up toast follows a language switch whole and says an estimated figure as one', async () => {
    const { applyLanguage } = await import('@/i18n')
    applyLanguage('en-US')
    answers.scan_cleanup_candidates = () => standardScan
    answers.scan_application_leftovers = () => null
    const cleanup = useCleanupStore()
    await cleanup.scanCandidates({ mode: 'standard' })
    cleanup.setRulesSelected(['system.temp'], true)
    answers.execute_cleanup = () => ({
      ...executionOf([{ ruleId: 'system.temp', releasedBytes: 1_500_000, affectedItemCount: 30 }]),
      releasedBytesIsEstimate: true,
    })
    answers.get_system_disk = () => standardScan.disk
    answers.list_history = () => []
    expect(await cleanup.runDeepCleanup()).toBe(true)
    const toast = () => useToastStore().toasts.find((entry) => entry.id === 'deep-cleanup-result')
    expect([toast()?.title, toast()?.description]).toEqual(['Clean-up finished', '30 items removed, about 1.43 MB released, 0 failed'])
    applyLanguage('ja-JP')
    useToastStore().rewrite()
    expect([toast()?.title, toast()?.description]).toEqual([
      'クリーンアップが完了しました',
      '30 項目を削除し、約 1.43 MB を解放しました。0 項目は失敗しました',
    ])
    applyLanguage('zh-CN')
    useToastStore().rewrite()
    expect(toast()?.description).toBe('已删除 30 项，释放约 1.43 MB，0 项失败')
    applyLanguage('en-US')
  })

  it('a clean-up cancelled during the clean-up step never starts the leftover deletion', async () => {
    answers.scan_cleanup_candidates = () => standardScan
    answers.scan_application_leftovers = () => leftovers
    const cleanup = useCleanupStore()
    await cleanup.scanCandidates({ mode: 'standard' })
    answers.execute_cleanup = async () => {
      await cleanup.cancelExecution()
      // The first progress event after the request sends the cancel once more, and only once.
      listeners.get('cleanup-execution-progress')?.(progressOf({ plannedRuleIds: ['system.temp'], totalRuleCount: 1 }))
      listeners.get('cleanup-execution-progress')?.(progressOf({ plannedRuleIds: ['system.temp'], totalRuleCount: 1 }))
      throw { code: 'operationCancelled', retryable: false, details: { operation: 'execute_cleanup' } }
    }
    calls.length = 0
    expect(await cleanup.runDeepCleanup()).toBe(false)
    expect(calls.map((call) => call.command)).toEqual(['execute_cleanup', 'cancel_cleanup_execution', 'cancel_cleanup_execution'])
    expect(useAppStore().errorCode).toBeNull()
    expect(useToastStore().toasts).toEqual([])
  })

  it('the elevated re-scan replaces the rule only in the scan it was started for', async () => {
    const waiting = rule('special.windows-previous-installations', { status: 'requiresElevation', selectable: false, bytes: 0 })
    answers.scan_cleanup_candidates = () => scanOf([waiting, recommended])
    answers.scan_application_leftovers = () => leftovers
    const cleanup = useCleanupStore()
    await cleanup.scanCandidates({ mode: 'standard' })
    const measured = { ...waiting, status: 'found', selectable: true, bytes: 900, risk: 'safe' }
    answers.scan_windows_previous_installations_with_privileges = () => measured
    await cleanup.scanPreviousInstallationsWithPrivileges()
    expect(cleanup.scan?.rules[0]).toEqual(measured)
    expect(cleanup.scan?.reclaimableBytes).toBe(1400)

    answers.scan_cleanup_candidates = () => scanOf([waiting], { scannedAtMs: 5 })
    await cleanup.scanCandidates({ mode: 'standard' })
    answers.scan_windows_previous_installations_with_privileges = async () => {
      cleanup.scan = scanOf([waiting], { scannedAtMs: 6 })
      return measured
    }
    await cleanup.scanPreviousInstallationsWithPrivileges()
    expect(cleanup.scan?.rules[0]).toEqual(waiting)
  })

  it('a rescan of selected volumes that are gone asks for the volumes again', async () => {
    answers.scan_cleanup_candidates = () => standardScan
    answers.scan_application_leftovers = () => leftovers
    answers.list_disks = () => [standardScan.disk, { ...standardScan.disk, mountPoint: 'D:\\' }]
    const cleanup = useCleanupStore()
    await cleanup.scanCandidates({ mode: 'selectedVolumes', volumeMountPoints: ['D:\\'] })
    expect(cleanup.rememberedMountPoints).toEqual(['D:\\'])
    expect(await cleanup.rescan()).toBe(true)
    answers.list_disks = () => [standardScan.disk]
    calls.length = 0
    expect(await cleanup.rescan()).toBe(false)
    expect(calls.map((call) => call.command)).toEqual(['list_disks'])
  })
})

describe('an application that keeps rules from running', () => {
  const { actionsBlockedByApplications, distinctApplications, rulesLeftWhileRunning } = cleanupRules
  const waiting = (ruleId: string, runningProcesses: string[], fields: Partial<CleanupCandidate> = {}) =>
    rule(ruleId, { runningProcesses, requiresAppClose: true, status: runningProcesses.length > 0 ? 'requiresClose' : 'found', ...fields })
  const actionsOf = (actions: Partial<CleanupExecutionResult['actions'][number]>[]) => executionOf(actions).actions

  it.each([
    [['Ollama', 'ollama'], ['Ollama']],
    [['ollama.exe', 'Ollama.EXE ', 'Code.exe'], ['ollama.exe', 'Code.exe']],
    [['', 'a'], ['a']],
    [[], []],
  ])('is named once, letter case ignored: %j', (processes, names) => {
    expect(distinctApplications(processes)).toEqual(names)
  })

  it('is named once in the reason a rule was skipped', async () => {
    const { applyLanguage } = await import('@/i18n')
    const { ruleActionMessage } = await import('@/i18n/ruleNames')
    applyLanguage('en-US')
    const [skipped] = actionsOf([{ status: 'blocked', reasonCode: 'runningProcesses', runningProcesses: ['Ollama', 'ollama'] }])
    expect(ruleActionMessage(skipped)).toBe('Skipped while Ollama is running')
  })

  it('is warned of in the plan for the selected rules the close flow cannot close it for', () => {
    const rules = [
      waiting('special.ai-model-ollama', ['Ollama', 'ollama']),
      waiting('special.ai-model-hugging-face', []),
      waiting('browser.cache', ['chrome.exe']),
      waiting('special.codex-archived-sessions', ['Codex'], { requiresAppClose: false }),
      waiting('special.not-selected', ['x.exe']),
    ]
    const selected = ['special.ai-model-ollama', 'special.ai-model-hugging-face', 'browser.cache', 'special.codex-archived-sessions']
    expect(rulesLeftWhileRunning(rules, selected)).toEqual([{ ruleId: 'special.ai-model-ollama', applications: ['Ollama'] }])
    expect(rulesLeftWhileRunning(rules, ['browser.cache'])).toEqual([])
  })

  it('is given as the reason in the result for the items its rules left', () => {
    const actions = actionsOf([
      { ruleId: 'special.ai-model-ollama', status: 'blocked', reasonCode: 'runningProcesses', failedItemCount: 2, runningProcesses: ['Ollama', 'ollama'] },
      { ruleId: 'dev.npm-cache', affectedItemCount: 3 },
      { ruleId: 'dev.pip-cache', status: 'partial', reasonCode: 'itemsSkipped', failedItemCount: 1 },
    ])
    expect(actionsBlockedByApplications(actions)).toEqual([{ ruleId: 'special.ai-model-ollama', applications: ['Ollama'], failedItemCount: 2 }])
  })
})

describe('a rule withheld for a repository', () => {
  const withheld = {
    reason: 'repositoryWork',
    repository: 'C:\\Users\\alice\\.cargo\\git\\checkouts\\dep-1f2e\\abc1234',
    work: ['changes', 'unpushedCommits'],
  }
  const notApplicable = (fields: Partial<CleanupCandidate> = {}) =>
    rule('dev.cargo-cache', { group: 'development', status: 'notApplicable', available: false, selectable: false, bytes: 0, ...fields })

  it('is shown with its reason instead of vanishing, and only then', () => {
    const groups = cleanupRules.ruleGroups([notApplicable({ withheld }), notApplicable({ ruleId: 'dev.gradle-cache' })], (r) => r.ruleId)
    expect(groups.map((group) => [group.group, group.rules.map((r) => r.ruleId)])).toEqual([['development', ['dev.cargo-cache']]])
  })

  it.each([
    [
      'en-US',
      'Kept: the repository at C:\\Users\\alice\\.cargo\\git\\checkouts\\dep-1f2e\\abc1234 holds your work (uncommitted changes and commits no remote holds).',
      'Kept: the repository at C:\\x\\pkg could not be read, so it may hold your work.',
      'Kept: a repository tracks files in C:\\Users\\alice\\.gradle\\caches.',
    ],
    [
      'ja-JP',
      '保持しました: C:\\Users\\alice\\.cargo\\git\\checkouts\\dep-1f2e\\abc1234 のリポジトリにあなたの作業があります (コミットされていない変更、どのリモートにもないコミット)。',
      '保持しました: C:\\x\\pkg のリポジトリを読み取れなかったため、あなたの作業が含まれている可能性があります。',
      '保持しました: リポジトリが C:\\Users\\alice\\.gradle\\caches 内のファイルを管理しています。',
    ],
  ])('says why in %s, on the screen and in the history', async (language, work, unreadable, tracked) => {
    const { loadLanguage } = await import('@/i18n')
    const { ruleActionMessage, ruleWithheldMessage } = await import('@/i18n/ruleNames')
    await loadLanguage(language)
    expect(ruleWithheldMessage(withheld)).toBe(work)
    expect(ruleWithheldMessage({ reason: 'repositoryUnreadable', repository: 'C:\\x\\pkg', work: [] })).toBe(unreadable)
    expect(ruleWithheldMessage({ reason: 'trackedByRepository', repository: 'C:\\Users\\alice\\.gradle\\caches', work: [] })).toBe(tracked)
    // Withheld after the scan: the record says why, not that the check failed.
    const [whole, part] = executionOf([
      { ruleId: 'dev.cargo-cache', status: 'failed', reasonCode: 'preflightFailed', failedItemCount: 1, withheld },
      { ruleId: 'dev.npm-cache', status: 'completed', withheld },
    ]).actions
    expect(ruleActionMessage(whole)).toBe(work)
    expect(ruleActionMessage(part).endsWith(work)).toBe(true)
    expect(ruleActionMessage({ ...whole, withheld: undefined })).not.toBe(work)
  })
})
