// What a finished uninstall tells the user: why an application was not removed (the native
// uninstaller's own answer with its code, else the failure's reason), in every language; the result
// toast's parts and their separator; and the history's size, which counts only what was removed.
import { describe, expect, it } from 'vitest'
import fs from 'node:fs'
import path from 'node:path'
import {
  actionsStatus,
  explanationText,
  joinParts,
  uninstallExplanation,
  uninstallResultParts,
  type UninstallActionOutcome,
} from '@/shared/uninstall'
import { recordSize, type OperationRecord } from '@/shared/history'
import type { ApplicationUninstallBatchResult } from '@/services/applications'

const LOCALES = ['en-US', 'ja-JP', 'zh-CN', 'zh-TW'] as const
const messages = Object.fromEntries(
  LOCALES.map((locale) => [locale, JSON.parse(fs.readFileSync(path.join(__dirname, '../../src/locales', `${locale}.json`), 'utf8'))]),
) as Record<(typeof LOCALES)[number], Record<string, unknown>>
const lookup = (tree: Record<string, unknown>, key: string) =>
  key.split('.').reduce<unknown>((node, part) => (node as Record<string, unknown> | undefined)?.[part], tree)
const fill = (text: string, values: Record<string, string | number>) => text.replace(/\{(\w+)\}/g, (_, name) => String(values[name]))
const plural = (text: string, count: number) => (count === 1 ? text.split(' | ')[0] : text.split(' | ').at(-1)!)

const action = (status: string, extra: Partial<UninstallActionOutcome> = {}): UninstallActionOutcome => ({ status, releasedBytes: 0, ...extra })

describe('why an application was not uninstalled', () => {
  const REASONS = [
    'applicationUnavailable', 'applicationRunning', 'processStateUnavailable', 'catalogChanged', 'componentUnavailable',
    'componentChanged', 'unsupportedExecutor', 'executionAborted', 'externalUninstallerContinuing', 'permanentDeleteFailed',
    'recoveryRequired', 'nativeInstallerFailed', 'verificationFailed',
  ]
  const NATIVE = ['unsupported', 'requiresElevation', 'userCancelled', 'registrationChanged', 'nativeFailure']

  it.each([
    ['an exit code', [action('failed', { reason: 'nativeInstallerFailed', nativeOutcome: 'nativeFailure', nativeCode: 1603 })],
      { key: 'applicationUninstall.native.nativeFailure', values: { code: 1603 } }],
    ['a registration still there', [action('failed', { reason: 'componentChanged', nativeOutcome: 'registrationChanged' })],
      { key: 'applicationUninstall.native.registrationChanged', values: {} }],
    ['a reason without a native answer', [action('failed', { reason: 'applicationRunning' })],
      { key: 'applicationUninstall.reasons.applicationRunning', values: {} }],
    ['a record written before native answers were kept', [action('failed', { reason: 'nativeInstallerFailed', nativeOutcome: null })],
      { key: 'applicationUninstall.reasons.nativeInstallerFailed', values: {} }],
    ['an uninstaller left running', [action('cancelled', { reason: 'externalUninstallerContinuing' })],
      { key: 'applicationUninstall.reasons.externalUninstallerContinuing', values: {} }],
    ['a cancel before the start', [action('cancelled')], null],
    ['a completed uninstall', [action('completed', { releasedBytes: 5 })], null],
  ])('%s', (_name, actions, expected) => {
    expect(uninstallExplanation(actions)).toEqual(expected)
  })

  it('has a text for every reason and native answer in every language, with the code in its place', () => {
    for (const locale of LOCALES) {
      for (const reason of REASONS) expect(lookup(messages[locale], `applicationUninstall.reasons.${reason}`), `${locale} ${reason}`).toEqual(expect.any(String))
      for (const outcome of NATIVE) expect(lookup(messages[locale], `applicationUninstall.native.${outcome}`), `${locale} ${outcome}`).toEqual(expect.any(String))
      expect(lookup(messages[locale], 'applicationUninstall.native.nativeFailure')).toContain('{code}')
      expect(lookup(messages[locale], 'errorReasons.uninstallerRunning.message'), locale).toEqual(expect.any(String))
    }
  })

  // An uninstaller that never started has no exit code: a per-user uninstaller that could not be
  // started in the user's session (31) and a file that cannot be run (5) say so, with the system's
  // reason; a code without a known text is told by its number.
  it.each([
    ['en-US', 31, 'The uninstaller could not be started: A device attached to the system is not functioning.'],
    ['en-US', 5, 'The uninstaller could not be started: Access is denied.'],
    ['en-US', 1392, 'The uninstaller could not be started: system error 1392.'],
    ['ja-JP', 31, 'アンインストーラーを起動できませんでした: システムに接続されたデバイスが機能していません。'],
    ['ja-JP', 5, 'アンインストーラーを起動できませんでした: アクセスが拒否されました。'],
    ['ja-JP', 1392, 'アンインストーラーを起動できませんでした: システム エラー 1392。'],
  ] as const)('%s: an uninstaller that could not be started (%i)', (locale, code, text) => {
    const explanation = uninstallExplanation([action('failed', { reason: 'nativeInstallerFailed', nativeOutcome: 'notStarted', nativeCode: code })])
    expect(explanation?.key).toBe('applicationUninstall.native.notStarted')
    const translate = (key: string, values: Record<string, string | number>) => fill(lookup(messages[locale], key) as string, values)
    expect(explanationText(explanation!, translate)).toBe(text)
    expect(explanationText(explanation!, translate)).not.toContain(String(lookup(messages[locale], 'applicationUninstall.native.nativeFailure')).split('{')[0])
  })

  it('has the texts of an uninstaller that could not be started in every language', () => {
    for (const locale of LOCALES) {
      expect(lookup(messages[locale], 'applicationUninstall.native.notStarted'), locale).toContain('{reason}')
      expect(lookup(messages[locale], 'applicationUninstall.native.notStartedWithoutReason'), locale).toEqual(expect.any(String))
      for (const code of [2, 3, 5, 31, 193, 740, 1155, 1260])
        expect(lookup(messages[locale], `applicationUninstall.systemReasons.code${code}`), `${locale} ${code}`).toEqual(expect.any(String))
      expect(lookup(messages[locale], 'applicationUninstall.systemReasons.other'), locale).toContain('{code}')
    }
  })

  it('marks an application by its actions: cancelled before failed before completed', () => {
    expect(actionsStatus([action('completed'), action('failed')])).toBe('failed')
    expect(actionsStatus([action('failed'), action('cancelled')])).toBe('cancelled')
    expect(actionsStatus([action('completed')])).toBe('completed')
  })
})

describe('the result toast', () => {
  const result = (failed: number, restart: boolean) =>
    ({ affectedApplicationCount: 3, failedApplicationCount: failed, failedItemCount: failed * 2, releasedBytes: 15_000_000, releasedBytesIsEstimate: true, restartRequired: restart }) as ApplicationUninstallBatchResult
  const english = messages['en-US'] as Record<string, unknown>
  const text = {
    removed: (count: number, size: string) => fill(plural(lookup(english, 'applicationUninstall.toast.affected') as string, count), { count, size }),
    failed: (count: number) => fill(plural(lookup(english, 'applicationUninstall.toast.failed') as string, count), { count }),
    restart: () => lookup(english, 'applicationUninstall.toast.restart') as string,
    size: (bytes: number, estimate: boolean) => (estimate ? `about ${bytes}` : `${bytes}`),
  }

  it('counts failed applications, not components, and separates every part', () => {
    expect(joinParts(uninstallResultParts(result(1, false), text))).toBe('3 applications removed · about 15000000 · 1 application could not be removed')
    expect(joinParts(uninstallResultParts(result(2, true), text))).toBe(
      '3 applications removed · about 15000000 · 2 applications could not be removed · Restart the computer to finish',
    )
    expect(uninstallResultParts(result(0, false), text)).toEqual(['3 applications removed · about 15000000'])
  })
})

describe('an uninstall record in the history', () => {
  const uninstallAction = (status: string, expectedBytes: number, releasedBytes: number) => ({ componentId: 'c', kind: 'nativeInstaller', status, expectedBytes, releasedBytes })
  const record = (estimate: boolean) =>
    ({
      schemaVersion: 2,
      operationId: 'application-uninstall-1-2',
      category: 'applicationUninstall',
      startedAtMs: 1,
      finishedAtMs: 2,
      outcome: 'completedWithWarnings',
      dryRun: false,
      selectedItemCount: 2,
      affectedItemCount: 1,
      expectedBytes: 19_000_000,
      releasedBytes: estimate ? null : 15_000_000,
      releasedBytesIsEstimate: estimate,
      failedItemCount: 1,
      details: {
        type: 'applicationUninstall',
        payload: {
          batchId: 'b',
          restartRequired: false,
          applications: [
            { applicationName: 'Removed', actions: [uninstallAction('completed', 15_000_000, 15_000_000)] },
            { applicationName: 'Failed', actions: [uninstallAction('failed', 4_000_000, 0)] },
          ],
        },
      },
    }) as OperationRecord

  it('counts only what its uninstallers removed, estimated or not', () => {
    expect(recordSize(record(true))).toEqual({ bytes: 15_000_000, estimated: true })
    expect(recordSize(record(false))).toEqual({ bytes: 15_000_000, estimated: false })
  })
})
