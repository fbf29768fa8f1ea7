import { beforeEach, describe, expect, it, vi } from 'vitest'
import { calls, resetBackend } from './support/fakeBackend'

vi.mock('@/services/ipc/client', () => import('./support/fakeBackend'))
vi.mock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))

const { checkFolder, folderRefusal } = await import('@/services/folders')
const { typedPath } = await import('@/shared/paths')
const { applyLanguage, translate } = await import('@/i18n')

const LINK = 'C:\\Users\\alice\\LinkDocs'
const DOCUMENTS = 'C:\\Users\\alice\\Documents'

/** The back end of a machine where LinkDocs is a link to Documents. */
function folderAnswer(args: Record<string, unknown> | undefined) {
  const [requestedPath] = (args?.paths as string[]) ?? []
  const found: Record<string, string> = {
    [LINK.toLowerCase()]: DOCUMENTS,
    [DOCUMENTS.toLowerCase()]: DOCUMENTS,
    '\\\\?\\c:\\users\\alice': 'C:\\Users\\alice',
    'c:\\users\\alice': 'C:\\Users\\alice',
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
    expect(await checkFolder('\\\\?\\C:\\Users\\alice')).toEqual({ kind: 'folder', path: 'C:\\Users\\alice' })
    expect(await checkFolder('c:\\users\\alice')).toEqual({ kind: 'folder', path: 'C:\\Users\\alice' })
    expect(await folderRefusal('c:\\users\\alice')).toBeNull()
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
