// The clean-up and history screens' figures: a user's rule named in the history as its record kept
// it, an application that keeps rules from running named once in the plan and the result, what an
// unfinished record shows as released, and the one meaning of the history's Items column.
import { beforeEach, describe, expect, it } from 'vitest'
import { applyLanguage } from '@/i18n'
import { ruleActionMessage, ruleDisplayName } from '@/i18n/ruleNames'
import type { CleanupActionResult, CleanupCandidate } from '@/services/cleanup'
import { actionsBlockedByApplications, distinctApplications, rulesLeftWhileRunning } from '@/shared/cleanup'
import { confirmedSize, recordedRuleNames, recordItemCount, recordSize, type OperationRecord } from '@/shared/history'

const CUSTOM_ID = 'custom.3c5d461f-2d8a-4178-9b1e-5f0a6c2d7e90'

const record = (fields: Partial<OperationRecord>): OperationRecord =>
  ({
    schemaVersion: 2,
    operationId: 'x',
    category: 'deepCleanup',
    startedAtMs: 1,
    finishedAtMs: 2,
    outcome: 'completed',
    dryRun: false,
    selectedItemCount: 4,
    affectedItemCount: 120,
    expectedBytes: 915_000_000,
    releasedBytes: 0,
    releasedBytesIsEstimate: false,
    failedItemCount: 0,
    details: { type: 'deepCleanup', payload: { cleanup: null, applicationLeftovers: null } },
    ...fields,
  }) as OperationRecord

const cleanupRecord = (ruleNames?: { ruleId: string; name: string }[]) =>
  record({
    details: {
      type: 'deepCleanup',
      payload: { cleanup: { selectedRuleIds: [CUSTOM_ID], expectedBytes: 10, actions: [], ruleNames }, applicationLeftovers: null },
    },
  })

beforeEach(() => applyLanguage('en-US'))

describe("a user's rule in the history", () => {
  it('is named as its record kept it, also after the rule was renamed or deleted', () => {
    const kept = recordedRuleNames(cleanupRecord([{ ruleId: CUSTOM_ID, name: 'Old setup leftovers' }]))
    expect(ruleDisplayName(CUSTOM_ID, [], kept)).toBe('Old setup leftovers')
    const renamed = [{ id: CUSTOM_ID.slice('custom.'.length), name: 'Setup leftovers (2024)' }]
    expect(ruleDisplayName(CUSTOM_ID, renamed, kept)).toBe('Old setup leftovers')
  })

  it('falls back to the saved rule for a record written before names were kept, and never shows its id', () => {
    const older = recordedRuleNames(cleanupRecord())
    expect(older).toEqual([])
    expect(ruleDisplayName(CUSTOM_ID, [{ id: CUSTOM_ID.slice(7), name: 'Old setup leftovers' }], older)).toBe('Old setup leftovers')
    const unknown = ruleDisplayName(CUSTOM_ID, [], older)
    expect(unknown).toBe('Custom rule (no longer saved)')
    applyLanguage('ja-JP')
    expect(ruleDisplayName(CUSTOM_ID)).not.toMatch(/3c5d461f/i)
  })

  it('leaves catalogue rules to their localized names', () => {
    expect(ruleDisplayName('dev.npm-cache', [], [{ ruleId: 'dev.npm-cache', name: 'ignored' }])).not.toBe('ignored')
  })
})

const candidate = (ruleId: string, runningProcesses: string[], fields: Partial<CleanupCandidate> = {}): CleanupCandidate => ({
  ruleId,
  category: 'ai',
  group: 'ai',
  risk: 'safe',
  defaultSelected: true,
  recommendedSelected: true,
  bytes: 410,
  fileCount: 2,
  selectable: true,
  status: runningProcesses.length > 0 ? 'requiresClose' : 'found',
  runningProcesses,
  requiresAppClose: true,
  sources: [],
  sourceCount: 0,
  sourcesTruncated: false,
  ...fields,
})

const action = (ruleId: string, fields: Partial<CleanupActionResult>): CleanupActionResult => ({
  ruleId,
  actionKind: 'delete',
  status: 'completed',
  reasonCode: null,
  bytesExpected: 0,
  releasedBytes: 0,
  affectedItemCount: 0,
  failedItemCount: 0,
  runningProcesses: [],
  ...fields,
})

describe('an application that keeps rules from running', () => {
  it.each([
    [['Ollama', 'ollama'], ['Ollama']],
    [['ollama.exe', 'Ollama.EXE ', 'Code.exe'], ['ollama.exe', 'Code.exe']],
    [['', 'a'], ['a']],
    [[], []],
  ])('is named once, letter case ignored: %j', (processes, names) => {
    expect(distinctApplications(processes)).toEqual(names)
  })

  it('is named once in the reason a rule was skipped', () => {
    const message = ruleActionMessage(action('special.ai-model-ollama', { status: 'blocked', reasonCode: 'runningProcesses', runningProcesses: ['Ollama', 'ollama'] }))
    expect(message).toBe('Skipped while Ollama is running')
  })

  it('is warned of in the plan for the selected rules the close flow cannot close it for', () => {
    const rules = [
      candidate('special.ai-model-ollama', ['Ollama', 'ollama']),
      candidate('special.ai-model-hugging-face', []),
      candidate('browser.cache', ['chrome.exe']),
      candidate('special.codex-archived-sessions', ['Codex'], { requiresAppClose: false }),
      candidate('special.not-selected', ['x.exe']),
    ]
    const selected = ['special.ai-model-ollama', 'special.ai-model-hugging-face', 'browser.cache', 'special.codex-archived-sessions']
    expect(rulesLeftWhileRunning(rules, selected)).toEqual([{ ruleId: 'special.ai-model-ollama', applications: ['Ollama'] }])
    expect(rulesLeftWhileRunning(rules, ['browser.cache'])).toEqual([])
  })

  it('is given as the reason in the result for the items its rules left', () => {
    const actions = [
      action('special.ai-model-ollama', { status: 'blocked', reasonCode: 'runningProcesses', failedItemCount: 2, runningProcesses: ['Ollama', 'ollama'] }),
      action('dev.npm-cache', { affectedItemCount: 3 }),
      action('dev.pip-cache', { status: 'partial', reasonCode: 'itemsSkipped', failedItemCount: 1 }),
    ]
    expect(actionsBlockedByApplications(actions)).toEqual([{ ruleId: 'special.ai-model-ollama', applications: ['Ollama'], failedItemCount: 2 }])
  })
})

describe('the history columns', () => {
  const uninstallDetails = (actions: { status: string; releasedBytes: number }[][]) => ({
    type: 'applicationUninstall' as const,
    payload: {
      batchId: 'b',
      restartRequired: false,
      applications: actions.map((list, index) => ({
        applicationName: `App ${index}`,
        actions: list.map((entry) => ({ componentId: 'c', kind: 'nativeInstaller', expectedBytes: 0, ...entry })),
      })),
    },
  })

  it('shows no released size for an interrupted uninstall that confirmed nothing, only what it planned', () => {
    const interrupted = record({
      category: 'applicationUninstall',
      outcome: 'interrupted',
      releasedBytes: null,
      details: uninstallDetails([[], []]),
    })
    expect(confirmedSize(interrupted)).toBeNull()
    expect(recordSize(interrupted)).toEqual({ bytes: 915_000_000, estimated: true })
  })

  it('shows as released what an interrupted uninstall confirmed before it stopped', () => {
    const interrupted = record({
      category: 'applicationUninstall',
      outcome: 'interrupted',
      releasedBytes: null,
      releasedBytesIsEstimate: true,
      details: uninstallDetails([[{ status: 'completed', releasedBytes: 300 }], []]),
    })
    expect(confirmedSize(interrupted)).toEqual({ bytes: 300, estimated: true })
  })

  it('confirms nothing released for an open record of another kind', () => {
    expect(confirmedSize(record({ outcome: 'running' }))).toBeNull()
  })

  it.each([
    ['an uninstall', record({ category: 'applicationUninstall', details: uninstallDetails([[{ status: 'completed', releasedBytes: 1 }]]) })],
    ['a duplicate deletion', record({ category: 'duplicateFileCleanup', details: { type: 'duplicateFileCleanup', payload: { items: [], omittedItemCount: 0 } } })],
    ['a clean-up', record({})],
    ['an interrupted clean-up', record({ outcome: 'interrupted', affectedItemCount: 0 })],
  ])('counts the selected items for %s', (_kind, entry) => {
    expect(recordItemCount(entry)).toBe(4)
  })
})
