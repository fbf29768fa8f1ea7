import { beforeEach, describe, expect, it, vi } from 'vitest'

// The back end answers get_file_icons from `answer`; every call is recorded.
const calls: { requests: { path: string; kind: string; mode: string }[] }[] = []
let answer: (requests: { path: string; kind: string; mode: string }[]) => unknown = () => ({ assignments: [], assets: [] })
const warnings: { scope: string; event: string }[] = []

vi.mock('@/services/ipc/client', () => ({
  invoke: vi.fn(async (command: string, args: { requests: { path: string; kind: string; mode: string }[] }) => {
    expect(command).toBe('get_file_icons')
    calls.push(args)
    return answer(args.requests)
  }),
  shell: vi.fn(async () => ({})),
}))
vi.mock('@/services/logging', () => ({
  log: { info: vi.fn(), warn: vi.fn((scope: string, event: string) => warnings.push({ scope, event })), error: vi.fn() },
}))

const { fileIcon, fileIconRequest, typeKey, resetFileIconsForTests, cachedFileIcon } = await import('@/services/fileIcons')

// Answers as the back end does: files by extension share "ext:" assets, everything else by path.
function backend(requests: { path: string; kind: string; mode: string }[]) {
  const assets = new Map<string, string>()
  const assignments = requests.map((request) => {
    const key = typeKey(request as never) ?? `path:${request.path}`
    assets.set(key, `data:image/png;base64,${btoa(key)}`)
    return { ...request, iconKey: key }
  })
  return { assignments, assets: [...assets].map(([iconKey, dataUrl]) => ({ iconKey, dataUrl })) }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('file icons', () => {
  beforeEach(() => {
    resetFileIconsForTests()
    calls.length = 0
    warnings.length = 0
    answer = backend
    vi.useRealTimers()
  })

  it('97 requests give calls of 96 and 1', async () => {
    const icons = Array.from({ length: 97 }, (_, i) => fileIcon(fileIconRequest(`C:\\apps\\tool${i}.exe`, 'file')))
    const resolved = await Promise.all(icons)
    expect(calls.map((call) => call.requests.length)).toEqual([96, 1])
    expect(resolved.every((icon) => icon?.startsWith('data:image/png;base64,'))).toBe(true)
  })

  it('shares one request per type and answers later files of that type from the type cache', async () => {
    const [first, second] = await Promise.all([
      fileIcon(fileIconRequest('C:\\a\\one.PDF', 'file')),
      fileIcon(fileIconRequest('C:\\b\\two.pdf', 'file')),
    ])
    expect(calls).toHaveLength(1)
    expect(calls[0].requests.map((request) => request.path)).toEqual(['C:\\a\\one.PDF'])
    expect(second).toBe(first)
    expect(await fileIcon(fileIconRequest('C:\\c\\three.pdf', 'file'))).toBe(first)
    expect(calls).toHaveLength(1)
  })

  it('keys requests by kind, mode and path and joins a pending one', async () => {
    const request = fileIconRequest('C:\\Custom', 'directory')
    const [a, b] = await Promise.all([fileIcon(request), fileIcon({ ...request })])
    expect(a).toBe(b)
    expect(calls).toHaveLength(1)
    expect(calls[0].requests).toEqual([{ path: 'C:\\Custom', kind: 'directory', mode: 'automatic' }])
    expect(fileIconRequest('C:\\x.txt', 'file', 'generic').mode).toBe('automatic')
    expect(typeKey(fileIconRequest('C:\\x', 'directory', 'generic'))).toBe('kind:folder')
    expect(typeKey(fileIconRequest('C:\\x', 'directory'))).toBeNull()
    expect(typeKey(fileIconRequest('C:\\README', 'file'))).toBe('kind:file')
    expect(typeKey(fileIconRequest('C:\\.gitignore', 'file'))).toBe('kind:file')
    expect(typeKey(fileIconRequest('C:\\a\\Link.LNK', 'file'))).toBeNull()
  })

  it('resolves a failed or malformed batch with no icon and tries again after 15 s', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    const request = fileIconRequest('C:\\a\\x.txt', 'file')
    answer = () => {
      throw new Error('offline')
    }
    expect(await fileIcon(request)).toBeNull()
    expect(warnings).toEqual([{ scope: 'file-icons', event: 'load-failed' }])
    expect(cachedFileIcon(request)).toBeNull()
    vi.setSystemTime(Date.now() + 15_001)
    answer = () => ({ assignments: 'nope' })
    expect(await fileIcon(request)).toBeNull()
    expect(warnings.at(-1)).toEqual({ scope: 'file-icons', event: 'invalid-response' })
    vi.setSystemTime(Date.now() + 15_001)
    answer = backend
    expect(await fileIcon(request)).toMatch(/^data:image\/png/)
    expect(calls).toHaveLength(3)
    await settle()
  })

  it('keeps icons for 300 s', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    const request = fileIconRequest('C:\\a\\app.exe', 'file')
    await fileIcon(request)
    vi.setSystemTime(Date.now() + 299_000)
    await fileIcon(request)
    expect(calls).toHaveLength(1)
    vi.setSystemTime(Date.now() + 2_000)
    await fileIcon(request)
    expect(calls).toHaveLength(2)
  })
})
