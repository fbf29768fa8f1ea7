import { beforeEach, describe, expect, it, vi } from 'vitest'
import { calls, resetBackend } from './support/fakeBackend'

vi.mock('@/services/ipc/client', () => import('./support/fakeBackend'))
vi.mock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))

const { checkFolder, folderRefusal } = await import('@/services/folders')
const { normalName, typedPath } = await import('@/shared/paths')
const { applyLanguage, translate } = await import('@/i18n')

const LINK = 'C:\\Users\\alice\\LinkDocs'
const DOCUMENTS = 'C:\\Users\\alice\\Documents'
const DOWNLOADS = 'C:\\Users\\alice\\Downloads'

/** The back end of a machine where LinkDocs is a link to Documents. */
function folderAnswer(args: Record<string, unknown> | undefined) {
  const [requestedPath] = (args?.paths as string[]) ?? []
  const found: Record<string, string> = {
    [LINK.toLowerCase()]: DOCUMENTS,
    [DOCUMENTS.toLowerCase()]: DOCUMENTS,
    '\\\\?\\c:\\users\\alice': 'C:\\Users\\alice',
    'c:\\users\\alice': 'C:\\Users\\alice',
    // Windows' own names for Downloads: not a link on the way.
    'c:\\users\\alice\\..\\alice\\downloads': DOWNLOADS,
    'c:\\users\\alice\\downloads.': DOWNLOADS,
    'c:/users/alice/./downloads/': DOWNLOADS,
    'c:\\users\\alice\\downloads \\': DOWNLOADS,
    // A link whose name differs from its target only by a final dot is still a link.
    'c:\\users\\alice\\linkdocs.': DOCUMENTS,
  }
  const path = found[requestedPath.trim().toLowerCase()]
  if (path) return { schemaVersion: 1, directories: [{ requestedPath, path }], rejectedCount: 0, redirectedCount: path === requestedPath ? 0 : 1, rejected: [] }
  const reason = /^[A-Za-z]:\\|^\\\\/.test(requestedPath) ? 'folderNotFound' : 'relativePath'
  return { schemaVersion: 1, directories: [], rejectedCount: 1, redirectedCount: 0, rejected: [{ requestedPath, reason }] }
}

beforeEach(() => {
  resetBackend({ filter_directory_paths: folderAnswer })
  applyLanguage('en-US')
})

describe('a folder path as typed or pasted', () => {
  it.each([
    ['"C:\\Users\\alice\\Documents"', DOCUMENTS],
    ['  "C:\\Users\\alice\\Documents"  ', DOCUMENTS],
    ['" C:\\Users\\alice "', 'C:\\Users\\alice'],
    ['C:\\Users\\alice', 'C:\\Users\\alice'],
    ['"', '"'],
    ['"C:\\Users', '"C:\\Users'],
  ])('%j is checked as %j', (typed, path) => {
    expect(typedPath(typed)).toBe(path)
  })
})

describe('a typed folder checked before it is taken', () => {
  it('a way through a link is not taken: it is refused as such, naming the folder it leads to', async () => {
    expect(await checkFolder(LINK)).toEqual({ kind: 'redirected', path: LINK, leadsTo: DOCUMENTS })
    expect(await folderRefusal(LINK)).toBe('pathContainsLink')
  })

  it('a folder is taken in the form the back end shows it, never in a long-path form', async () => {
    expect(await checkFolder('\\\\?\\C:\\Users\\alice')).toEqual({ kind: 'folder', path: 'C:\\Users\\alice', renamed: false })
    expect(await checkFolder('c:\\users\\alice')).toEqual({ kind: 'folder', path: 'C:\\Users\\alice', renamed: false })
    expect(await folderRefusal('c:\\users\\alice')).toBeNull()
  })

  // Windows names these paths C:\Users\alice\Downloads itself, before it opens anything: no link
  // is on the way, so the folder is taken under that name and the field says so.
  it.each([
    'C:\\Users\\alice\\..\\alice\\Downloads',
    'C:\\Users\\alice\\Downloads.',
    'C:/Users/alice/./Downloads/',
    'C:\\Users\\alice\\Downloads \\',
  ])('%j is the folder Downloads under its usual name, not a link', async (typed) => {
    expect(await checkFolder(typed)).toEqual({ kind: 'folder', path: DOWNLOADS, renamed: true })
    expect(await folderRefusal(typed)).toBeNull()
  })

  it('a link is refused as one whatever else the typed name has', async () => {
    expect(await checkFolder(`${LINK}.`)).toEqual({ kind: 'redirected', path: `${LINK}.`, leadsTo: DOCUMENTS })
    expect(await folderRefusal(`${LINK}.`)).toBe('pathContainsLink')
  })

  it.each([
    ['C:\\Users\\alice\\..\\alice\\Downloads', 'C:\\Users\\alice\\Downloads'],
    ['C:\\..\\..\\Users', 'C:\\Users'],
    ['C:\\Users\\alice\\Downloads. .', 'C:\\Users\\alice\\Downloads'],
    ['C:\\Users\\...\\alice', 'C:\\Users\\alice'],
    ['C:\\Users\\.', 'C:\\Users'],
    ['C:\\', 'C:\\'],
    ['\\\\server\\share\\a\\..\\b.', '\\\\server\\share\\b'],
    ['\\\\?\\C:\\Users\\alice\\Downloads.', '\\\\?\\C:\\Users\\alice\\Downloads.'],
    ['Users\\..\\alice', 'Users\\..\\alice'],
    ['C:Users', 'C:Users'],
  ])('Windows names %j as %j', (typed, name) => {
    expect(normalName(typed)).toBe(name)
  })

  it.each([
    ['en-US', '“C:\\Users\\alice\\Downloads.” is C:\\Users\\alice\\Downloads: the folder is taken under this name.'],
    ['ja-JP', '「C:\\Users\\alice\\Downloads.」は C:\\Users\\alice\\Downloads です。このフォルダーをこの名前で使います。'],
  ])('the field says under which name the folder was taken, in %s', (language, text) => {
    applyLanguage(language)
    expect(translate('folderPicker.takenAs', { typed: `${DOWNLOADS}.`, path: DOWNLOADS })).toBe(text)
  })

  it('a path without a drive is refused for that reason', async () => {
    expect(await checkFolder('Users\\alice')).toEqual({ kind: 'refused', reason: 'relativePath' })
    expect(calls.map((call) => call.args)).toEqual([{ paths: ['Users\\alice'] }])
  })

  it.each(['en-US', 'ja-JP', 'zh-CN', 'zh-TW'] as const)('the new refusals and notes are worded in %s', (language) => {
    applyLanguage(language)
    const english = (key: string) => {
      applyLanguage('en-US')
      const text = translate(key)
      applyLanguage(language)
      return text
    }
    for (const key of [
      'errorReasons.relativePath.title',
      'errorReasons.relativePath.message',
      'errorReasons.folderAccessDenied.title',
      'errorReasons.folderAccessDenied.message',
      'folderPicker.leadsTo',
      'folderPicker.useTarget',
      'folderPicker.notTaken',
      'cleanup.custom.folderRedirected',
    ]) {
      const text = translate(key, { target: DOCUMENTS, path: LINK })
      expect(text).not.toBe(key)
      if (language !== 'en-US') expect(text).not.toBe(english(key))
    }
    expect(translate('folderPicker.leadsTo', { target: DOCUMENTS })).toContain(DOCUMENTS)
  })
})
