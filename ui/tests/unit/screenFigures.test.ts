// Figures and words the screens show, rendered as the page draws them: what deleting some names
// of a hard-linked file frees, a clean-up row left for a running application, the finished
// uninstall line in the singular.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { createSSRApp, h } from 'vue'
import { renderToString } from 'vue/server-renderer'
import { resetBackend } from './support/fakeBackend'

vi.mock('@/services/ipc/client', () => import('./support/fakeBackend'))
vi.mock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))

const { i18n, applyLanguage } = await import('@/i18n')
const { useCleanupStore } = await import('@/stores/cleanup')
const { useAppStore } = await import('@/stores/app')
const { useLargeFilesStore, adjustAfterDelete } = await import('@/stores/largeFiles')
const { formatBytes } = await import('@/shared/format')
const QfCleanupResultDialog = (await import('@/components/QfCleanupResultDialog.vue')).default
const { ruleGroups } = await import('@/shared/cleanup')
const QfCleanupRuleGroup = (await import('@/components/QfCleanupRuleGroup.vue')).default
const LargeFilesView = (await import('@/views/LargeFilesView.vue')).default
type LargeFileEntry = import('@/services/largeFiles').LargeFileEntry
type LargeFileScanResult = import('@/services/largeFiles').LargeFileScanResult

const MB = 1024 * 1024

let pinia: Pinia
beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  resetBackend()
  applyLanguage('en-US')
})

/** The component drawn to HTML, teleported parts included. */
async function render(component: Parameters<typeof h>[0], props: Record<string, unknown> = {}): Promise<string> {
  const app = createSSRApp({ render: () => h(component, props) })
  app.use(pinia)
  app.use(i18n)
  const context: { teleports?: Record<string, string> } = {}
  const html = await renderToString(app, context)
  return html + Object.values(context.teleports ?? {}).join('')
}

describe('the clean-up result', () => {
  it('draws a rule left for a running application as skipped, not failed, as its totals count it', async () => {
    useCleanupStore().result = {
      planId: 'p',
      planHash: 'h',
      expectedBytes: 0,
      releasedBytes: 0,
      affectedItemCount: 0,
      failedItemCount: 3,
      dryRun: false,
      actions: [
        { ruleId: 'browser.cache', actionKind: 'delete', status: 'blocked', reasonCode: 'runningProcesses', bytesExpected: 10, releasedBytes: 0, affectedItemCount: 0, failedItemCount: 3, runningProcesses: ['browser.exe'] },
        { ruleId: 'system.temp', actionKind: 'delete', status: 'partial', reasonCode: 'accessDenied', bytesExpected: 10, releasedBytes: 5, affectedItemCount: 1, failedItemCount: 1, runningProcesses: [] },
      ],
      record: { outcome: 'completed' },
      historySaved: true,
    }
    const html = await render(QfCleanupResultDialog, { open: true })
    expect(html).toMatch(/data-total="failed"[^>]*>1</)
    expect(html).toMatch(/data-rule-id="browser.cache"[^>]*data-failed="false"[^>]*data-skipped="true"/)
    expect(html).toMatch(/data-rule-id="system.temp"[^>]*data-failed="true"/)
  })
})

describe('large files: names of one file (hard links)', () => {
  const CONCERT = 180 * MB
  const name = (file: string, fields: Partial<LargeFileEntry> = {}): LargeFileEntry => ({
    path: `C:\\Users\\alice\\Videos\\${file}`,
    name: file,
    parentPath: 'C:\\Users\\alice\\Videos',
    bytes: CONCERT,
    modifiedAtMs: null,
    fileId: '0001-concert',
    linkCount: 2,
    ...fields,
  })
  const resultOf = (entries: LargeFileEntry[]): LargeFileScanResult => ({
    scanId: 7,
    root: 'C:\\Users\\alice\\Videos',
    scannedAtMs: 0,
    minimumBytes: 100 * MB,
    totalBytes: CONCERT,
    totalCount: entries.length,
    returnedCount: entries.length,
    truncated: false,
    skippedCount: 0,
    cacheReused: false,
    entries,
  })
  function shown(entries: LargeFileEntry[], selected: string[]) {
    useAppStore().settings.largeFileMinimumBytes = 100 * MB
    const store = useLargeFilesStore()
    store.result = resultOf(entries)
    store.selected = selected.map((file) => entries.find((entry) => entry.name === file)!.path)
    return store
  }
  const lineOf = (html: string, marker: string) => {
    const found = html.match(new RegExp(`${marker}[^>]*>([^<]*)<`))
    return found ? found[1].trim() : null
  }

  it('one name of two frees nothing; both names, or the last one left, free the file once', () => {
    const two = [name('concert.mkv'), name('concert (link).mkv')]
    expect(shown(two, ['concert.mkv']).selectedFreeing).toEqual({ bytes: 0, keptNames: 1 })
    expect(shown(two, ['concert.mkv', 'concert (link).mkv']).selectedFreeing).toEqual({ bytes: CONCERT, keptNames: 0 })
    // The other name lies outside the list (another folder, below the threshold): none listed frees it.
    expect(shown([name('concert.mkv')], ['concert.mkv']).selectedFreeing).toEqual({ bytes: 0, keptNames: 1 })
    // After one name went, the one left is the file's last.
    const store = shown(two, [])
    store.result = adjustAfterDelete(store.result!, { removedPaths: [two[1].path], failed: [], releasedBytes: 0 })
    expect(store.result.entries).toEqual([{ ...two[0], linkCount: 1 }])
    expect(store.result.totalBytes).toBe(CONCERT)
    store.selected = [two[0].path]
    expect(store.selectedFreeing).toEqual({ bytes: CONCERT, keptNames: 0 })
    // A file of one name, or one whose identity the scan could not read, frees its own bytes.
    expect(shown([name('a.mkv', { fileId: '0001-a', linkCount: undefined }), name('b.mkv', { fileId: null, linkCount: undefined })], ['a.mkv', 'b.mkv']).selectedFreeing)
      .toEqual({ bytes: 2 * CONCERT, keptNames: 0 })
  })

  for (const [language, kept, names] of [
    ['en-US', /1 name of a file that keeps another name/, /File names found: 2/],
    ['ja-JP', /別の名前が残るファイルの名前 1 個/, /見つかったファイル名: 2 個/],
  ] as const) {
    it(`the screen says the selection frees nothing and counts names (${language})`, async () => {
      applyLanguage(language)
      shown([name('concert.mkv'), name('concert (link).mkv')], ['concert.mkv'])
      const html = await render(LargeFilesView)
      const selection = lineOf(html, 'class="qf-large-files__selection"')
      expect(selection).toContain(formatBytes(0))
      expect(selection).not.toContain(formatBytes(CONCERT))
      expect(selection).toMatch(kept)
      expect(lineOf(html, 'data-large-files="totals"')).toMatch(names)
      expect(lineOf(html, 'data-large-files="totals"')).toContain(formatBytes(CONCERT))
    })
  }

  for (const [language, text] of [
    ['en-US', 'The selected names will be deleted permanently and 0 B freed. 1 of them belongs to a file that keeps another name, so it frees no space now.'],
    ['ja-JP', '選択した名前を完全に削除し、0 B を解放します。そのうち 1 個は別の名前が残るファイルの名前のため、いまは容量を解放しません。'],
  ] as const) {
    it(`the confirmation promises what the deletion frees (${language})`, () => {
      applyLanguage(language)
      expect(i18n.global.t('largeFileNames.confirmDelete', { size: formatBytes(0), kept: '1' }, 1)).toContain(text)
    })
  }
})

describe('the finished uninstall line', () => {
  for (const [language, one, two] of [
    ['en-US', '1 of 1 application uninstalled', '1 of 2 applications uninstalled'],
    ['ja-JP', '1 個中 1 個のアプリをアンインストール', '2 個中 1 個のアプリをアンインストール'],
  ] as const) {
    it(`counts one application in the singular (${language})`, () => {
      applyLanguage(language)
      expect(i18n.global.t('oneApplication.finishedCounts', { completed: '1' })).toBe(one)
      expect(i18n.global.t('applicationUninstall.progress.finishedCounts', { completed: '1', total: '2' })).toBe(two)
    })
  }
})

// The project scan offers the most recent projects of many: the group says how many more it found,
// once, and says nothing when it offered them all.
describe('projects the scan did not offer', () => {
  const rule = (ruleId: string, projectsNotOffered?: number) => ({
    ruleId, category: 'dev', group: 'project', risk: 'safe', defaultSelected: false, recommendedSelected: false, bytes: 1024,
    fileCount: 1, selectable: true, status: 'found', runningProcesses: [], requiresAppClose: false, sources: [], sourceCount: 1,
    sourcesTruncated: false, ...(projectsNotOffered === undefined ? {} : { projectsNotOffered }),
  })
  it.each([
    ['en-US', 904, 'Only the 96 most recently changed projects are offered: 904 more projects were found.'],
    ['en-US', 1, 'Only the 96 most recently changed projects are offered: 1 more project was found.'],
    ['ja-JP', 1904, '最近変更された 96 個のプロジェクトのみを表示しています。ほかに 1,904 個のプロジェクトが見つかりました。'],
  ] as const)('are counted beside the result (%s, %i)', async (language, count, text) => {
    applyLanguage(language)
    const html = await render(QfCleanupRuleGroup, {
      group: 'project', disabled: false,
      rules: [rule('project.rust-build-artifacts', count), rule('project.node-build-artifacts', count)],
    })
    expect(html.split(text)).toHaveLength(2)
    const all = await render(QfCleanupRuleGroup, { group: 'project', disabled: false, rules: [rule('project.rust-build-artifacts')] })
    expect(all).not.toContain('qf-cleanup-group__note')
    applyLanguage('en-US')
  })

  // Every offered project was cleaned: the rules have nothing left to select, but 14 projects wait.
  it.each([
    ['en-US', 'Only the 96 most recently changed projects are offered: 14 more projects were found.'],
    ['ja-JP', '最近変更された 96 個のプロジェクトのみを表示しています。ほかに 14 個のプロジェクトが見つかりました。'],
  ] as const)('are still counted once the offered ones are cleaned (%s)', async (language, text) => {
    applyLanguage(language)
    const cleaned = (ruleId: string) => ({ ...rule(ruleId, 14), bytes: 0, selectable: false, status: 'clean', sourceCount: 0 })
    const rules = [cleaned('project.node-build-artifacts'), cleaned('project.rust-build-artifacts'), { ...rule('system.temp'), group: 'system', selectable: false, status: 'clean' }]
    const groups = ruleGroups(rules, (entry) => entry.ruleId)
    expect(groups.map((entry) => [entry.group, entry.rules.length, entry.projectsNotOffered])).toEqual([['project', 0, 14]])
    const html = await render(QfCleanupRuleGroup, { ...groups[0], disabled: false })
    expect(html.split(text)).toHaveLength(2)
    expect(html).not.toContain('qf-cleanup-group__rules')
    applyLanguage('en-US')
  })
})


// On a compressing volume what a deletion freed is an estimate: the toast and the history row say
// the same "about" figure, never the selection's expected bytes (the failed file included).
describe('an estimated freed figure', () => {
  const freed = 670 * MB
  const record = (releasedBytes: number | null) => ({
    schemaVersion: 2, operationId: 'large', category: 'largeFileCleanup', startedAtMs: 1, finishedAtMs: 2, outcome: 'completedWithWarnings',
    dryRun: false, selectedItemCount: 5, affectedItemCount: 4, expectedBytes: 820 * MB, releasedBytes, releasedBytesIsEstimate: true,
    failedItemCount: 1, details: null,
  })
  it.each([
    ['en-US', 'about 670 MB'],
    ['ja-JP', '約 670 MB'],
  ] as const)('reads the same in the toast and the history (%s)', async (language, figure) => {
    applyLanguage(language)
    const { reportFileDeletion } = await import('@/stores/fileDeleteResult')
    const { useToastStore } = await import('@/stores/toasts')
    const { useHistoryStore } = await import('@/stores/history')
    const HistoryView = (await import('@/views/HistoryView.vue')).default
    reportFileDeletion('large-files', 'large-file-delete-result', 'largeFiles.deleteResult', {
      removedPaths: ['C:\\a.bin', 'C:\\b.bin', 'C:\\c.bin', 'C:\\d.bin'],
      failed: [{ path: 'C:\\e.bin', message: 'in use', reason: 'resourceBusy' }],
      releasedBytes: freed,
      releasedBytesIsEstimate: true,
    })
    expect(useToastStore().toasts[0].description).toContain(figure)
    const history = useHistoryStore()
    history.records = [record(freed)] as never
    history.loaded = true
    const html = await render(HistoryView)
    expect(html).toContain(figure)
    expect(html).not.toContain('820 MB')
    // A record written before the estimate was kept has no figure: none is shown, and it says why.
    history.records = [record(null)] as never
    const unknown = await render(HistoryView)
    expect(unknown).not.toContain('820 MB')
    expect(unknown).toContain(i18n.global.t('history.sizeUnknown'))
    applyLanguage('en-US')
  })
})

// The analysis names the profile's own folder in its confirmation, and says why a protected folder
// offers no deletion, in the user's language.
describe('the analysis of protected and user folders', () => {
  it.each([
    ['en-US', 'This is your Documents folder, one of your user folders. It and everything in it (64.0 KB) will be deleted permanently. This cannot be undone.', 'Protected'],
    ['ja-JP', 'これはユーザー フォルダーの「Documents」フォルダーです。このフォルダーとその中身すべて（64.0 KB）を完全に削除します。元に戻せません。', '保護'],
  ] as const)('says what the folder is (%s)', (language, confirmation, badge) => {
    applyLanguage(language)
    expect(i18n.global.t('analysis.confirmDelete.userFolder', { name: 'Documents', size: formatBytes(64 * 1024) })).toBe(confirmation)
    expect(i18n.global.t('analysis.protected.badge')).toBe(badge)
    expect(i18n.global.t('analysis.protected.reason')).not.toBe(i18n.global.t('analysis.delete'))
    applyLanguage('en-US')
  })
})
