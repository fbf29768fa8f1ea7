import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { SUPPORTED_LOCALES, resolveLocale } from '@/i18n/locales'
import { applyLanguage } from '@/i18n'
import { fallbackRuleName, ruleActionMessage, ruleCategoryLabel, ruleDisplayName, ruleImpact } from '@/i18n/ruleNames'
import { parseCustomCleanupPreferences } from '@/preferences/customCleanup'
import { defaultSettings, parseAppSettings } from '@/preferences/settings'
import { parseStorageScopePreferences } from '@/preferences/storageScope'
import { validatePortableDownloadUrl } from '@/stores/appUpdate'
import { UPDATE_SERVICE_ORIGIN } from '@/config'

describe('locale resolution', () => {
  it.each([
    [['zh-HK', 'en-GB'], 'zh-TW'],
    [['pt-BR'], 'en-US'],
    [['zh-Hans-CN'], 'zh-CN'],
    [['fr'], 'en-US'],
    [['fr-FR', ' JA '], 'ja-JP'],
    [['zh'], 'zh-CN'],
    [['zh-Hant'], 'zh-TW'],
    [['english'], 'en-US'],
    [[], 'en-US'],
  ])('%j resolves to %s', (languages, locale) => {
    expect(resolveLocale(languages)).toBe(locale)
  })
})

describe('application settings', () => {
  const stored = { ...defaultSettings('ja-JP', 1024) }

  it('accepts a complete document', () => {
    expect(parseAppSettings(stored, 1024)).toEqual(stored)
  })

  it('reads a preset of the other unit base as the same preset', () => {
    const settings = parseAppSettings({ ...stored, largeFileMinimumBytes: 100_000_000, duplicateFileMinimumBytes: 200_000 }, 1024)
    expect(settings.largeFileMinimumBytes).toBe(100 * 1_048_576)
    expect(settings.duplicateFileMinimumBytes).toBe(200 * 1024)
  })

  it.each([
    ['a sixth key', { ...stored, extra: true }, 'Invalid app settings document'],
    ['a missing key', { language: 'en-US' }, 'Invalid app settings document'],
    ['an array', [], 'Invalid app settings document'],
    ['an unknown language', { ...stored, language: 'fr-FR' }, 'Invalid app settings value'],
    ['an unknown theme', { ...stored, theme: 'blue' }, 'Invalid app settings value'],
    ['a size that is no preset', { ...stored, largeFileMinimumBytes: 123 }, 'Invalid app settings value'],
    ['a non-finite size', { ...stored, duplicateFileMinimumBytes: Number.POSITIVE_INFINITY }, 'Invalid app settings value'],
    ['an unknown keeper rule', { ...stored, duplicateKeeperRule: 'largest' }, 'Invalid app settings value'],
  ])('refuses %s', (_label, value, message) => {
    expect(() => parseAppSettings(value, 1024)).toThrow(message)
  })
})

describe('storage scope preferences', () => {
  it('keeps paths in display form and refuses duplicates', () => {
    expect(
      parseStorageScopePreferences({ selectedPaths: { analysis: ' \\\\?\\D:\\Data ' }, recentFolders: ['D:\\Data'] }),
    ).toEqual({ selectedPaths: { analysis: 'D:\\Data' }, recentFolders: ['D:\\Data'] })
    expect(() => parseStorageScopePreferences({ selectedPaths: {}, recentFolders: ['C:\\a', 'c:/A/'] })).toThrow(
      'Duplicate recent storage folders',
    )
    expect(() => parseStorageScopePreferences({ selectedPaths: { history: 'C:\\' }, recentFolders: [] })).toThrow(
      'Invalid storage scope selection',
    )
  })
})

describe('custom clean-up preferences', () => {
  const rule = {
    schemaVersion: 1,
    id: 'rule-1',
    name: '  Temp files ',
    roots: ['C:\\work\\sub', 'C:\\work'],
    namePatterns: [' *.tmp '],
    minimumBytes: null,
    maximumBytes: 10,
    modifiedTime: { mode: 'olderThan', days: 30 },
    recursive: true,
  }
  const document = (rules: unknown[]) => ({ schemaVersion: 1, rules })

  it('normalises a valid rule and defaults the standard rules switch', () => {
    const parsed = parseCustomCleanupPreferences(document([rule]))
    expect(parsed.includeStandardRules).toBe(true)
    expect(parsed.rules[0]).toMatchObject({ name: 'Temp files', roots: ['C:\\work'], namePatterns: ['*.tmp'] })
  })

  it.each([
    ['a pattern with two asterisks in a row', { ...rule, namePatterns: ['a**b'] }, 'patternInvalid'],
    ['3,651 days', { ...rule, modifiedTime: { mode: 'newerThan', days: 3651 } }, 'modifiedTimeInvalid'],
    ['two roots with one key', { ...rule, roots: ['C:\\Work', 'c:/work/'] }, 'directoryInvalid'],
    ['minimum above maximum', { ...rule, minimumBytes: 11 }, 'sizeRangeInvalid'],
    ['a fractional size', { ...rule, minimumBytes: 1.5 }, 'sizeLimitInvalid'],
    ['an empty name', { ...rule, name: '   ' }, 'ruleNameInvalid'],
    ['an id with a dot', { ...rule, id: 'a.b' }, 'ruleInvalid'],
  ])('refuses %s', (_label, candidate, code) => {
    expect(() => parseCustomCleanupPreferences(document([candidate]))).toThrow(
      `Invalid custom cleanup preferences: ${code}`,
    )
  })

  it('refuses duplicate ids, too many rules and another schema', () => {
    expect(() => parseCustomCleanupPreferences(document([rule, rule]))).toThrow('duplicateRuleId')
    expect(() => parseCustomCleanupPreferences(document(Array(21).fill(rule)))).toThrow('ruleCountInvalid')
    expect(() => parseCustomCleanupPreferences({ schemaVersion: 2, rules: [] })).toThrow('schemaVersionMismatch')
  })
})

describe('display texts', () => {
  it('derives a rule name from its id', () => {
    expect(fallbackRuleName('dev.rust.build-cache_temp')).toBe('Build Cache Temp')
  })

  it('shows the translated rule texts of the active language, the fallback name for an unknown rule', () => {
    try {
      applyLanguage('zh-TW')
      expect(ruleDisplayName('dev.pip-cache')).toBe('pip 快取')
      expect(ruleImpact('system.user-temp')).toBe('通常沒有影響，應用程式會視需要重新建立暫存檔。')
      expect(ruleCategoryLabel('browser')).not.toBe('browser')
      expect(ruleActionMessage({ status: 'blocked' })).not.toBe('blocked')
      expect(ruleDisplayName('dev.unknown-tool-cache')).toBe('Unknown Tool Cache')
    } finally {
      applyLanguage('en-US')
    }
  })

  it('says how many items a rule left in place, in the plural form of the count', () => {
    const skipped = (failedItemCount: number) => ruleActionMessage({ status: 'partial', reasonCode: 'itemsSkipped', failedItemCount })
    expect(skipped(1)).toBe('1 item was left in place: in use, protected, or not a plain file')
    expect(skipped(1088)).toBe('1,088 items were left in place: in use, protected, or not plain files')
    expect(ruleActionMessage({ status: 'blocked', reasonCode: 'runningProcesses', runningProcesses: ['a.exe', 'b.exe'], failedItemCount: 1 })).toBe(
      'Skipped while a.exe, b.exe is running',
    )
    try {
      applyLanguage('ja-JP')
      expect(skipped(3)).toBe('3 件の項目を削除せずに残しました：使用中、保護対象、または通常のファイルではありません')
    } finally {
      applyLanguage('en-US')
    }
  })

  it('names and explains every rule of the Windows scan in every language', () => {
    const rulesDir = fileURLToPath(new URL('../../../rules', import.meta.url))
    const ruleFiles = ['windows', 'projects'].flatMap((folder) =>
      (fs.readdirSync(path.join(rulesDir, folder), { recursive: true }) as string[])
        .filter((file) => file.endsWith('.toml'))
        .map((file) => path.join(rulesDir, folder, file)),
    )
    const catalogueIds = ruleFiles.map((file) => /^id = "([^"]+)"/m.exec(fs.readFileSync(file, 'utf8'))?.[1])
    expect(catalogueIds.length).toBeGreaterThan(100)
    // The dedicated cleaners' rules come from the fixed table, not from the catalogue files.
    const fixedTable = fs.readFileSync(new URL('../../../core/cleanup/cleaners/fixed_rules.hpp', import.meta.url), 'utf8')
    const specialIds = [...new Set(fixedTable.match(/"special\.[a-z0-9-]+"/g)!.map((quoted) => quoted.slice(1, -1)))]
    expect(specialIds).toHaveLength(26)
    const ruleIds = [...catalogueIds, ...specialIds]
    for (const locale of SUPPORTED_LOCALES) {
      const table = JSON.parse(fs.readFileSync(new URL(`../../src/locales/${locale}.json`, import.meta.url), 'utf8'))
      const entries: Record<string, Record<string, string>> = table.cleanupRules.entries
      const incomplete = ruleIds.filter((id) => !id || !['name', 'description', 'impact'].every((key) => entries[id]?.[key]?.trim()))
      expect(incomplete, locale).toEqual([])
    }
  })

  it('accepts only the update service download address for portable updates', () => {
    const url = `${UPDATE_SERVICE_ORIGIN}/api/updates/1.2.0/windows/x86_64/download?distribution=portable`
    expect(validatePortableDownloadUrl(url, '1.2.0')).toBe(url)
    for (const bad of [`${url}&x=1`, `${url}#top`, url.replace('1.2.0', '1.3.0'), url.replace(UPDATE_SERVICE_ORIGIN, 'https://example.org')]) {
      expect(() => validatePortableDownloadUrl(bad, '1.2.0')).toThrow('unsupported download URL')
    }
    expect(() => validatePortableDownloadUrl(undefined, '1.2.0')).toThrow('missing its download URL')
  })
})
