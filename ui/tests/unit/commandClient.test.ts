import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { commandErrorReason, isCommandError } from '@/services/errors'
import { invoke, invokeRaw, shell } from '@/services/ipc/client'
import { listen } from '@/services/ipc/events'
import { resetTransportForTests } from '@/services/ipc/transport'
import { encodeFileNameHeader } from '@/services/feedback'
import { resolveFolders } from '@/services/folders'
import { observeWindowMaximized } from '@/services/window'

describe('CommandError recognition', () => {
  const valid = { code: 'operationBusy', details: { operation: 'analyze_path', reason: 'scanResourcesReleasing' }, retryable: true }

  it.each([
    ['a complete error', valid, true],
    ['an unknown code', { ...valid, code: 'somethingElse' }, false],
    ['a non-string detail', { ...valid, details: { operation: 'x', count: 3 } }, false],
    ['details that are null', { ...valid, details: null }, false],
    ['details that are an array', { ...valid, details: ['x'] }, false],
    ['retryable that is not a boolean', { ...valid, retryable: 'yes' }, false],
    ['a plain string', 'invalid args `path` for command', false],
    ['an exception', new Error('boom'), false],
  ])('%s', (_label, value, expected) => {
    expect(isCommandError(value)).toBe(expected)
  })

  it('recognises only the known reasons', () => {
    expect(commandErrorReason(valid)).toBe('scanResourcesReleasing')
    expect(commandErrorReason({ ...valid, details: { operation: 'x', reason: 'diskOnFire' } })).toBeNull()
    expect(commandErrorReason({ ...valid, details: { operation: 'x' } })).toBeNull()
  })
})

describe('command client over the loopback host', () => {
  const fetchMock = vi.fn<typeof fetch>()

  beforeEach(() => {
    resetTransportForTests({ kind: 'loopback', baseUrl: 'http://127.0.0.1:4100/', token: 'f00d' })
    vi.stubGlobal('fetch', fetchMock)
  })
  afterEach(() => {
    fetchMock.mockReset()
    vi.unstubAllGlobals()
    resetTransportForTests()
  })

  function answer(status: number, body: string, headers: Record<string, string> = {}) {
    fetchMock.mockResolvedValueOnce(new Response(body, { status, headers }))
  }

  it('posts JSON arguments with the token and resolves with the result', async () => {
    answer(200, '{"name":"C:","mountPoint":"C:\\\\"}', { 'content-type': 'application/json' })
    await expect(invoke('get_system_disk', { refresh: true })).resolves.toEqual({ name: 'C:', mountPoint: 'C:\\' })
    const [url, init] = fetchMock.mock.calls[0]
    expect(url).toBe('http://127.0.0.1:4100/ipc/get_system_disk')
    expect(init?.method).toBe('POST')
    expect(init?.body).toBe('{"refresh":true}')
    expect((init?.headers as Record<string, string>)['x-quillfern-token']).toBe('f00d')
  })

  it('sends an empty body without arguments and reads null results', async () => {
    answer(200, 'null')
    await expect(invoke('cancel_analysis')).resolves.toBeNull()
    expect(fetchMock.mock.calls[0][1]?.body).toBeNull()
  })

  it('rejects with the CommandError of a command failure', async () => {
    const error = { code: 'permissionDenied', details: { operation: 'list_disks' }, retryable: false }
    answer(500, JSON.stringify(error), { 'x-quillfern-error': 'command' })
    const rejection = await invoke('list_disks').catch((value: unknown) => value)
    expect(rejection).toEqual(error)
    expect(isCommandError(rejection)).toBe(true)
  })

  it("rejects with the shell's text when the shell refuses", async () => {
    answer(400, 'missing argument `paths`', { 'x-quillfern-error': 'shell', 'content-type': 'text/plain' })
    await expect(shell('store.load', { file: 'other.json' })).rejects.toBe('missing argument `paths`')
    expect(fetchMock.mock.calls[0][0]).toBe('http://127.0.0.1:4100/shell/store.load')
  })

  it('rejects with an Error for any other answer', async () => {
    answer(401, 'unauthorized')
    const rejection = await invoke('list_disks').catch((value: unknown) => value)
    expect(rejection).toBeInstanceOf(Error)
    expect(isCommandError(rejection)).toBe(false)
  })

  it('uploads raw bytes with the file headers', async () => {
    answer(200, '{"token":"t1","displayName":"é.png","mimeType":"image/png","size":3}')
    await invokeRaw('stage_feedback_attachment', new Uint8Array([1, 2, 3]), {
      'x-quillfern-file-name': encodeFileNameHeader('é.png'),
      'x-quillfern-mime-type': 'image/png',
    })
    const headers = fetchMock.mock.calls[0][1]?.headers as Record<string, string>
    expect(headers['content-type']).toBe('application/octet-stream')
    expect(headers['x-quillfern-file-name']).toBe('w6kucG5n')
    expect(encodeFileNameHeader('??>')).toBe('Pz8-')
  })

  it('refuses more than 64 folders without asking the back end', async () => {
    const paths = Array.from({ length: 65 }, (_, index) => `C:\\f${index}`)
    const rejection = await resolveFolders(paths).catch((value: unknown) => value)
    expect(commandErrorReason(rejection)).toBe('folderSelectionLimitExceeded')
    expect(fetchMock).not.toHaveBeenCalled()
  })

  it('fails folder validation when a required folder did not resolve', async () => {
    answer(200, JSON.stringify({ schemaVersion: 1, directories: [{ requestedPath: 'C:\\a', path: 'C:\\a' }], rejectedCount: 1, redirectedCount: 0 }))
    const rejection = await resolveFolders(['C:\\a', 'C:\\gone'], { requireAll: true }).catch((value: unknown) => value)
    expect(rejection).toMatchObject({ code: 'invalidInput', retryable: true, details: { reason: 'folderUnavailable' } })
  })
})

describe('window host', () => {
  afterEach(() => {
    vi.unstubAllGlobals()
    resetTransportForTests()
  })

  it('posts to the custom scheme and receives events through the injected callback', async () => {
    const host: { __quillfernEvent?: (name: string, payload: unknown) => void } = {}
    vi.stubGlobal('window', host)
    resetTransportForTests({ kind: 'window', baseUrl: 'quillfern://app/', token: 'beef' })
    const fetchMock = vi.fn<typeof fetch>().mockResolvedValue(new Response('"installed"'))
    vi.stubGlobal('fetch', fetchMock)

    await expect(invoke('get_app_distribution')).resolves.toBe('installed')
    expect(fetchMock.mock.calls[0][0]).toBe('quillfern://app/ipc/get_app_distribution')

    const received: unknown[] = []
    const unlisten = await listen('analysis-progress', (payload) => received.push(payload))
    host.__quillfernEvent?.('analysis-progress', { operationId: 7 })
    host.__quillfernEvent?.('large-files-progress', { operationId: 8 })
    unlisten()
    host.__quillfernEvent?.('analysis-progress', { operationId: 9 })
    expect(received).toEqual([{ operationId: 7 }])
  })

  it('logs a maximise observer that cannot be installed and stops an installed one', async () => {
    const listeners = new Set<unknown>()
    const host = {
      addEventListener: vi.fn((_name: string, listener: unknown) => void listeners.add(listener)),
      removeEventListener: vi.fn((_name: string, listener: unknown) => void listeners.delete(listener)),
    }
    vi.stubGlobal('window', host)
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    resetTransportForTests({ kind: 'window', baseUrl: 'quillfern://app/', token: 'beef' })
    const fetchMock = vi.fn<typeof fetch>().mockResolvedValue(new Response('null'))
    vi.stubGlobal('fetch', fetchMock)

    const stop = observeWindowMaximized(() => undefined)
    expect(listeners.size).toBe(1)
    stop()
    expect(listeners.size).toBe(0)
    expect(fetchMock).not.toHaveBeenCalled()

    host.addEventListener.mockImplementation(() => {
      throw new Error('no resize events')
    })
    observeWindowMaximized(() => undefined)()
    expect(fetchMock.mock.calls.map(([url, init]) => [url, JSON.parse(String(init?.body))])).toEqual([
      [
        'quillfern://app/shell/log.write',
        { level: 'error', message: '[application-window] main_window_maximize_observer_failed' },
      ],
    ])
    quiet.mockRestore()
  })
})
