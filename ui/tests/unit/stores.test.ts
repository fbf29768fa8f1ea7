import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

// The shell as the stores see it: a key-value store and the update facilities.
const saved: { file: string; data: Record<string, unknown> }[] = []
let settingsDocument: Record<string, unknown> = {}
let updateAnswer: unknown = null
let distribution: unknown = 'installed'
let osVersionAnswer: string | Error = '10.0.22631'
/** Shell failures by facility name (the shell rejects with its plain text). */
const shellFailures = new Map<string, string>()

vi.mock('@/services/ipc/client', () => ({
  shell: vi.fn(async (facility: string, args: { file?: string; data?: Record<string, unknown> }) => {
    if (shellFailures.has(facility)) throw shellFailures.get(facility)
    if (facility === 'store.load') return args.file === 'settings.json' ? settingsDocument : {}
    if (facility === 'store.save') {
      saved.push({ file: args.file!, data: args.data! })
      return null
    }
    if (facility === 'app.version') return '0.1.0'
    if (facility === 'updater.check') return updateAnswer
    if (facility === 'os.version') {
      if (osVersionAnswer instanceof Error) throw osVersionAnswer
      return osVersionAnswer
    }
    return null
  }),
  invoke: vi.fn(async (command: string) => (command === 'get_app_distribution' ? distribution : null)),
}))
vi.mock('@/services/logging', () => ({ log: { info: vi.fn(), warn: vi.fn(), error: vi.fn() } }))
vi.mock('@/services/ipc/events', () => ({
  listen: vi.fn(async () => () => undefined),
  withListener: vi.fn((_name: string, _handler: unknown, run: () => Promise<unknown>) => run()),
}))

const { shell } = await import('@/services/ipc/client')
const { log } = await import('@/services/logging')

const { useAppStore } = await import('@/stores/app')
const { useAppUpdateStore, resetAppUpdateStateForTests } = await import('@/stores/appUpdate')
const { useToastStore } = await import('@/stores/toasts')
const { QueuedDocument } = await import('@/services/keyValueStore')
const { UPDATE_SERVICE_ORIGIN } = await import('@/config')

beforeEach(() => {
  setActivePinia(createPinia())
  resetAppUpdateStateForTests()
  saved.length = 0
  updateAnswer = null
  distribution = 'installed'
  osVersionAnswer = '10.0.22631'
  shellFailures.clear()
  vi.mocked(shell).mockClear()
  vi.mocked(log.warn).mockClear()
})

describe('settings at start', () => {
  it('replaces a document with a sixth key by the defaults and removes it from the store', async () => {
    settingsDocument = {
      settings: {
        language: 'ja-JP',
        theme: 'dark',
        largeFileMinimumBytes: 104_857_600,
        duplicateFileMinimumBytes: 204_800,
        duplicateKeeperRule: 'shortestName',
        extra: 1,
      },
      storageScopePreferences: { selectedPaths: {}, recentFolders: [] },
    }
    const app = useAppStore()
    await app.loadSettings()
    expect(app.settings.theme).toBe('system')
    expect(app.settings.duplicateKeeperRule).toBe('shortestPath')
    expect(saved).toEqual([
      { file: 'settings.json', data: { storageScopePreferences: { selectedPaths: {}, recentFolders: [] } } },
    ])
  })

  it('writes queued keys one after the other, each on top of the previous', async () => {
    settingsDocument = { kept: true }
    const document = new QueuedDocument('settings.json')
    await Promise.all([document.set('a', 1), document.set('b', 2), document.delete('kept')])
    expect(saved.map((entry) => entry.data)).toEqual([{ kept: true, a: 1 }, { kept: true, a: 1, b: 2 }, { a: 1, b: 2 }])
    expect(await document.get('b')).toBe(2)
  })
})

describe('update check', () => {
  const portableUrl = `${UPDATE_SERVICE_ORIGIN}/api/updates/0.2.0/windows/x86_64/download?distribution=portable`

  it('marks the notice unread after a silent check finds an update', async () => {
    updateAnswer = { version: '0.2.0', notes: '  notes  ', date: null }
    const update = useAppUpdateStore()
    await update.check({ manual: false, locale: 'en-US' })
    expect(update.status).toBe('available')
    expect(update.update).toMatchObject({ version: '0.2.0', notes: 'notes', action: 'automaticInstall' })
    expect(update.updateNoticeUnread).toBe(true)
    expect(update.dialogOpen).toBe(false)
    expect(saved.some((entry) => entry.file === 'installation.json')).toBe(true)
  })

  it('refuses a portable download URL with a second query parameter: error when manual, idle when silent', async () => {
    distribution = 'portable'
    updateAnswer = { version: '0.2.0', notes: '', date: null, url: `${portableUrl}&channel=beta` }
    const update = useAppUpdateStore()
    await update.check({ manual: false, locale: 'en-US' })
    expect([update.status, update.dialogOpen]).toEqual(['idle', false])

    await update.check({ manual: true, locale: 'en-US' })
    expect([update.status, update.dialogOpen]).toEqual(['error', true])
    expect(update.checkError).toContain('unsupported download URL')
    // Said once, in the dialog that opens: no toast repeats it.
    expect(useToastStore().toasts.map((toast) => toast.id)).not.toContain('app-update-check-error')

    updateAnswer = { version: '0.2.0', notes: '', date: null, url: portableUrl }
    await update.check({ manual: true, locale: 'en-US' })
    expect(update.update).toMatchObject({ action: 'manualDownload', manualDownloadUrl: portableUrl })
  })

  it('sends locale, distribution, install id, OS version and time zone with the check and its download', async () => {
    updateAnswer = { version: '0.2.0', notes: '', date: null }
    const update = useAppUpdateStore()
    await update.check({ manual: false, locale: 'ja-JP' })
    const checkCall = vi.mocked(shell).mock.calls.find(([facility]) => facility === 'updater.check')
    const args = checkCall?.[1] as { locale: string; headers: Record<string, string> }
    expect(args.locale).toBe('ja-JP')
    expect(args.headers).toMatchObject({
      'accept-language': 'ja-JP',
      'x-quillfern-distribution': 'installed',
      'x-quillfern-locale': 'ja-JP',
      'x-quillfern-os-version': '10.0.22631',
      'x-quillfern-timezone': Intl.DateTimeFormat().resolvedOptions().timeZone,
    })
    expect(args.headers['x-quillfern-install-id']).toMatch(/^[0-9a-f-]{36}$/)

    await update.download()
    const downloadCall = vi.mocked(shell).mock.calls.find(([facility]) => facility === 'updater.download')
    expect((downloadCall?.[1] as { headers: Record<string, string> }).headers).toEqual(args.headers)
  })

  it.each([
    ['an unknown version', 'Unknown'],
    ['an empty text', '  '],
    ['a failed query', new Error('the shell is closing')],
  ])('leaves out an OS version the shell cannot tell (%s), logs it and still checks', async (_what, answer) => {
    osVersionAnswer = answer
    updateAnswer = { version: '0.2.0', notes: '', date: null }
    const update = useAppUpdateStore()
    await update.check({ manual: false, locale: 'en-US' })
    expect(update.status).toBe('available')
    const checkCall = vi.mocked(shell).mock.calls.find(([facility]) => facility === 'updater.check')
    expect((checkCall?.[1] as { headers: Record<string, string> }).headers).not.toHaveProperty('x-quillfern-os-version')
    expect(vi.mocked(log.warn)).toHaveBeenCalledWith(
      'app-update',
      'update_metadata_unavailable',
      expect.objectContaining({ source: 'os_version' }),
    )
  })

  it('takes the shell\'s answer that checking is not set up as a check that is not set up: silent idle, manual says so', async () => {
    updateAnswer = { configured: false }
    const update = useAppUpdateStore()
    await update.check({ manual: false, locale: 'en-US' })
    expect([update.status, update.dialogOpen, update.update]).toEqual(['idle', false, null])
    expect(vi.mocked(log.warn)).toHaveBeenCalledWith('app-update', 'update_check_failed', expect.objectContaining({ manual: false }))

    await update.check({ manual: true, locale: 'en-US' })
    expect([update.status, update.dialogOpen, update.checkNotConfigured]).toEqual(['error', true, true])
  })

  it('fails the check when the distribution is not one of the two', async () => {
    distribution = 'store'
    const update = useAppUpdateStore()
    await update.check({ manual: true, locale: 'en-US' })
    expect(update.checkError).toBe('The application distribution is invalid.')
  })
})

describe('update download and install', () => {
  const facilitiesCalled = () =>
    vi
      .mocked(shell)
      .mock.calls.map(([facility]) => facility)
      .filter((facility) => facility.startsWith('updater.') || facility === 'app.restart')

  async function availableUpdate() {
    updateAnswer = { version: '0.2.0', notes: '', date: null }
    const update = useAppUpdateStore()
    await update.check({ manual: true, locale: 'en-US' })
    expect(update.status).toBe('available')
    return update
  }

  it('downloads now and installs later: downloaded, then the hand-off and the restart', async () => {
    const update = await availableUpdate()
    await update.download()
    expect(update.status).toBe('downloaded')
    expect(facilitiesCalled()).toEqual(['updater.check', 'updater.download'])

    await update.install()
    expect(facilitiesCalled()).toEqual(['updater.check', 'updater.download', 'updater.install', 'app.restart'])
    expect(update.status).toBe('restarting')
    expect(update.failureStage).toBeNull()
  })

  it('lands each failure in its stage: download back to available, install back to downloaded', async () => {
    const update = await availableUpdate()
    update.dialogOpen = false
    shellFailures.set('updater.download', 'the update service could not be reached: timeout')
    await update.download()
    expect([update.status, update.failureStage, update.actionError]).toEqual([
      'available',
      'download',
      'the update service could not be reached: timeout',
    ])

    shellFailures.clear()
    await update.download()
    expect([update.status, update.failureStage, update.updateNoticeUnread]).toEqual(['downloaded', null, true])

    shellFailures.set('updater.install', 'the installer could not be started: Access is denied.')
    await update.install()
    expect([update.status, update.failureStage, update.dialogOpen]).toEqual(['downloaded', 'install', true])
    expect(update.actionError).toBe('the installer could not be started: Access is denied.')
    expect(facilitiesCalled()).not.toContain('app.restart')

    shellFailures.set('app.restart', 'the application cannot restart')
    shellFailures.delete('updater.install')
    await update.install()
    expect([update.status, update.failureStage]).toEqual(['restartRequired', 'restart'])
  })

  it.each([
    ['a failure', (): void => void shellFailures.set('updater.check', 'the update service could not be reached'), 'error'],
    ['an update', (): void => void (updateAnswer = { version: '0.2.0', notes: '', date: null }), 'available'],
    ['no update', (): void => void (updateAnswer = null), 'upToDate'],
  ] as const)('keeps the answer of a manual check made before the background check (%s)', async (_what, answer, status) => {
    answer()
    const update = useAppUpdateStore()
    await update.check({ manual: true, locale: 'en-US' })
    expect([update.status, update.dialogOpen]).toEqual([status, true])
    const checkError = update.checkError
    const toasts = useToastStore().toasts.map((toast) => toast.id)

    shellFailures.clear()
    updateAnswer = { version: '0.3.0', notes: '', date: null }
    await update.check({ manual: false, locale: 'en-US' })
    expect([update.status, update.checkError, update.dialogOpen]).toEqual([status, checkError, true])
    expect(useToastStore().toasts.map((toast) => toast.id)).toEqual(toasts)
    expect(vi.mocked(shell).mock.calls.filter(([facility]) => facility === 'updater.check')).toHaveLength(1)

    // Asked again, the user gets a new answer.
    await update.check({ manual: true, locale: 'en-US' })
    expect(update.status).toBe('available')
    expect(update.update?.version).toBe('0.3.0')
  })

  it('reports a missing update service address as a configuration error, never as up to date', async () => {
    shellFailures.set('updater.check', 'the update service address is not configured')
    const update = useAppUpdateStore()
    await update.check({ manual: false, locale: 'en-US' })
    expect(update.status).toBe('idle')
    await update.check({ manual: true, locale: 'en-US' })
    expect([update.status, update.checkNotConfigured, update.dialogOpen]).toEqual(['error', true, true])
  })
})
