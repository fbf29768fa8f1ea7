// The end-to-end harness: a sandbox machine in a temporary folder, the real executable in loopback
// mode on it, headless Chromium with a fresh profile, and small loopback servers of the tests' own.
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import crypto from 'node:crypto'
import { once } from 'node:events'
import fs from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, afterEach, before } from 'node:test'
import { chromium } from 'playwright-core'

const here = path.dirname(fileURLToPath(import.meta.url))
export const repoRoot = path.resolve(here, '..', '..')
export const buildDir = process.env.QUILLFERN_BUILD_DIR || path.join(repoRoot, 'build')
export const executable = path.join(buildDir, 'app', 'quillfern')
export const artifactsDir = path.join(buildDir, 'e2e-artifacts')
export const chromiumPath = process.env.QUILLFERN_CHROMIUM || '/usr/bin/chromium'
export const enUS = JSON.parse(fs.readFileSync(path.join(repoRoot, 'ui', 'src', 'locales', 'en-US.json'), 'utf8'))
export const jaJP = JSON.parse(fs.readFileSync(path.join(repoRoot, 'ui', 'src', 'locales', 'ja-JP.json'), 'utf8'))

const USER = 'alice'

/**
 * A Windows machine in a temporary folder: C: is a folder inside it, the machine document names it,
 * and HOME and the known-folder variables point into it. `faults` are the document's fault rules.
 */
export function createSandbox({ faults } = {}) {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quillfern-e2e-')))
  const driveC = path.join(root, 'drives', 'C')
  const profile = `C:\\Users\\${USER}`
  for (const folder of [
    `Users/${USER}/AppData/Local/Temp`,
    `Users/${USER}/AppData/Roaming`,
    `Users/${USER}/Desktop`,
    `Users/${USER}/Documents`,
    `Users/${USER}/Downloads`,
    'Windows/System32',
    'Program Files',
    'Program Files (x86)',
    'ProgramData',
  ]) {
    fs.mkdirSync(path.join(driveC, folder), { recursive: true })
  }
  for (const folder of ['home', 'tmp']) fs.mkdirSync(path.join(root, folder))
  const document = {
    drives: {
      C: { root: driveC, fileSystem: 'NTFS', type: 'fixed', label: 'Local Disk', serial: 305419896, seekPenalty: false },
    },
  }
  if (faults) document.faults = faults
  const documentPath = path.join(root, 'machine.json')
  fs.writeFileSync(documentPath, JSON.stringify(document, null, 2))

  // Only what the application needs from this process's environment; nothing that names a display.
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    LANG: 'C.UTF-8',
    HOME: path.join(root, 'home'),
    TMPDIR: path.join(root, 'tmp'),
    QUILLFERN_EMULATED_MACHINE: documentPath,
    QUILLFERN_SHELL_HOST: 'loopback',
    QUILLFERN_UPDATE_BASE_URL: '',
    QUILLFERN_FEEDBACK_BASE_URL: '',
    USERPROFILE: profile,
    HOMEDRIVE: 'C:',
    HOMEPATH: `\\Users\\${USER}`,
    LOCALAPPDATA: `${profile}\\AppData\\Local`,
    APPDATA: `${profile}\\AppData\\Roaming`,
    TEMP: `${profile}\\AppData\\Local\\Temp`,
    TMP: `${profile}\\AppData\\Local\\Temp`,
    ProgramData: 'C:\\ProgramData',
    ALLUSERSPROFILE: 'C:\\ProgramData',
    ProgramFiles: 'C:\\Program Files',
    'ProgramFiles(x86)': 'C:\\Program Files (x86)',
    SystemDrive: 'C:',
    SystemRoot: 'C:\\Windows',
    windir: 'C:\\Windows',
  }
  return {
    root,
    env,
    /** Every file of that name below the sandbox (the application's data folders move with the machine). */
    findFiles(name) {
      const found = []
      const walk = (dir) => {
        for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
          const full = path.join(dir, entry.name)
          if (entry.isDirectory() && !entry.isSymbolicLink()) walk(full)
          else if (entry.name === name) found.push(full)
        }
      }
      walk(root)
      return found
    },
    remove() {
      fs.rmSync(root, { recursive: true, force: true })
    },
  }
}

/**
 * Puts the real executable on the sandbox's drive C (under Program Files\\Quillfern, as `name`), so
 * that the elevation prompt finds a program on the machine; a hard link where the file systems allow it.
 */
export function installProgram(driveC, name = 'quillfern') {
  const target = path.join(driveC, 'Program Files', 'Quillfern', name)
  fs.mkdirSync(path.dirname(target), { recursive: true })
  try {
    fs.linkSync(executable, target)
  } catch {
    fs.copyFileSync(executable, target)
    fs.chmodSync(target, 0o755)
  }
  return target
}

/**
 * A page hook (for `openPage`'s `beforeLoad`, or called with a page before it loads) that makes the
 * browser's preferred languages `languages`, the first also its language.
 */
export const inLanguage = (...languages) => (page) =>
  page.addInitScript((preferred) => {
    Object.defineProperty(navigator, 'languages', { get: () => preferred })
    Object.defineProperty(navigator, 'language', { get: () => preferred[0] })
  }, languages)

/**
 * A new folder on the host's root file system (so that its Windows form is on drive C: of the default
 * machine), named `<prefix>…` in the temporary folder or the build folder; null when neither is there.
 */
export function freshHostRoot(prefix) {
  const rootDevice = fs.statSync('/').dev
  for (const base of [os.tmpdir(), buildDir]) {
    if (fs.existsSync(base) && fs.statSync(base).dev === rootDevice) {
      return fs.realpathSync(fs.mkdtempSync(path.join(base, prefix)))
    }
  }
  return null
}

/** Changes a sandbox's machine document in place (read, change, write back). */
export function editDocument(sandbox, change) {
  const documentPath = path.join(sandbox.root, 'machine.json')
  const document = JSON.parse(fs.readFileSync(documentPath, 'utf8'))
  change(document)
  fs.writeFileSync(documentPath, JSON.stringify(document, null, 2))
}

/**
 * The environment of the default machine a new user gets from `scripts/run.sh` on a plain Linux
 * home: nothing names a machine document, a display, a Windows folder, a temporary folder or an
 * online service. `extra` adds to it (the shell host, say).
 */
export function defaultMachineEnv(home, extra = {}) {
  return {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    LANG: 'C.UTF-8',
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    QUILLFERN_UPDATE_BASE_URL: '',
    QUILLFERN_FEEDBACK_BASE_URL: '',
    ...extra,
  }
}

/** A sandbox's machine document as its file holds it now. */
export function readDocument(sandbox) {
  return JSON.parse(fs.readFileSync(path.join(sandbox.root, 'machine.json'), 'utf8'))
}

/**
 * A registry key of a machine document (`hive` as HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE), in the
 * form the tests seed (HKCU/HKLM with a key named by its whole path) or the nested form the program
 * writes back, its names in any case; undefined when it is missing.
 */
export function registryKey(document, hive, keyPath) {
  const short = { HKEY_CURRENT_USER: 'HKCU', HKEY_LOCAL_MACHINE: 'HKLM' }[hive]
  const seeded = document.registry?.[short]?.subkeys?.[keyPath]
  if (seeded) return seeded
  let node = document.registry?.[hive]
  for (const part of keyPath.split('\\')) {
    const subkeys = node?.subkeys ?? {}
    node = subkeys[Object.keys(subkeys).find((key) => key.toLowerCase() === part.toLowerCase())]
  }
  return node
}

/** A DWORD value of `registryKey`'s key (its name in any case), seeded as a number or written back as data. */
export function registryDword(document, hive, keyPath, name) {
  const values = registryKey(document, hive, keyPath)?.values ?? {}
  const value = values[Object.keys(values).find((key) => key.toLowerCase() === name.toLowerCase())]
  if (value === undefined || typeof value === 'number') return value
  assert.equal(value.type, 4, `${keyPath}\\${name} is a DWORD`)
  return Buffer.from(value.dataHex, 'hex').readUInt32LE(0)
}

/**
 * Starts the application on the sandbox; resolves once it printed its URL line. `program` runs
 * another copy of the executable (one placed on the sandbox's drive, for the elevated helpers).
 */
export async function startApp(sandbox, extraEnv = {}, { program = executable } = {}) {
  const child = spawn(program, [], {
    env: { ...sandbox.env, ...extraEnv },
    cwd: sandbox.root,
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let stdout = ''
  let stderr = ''
  child.stdout.setEncoding('utf8')
  child.stderr.setEncoding('utf8')
  child.stderr.on('data', (chunk) => (stderr += chunk))
  const exited = once(child, 'exit')
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no QUILLFERN_URL line within 60 s:\n${stdout}\n${stderr}`)), 60_000)
    child.stdout.on('data', (chunk) => {
      stdout += chunk
      const match = /^QUILLFERN_URL=(\S+)$/m.exec(stdout)
      if (match) {
        clearTimeout(timer)
        resolve(match[1])
      }
    })
    child.on('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`the application ended with ${code} before listening:\n${stdout}\n${stderr}`))
    })
  })
  const url = new URL(line)
  const token = new URLSearchParams(url.hash.slice(1)).get('token')
  return {
    url: line,
    origin: url.origin,
    port: Number(url.port),
    pid: child.pid,
    token,
    get stdout() {
      return stdout
    },
    get stderr() {
      return stderr
    },
    /** Resolves when the output holds `text` (the application logs to standard output). */
    async waitForOutput(text, timeoutMs = 30_000) {
      const deadline = Date.now() + timeoutMs
      while (!stdout.includes(text)) {
        if (Date.now() > deadline) throw new Error(`"${text}" not in the output within ${timeoutMs} ms:\n${stdout}`)
        await new Promise((resolve) => setTimeout(resolve, 50))
      }
    },
    /** POST /ipc/<command> or /shell/<facility> with the token (unless `token: null`). */
    async post(pathName, body, { headers = {}, token: presented = token, contentType = 'application/json' } = {}) {
      const requestHeaders = { 'content-type': contentType, ...headers }
      if (presented !== null) requestHeaders['x-quillfern-token'] = presented
      const response = await fetch(`${url.origin}/${pathName}`, { method: 'POST', headers: requestHeaders, body })
      return { status: response.status, headers: response.headers, text: await response.text() }
    },
    /** Resolves with the exit code once the application has ended on its own. */
    async waitForExit(timeoutMs = 30_000) {
      let timer
      const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`the application did not end within ${timeoutMs} ms`)), timeoutMs)
      })
      try {
        const [code] = await Promise.race([exited, timeout])
        return code
      } finally {
        clearTimeout(timer)
      }
    },
    /** Ends the application at once, as a crash or a forced end would (SIGKILL), and resolves once it has ended. */
    async kill() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL')
      await exited
    },
    /** Asks the application to end (SIGTERM unless `signal` names another) and resolves with its exit code (null when a signal ended it). */
    async stop(signal = 'SIGTERM') {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal)
      const timer = setTimeout(() => child.kill('SIGKILL'), 15_000)
      const [code] = await exited
      clearTimeout(timer)
      return code
    },
  }
}

/** The page errors and console errors a test declared for a page (see `expectPageErrors`), each with the number of errors seen before it. */
const expectedPageErrors = new WeakMap()
/** How many page errors and console errors the pages of this process reported so far. */
let reportedPageErrors = 0

/**
 * Declares errors that `page` is meant to report: each uncaught page error or console error whose
 * text matches one of `patterns` (a RegExp, or a text it contains) no longer fails the test.
 */
export function expectPageErrors(page, ...patterns) {
  expectedPageErrors.set(page, [...(expectedPageErrors.get(page) ?? []), ...patterns.map((pattern) => ({ pattern, after: 0 }))])
}

/** As `expectPageErrors`, for errors `page` reports from now on only: those it reported before still fail the test. */
export function expectPageErrorsFromNow(page, ...patterns) {
  const after = reportedPageErrors
  expectedPageErrors.set(page, [...(expectedPageErrors.get(page) ?? []), ...patterns.map((pattern) => ({ pattern, after }))])
}

/**
 * The browser's note of a request to the application that found no application any more: it ended
 * before the request connected (refused), while the request was under way (reset), or after it read
 * the request without answering (empty response). Pair it with `expectPageErrorsFromNow` at the step
 * that ends the application, and with a check of the application's exit.
 */
export const requestToEndedApplication =
  /^console error Failed to load resource: net::ERR_(CONNECTION_REFUSED|CONNECTION_RESET|EMPTY_RESPONSE) \(http:\/\/127\.0\.0\.1:\d+\//

/**
 * The console error the browser writes when `command` answers with a CommandError (the loopback host
 * answers those with status 500), for `expectPageErrors`.
 */
export const commandRefusal = (command) =>
  new RegExp(`^console error Failed to load resource: the server responded with a status of 500 .*/ipc/${command}:`)

const isShellFacilityRefusal = (text, url) =>
  text.startsWith('Failed to load resource: the server responded with a status of 400') && /^http:\/\/127\.0\.0\.1:\d+\/shell\//.test(url ?? '')

const matchesPattern = (text, pattern) => (pattern instanceof RegExp ? pattern.test(text) : text.includes(pattern))

/**
 * Headless Chromium with a fresh profile; one per test file. Every uncaught error and console error
 * of its pages is kept until `assertNoPageErrors()`, which fails with those no test declared.
 */
export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfern-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 800 },
    locale: 'en-US',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  })
  const pageErrors = []
  const watch = (page) => {
    const report = (error) => pageErrors.push({ ...error, order: ++reportedPageErrors })
    page.on('pageerror', (error) => report({ page, text: `uncaught ${error.stack || error.message}` }))
    page.on('console', (message) => {
      if (message.type() !== 'error') return
      const { url, lineNumber } = message.location()
      // The browser's own note of a shell facility's refusal (status 400): the page handles those
      // answers and logs what it reports (the silent update check of a machine without an update
      // service, an OS version the machine does not give).
      if (isShellFacilityRefusal(message.text(), url)) return
      report({ page, text: `console error ${message.text()}${url ? ` (${url}:${lineNumber})` : ''}` })
    })
  }
  context.pages().forEach(watch)
  context.on('page', watch)
  return {
    context,
    /** Throws with the page errors and console errors seen since the last call that no test expected. */
    assertNoPageErrors() {
      const unexpected = pageErrors
        .filter(
          ({ page, text, order }) =>
            !(expectedPageErrors.get(page) ?? []).some(({ pattern, after }) => order > after && matchesPattern(text, pattern)),
        )
        .map(({ text }) => text)
      pageErrors.length = 0
      assert.deepEqual(unexpected, [], `the page reported errors:\n${unexpected.join('\n')}`)
    },
    async close() {
      await context.close().catch(() => undefined)
      fs.rmSync(profile, { recursive: true, force: true })
    },
  }
}

/** A loopback HTTP server of the test's own; `handler(request, body)` answers { status, headers, body }. */
export async function startServer(handler) {
  const requests = []
  const server = http.createServer(async (request, response) => {
    const chunks = []
    for await (const chunk of request) chunks.push(chunk)
    const body = Buffer.concat(chunks)
    requests.push({ method: request.method, url: request.url, headers: request.headers, body })
    const answer = (await handler(request, body)) ?? { status: 404 }
    response.writeHead(answer.status, answer.headers ?? {})
    response.end(answer.body ?? '')
  })
  server.listen(0, '127.0.0.1')
  await once(server, 'listening')
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  }
}

/**
 * The test update service: its check offers `version` with `notes` and `signature`, the installer's
 * bytes are served at "/download/setup.exe".
 */
export async function startUpdateService({ version, notes = '', signature, installer = Buffer.alloc(0) }) {
  const service = await startServer((request) => {
    if (request.url.startsWith('/api/updates/latest')) {
      return {
        status: 200,
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({
          version,
          notes,
          pub_date: '2030-01-02T03:04:05Z',
          url: `${service.base}/download/setup.exe`,
          signature,
        }),
      }
    }
    if (request.url === '/download/setup.exe') {
      return { status: 200, headers: { 'content-length': String(installer.length) }, body: installer }
    }
    return { status: 404 }
  })
  return service
}

/**
 * The fixtures of a describe block that drives pages: one browser for the block, and per test
 * sandbox machines with the application on them and pages, all ended and removed after the test.
 * A test fails when one of its pages reported an error it did not expect. Call it inside `describe`.
 */
export function browserSuite() {
  let browser
  const cleanups = []
  before(async () => {
    browser = await launchBrowser()
  })
  afterEach(async () => {
    try {
      browser.assertNoPageErrors()
    } finally {
      while (cleanups.length > 0) await cleanups.pop()()
    }
  })
  after(async () => {
    await browser?.close()
  })

  /** A sandbox machine with the application on it. */
  async function application({ faults, env } = {}) {
    const sandbox = createSandbox({ faults })
    cleanups.push(async () => sandbox.remove())
    const app = await startApp(sandbox, env)
    cleanups.push(async () => {
      await app.stop()
    })
    return { sandbox, app }
  }

  /** A page on the application once the frame is mounted; `beforeLoad(page)` runs before it loads. */
  async function openPage(app, { beforeLoad } = {}) {
    const page = await browser.context.newPage()
    cleanups.push(() => page.close())
    await page.setViewportSize({ width: 1280, height: 800 })
    if (beforeLoad) await beforeLoad(page)
    await page.goto(app.url)
    await page.locator('#app .qf-app-shell').waitFor()
    return page
  }

  return { application, openPage, cleanups }
}

/**
 * The fixtures of a describe block whose tests share one application: a sandbox machine made and
 * the application started on it before the first test, the application stopped and the sandbox
 * removed after the last. Answers the block's fixture: `sandbox`, `app`, `drive` (the host folder of
 * drive C) and `profile` (the user's profile there), set once the block runs, and `call(name, args)`
 * (callCommand on its application). `beforeRemove(fixture)` runs once the application stopped,
 * before the sandbox is removed. Call it inside `describe`.
 */
export function appSuite({ beforeRemove } = {}) {
  const fixture = { call: (name, args) => callCommand(fixture.app, name, args) }
  before(async () => {
    fixture.sandbox = createSandbox()
    fixture.drive = path.join(fixture.sandbox.root, 'drives', 'C')
    fixture.profile = path.join(fixture.drive, 'Users', USER)
    fixture.app = await startApp(fixture.sandbox)
  })
  after(async () => {
    await fixture.app?.stop()
    if (fixture.sandbox) beforeRemove?.(fixture)
    fixture.sandbox?.remove()
  })
  return fixture
}

/**
 * Holds the history lock of `storageRoot` from another process, as another copy busy with the
 * history does (the test tool qf_lock_holder), until the answered release is called.
 */
export async function holdHistoryLock(storageRoot) {
  const child = spawn(path.join(buildDir, 'tests', 'qf_lock_holder'), [storageRoot, 'history'], { stdio: ['pipe', 'pipe', 'inherit'] })
  let output = ''
  child.stdout.setEncoding('utf8')
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      output += chunk
      if (output.includes('\n')) resolve()
    })
    child.on('exit', () => reject(new Error(`the lock holder ended: ${output}`)))
  })
  assert.equal(output.trim(), 'locked history')
  return () => {
    child.stdin.end()
    return new Promise((resolve) => child.once('exit', resolve))
  }
}

/**
 * Appends `count` large-file records with ids `<prefix>-<i>` to the history under `storageRoot`,
 * through the test tool that records as another running copy of the program would.
 */
export async function appendHistoryRecords(storageRoot, prefix, count) {
  const tool = path.join(buildDir, 'tests', 'qf_history_append')
  const child = spawn(tool, [storageRoot, prefix, String(count)], { stdio: ['ignore', 'pipe', 'pipe'] })
  let output = ''
  child.stdout.setEncoding('utf8')
  child.stdout.on('data', (chunk) => (output += chunk))
  child.stderr.resume()
  const [code] = await once(child, 'exit')
  assert.equal(code, 0, output)
  assert.equal(output.trim(), `appended ${count}`)
}

/**
 * Collects the payloads of the events named `name` from the loopback host's event stream into
 * `received` until `close()`, which first waits up to 5 s for `until(received)` when given.
 */
export async function listenEvents(app, name) {
  const controller = new AbortController()
  const response = await fetch(`${app.origin}/events?token=${app.token}`, { signal: controller.signal })
  assert.equal(response.status, 200)
  const received = []
  const reader = response.body.getReader()
  const decoder = new TextDecoder()
  let buffer = ''
  const pump = (async () => {
    try {
      for (;;) {
        const { value, done } = await reader.read()
        if (done) return
        buffer += decoder.decode(value, { stream: true })
        let end
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, end)
          buffer = buffer.slice(end + 2)
          const event = /^event: (.*)$/m.exec(block)?.[1]
          const data = /^data: (.*)$/m.exec(block)?.[1]
          if (event === name && data) received.push(JSON.parse(data))
        }
      }
    } catch {
      // aborted
    }
  })()
  return {
    received,
    async close(until = () => true) {
      for (let i = 0; i < 100 && !until(received); i++) await new Promise((resolve) => setTimeout(resolve, 50))
      controller.abort()
      await pump
    },
  }
}

/** Calls a command of `app` with JSON arguments: its HTTP status and its parsed JSON answer. */
export async function callCommand(app, name, args) {
  const answer = await app.post(`ipc/${name}`, JSON.stringify(args))
  return { status: answer.status, body: JSON.parse(answer.text) }
}

/** Clicks the sidebar item of `target` and waits until that page is shown. */
export async function navigateTo(page, target) {
  await page.locator(`nav.qf-sidebar button[data-page="${target}"]`).click()
  await until(
    async () => (await page.locator('main.qf-app-shell__page').getAttribute('data-page')) === target,
    `page ${target}`,
  )
}

/** Types `folder` into a storage screen's folder picker and takes it. */
export async function chooseStorageFolder(page, folder) {
  await page.locator('[data-folder-picker="path"]').fill(folder)
  await page.locator('[data-folder-picker="use"]').click()
}

/** Polls `probe` until it returns something truthy; returns that value. */
export async function until(probe, what, timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs
  for (;;) {
    const value = await probe()
    if (value) return value
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
}

/**
 * After a restart: the history record `match` picks, once the start has settled it (a deletion's
 * freed bytes are known then).
 */
export async function settledDeletionRecord(app, match, what = 'the interrupted record to be settled') {
  let record
  await until(async () => {
    const listed = await callCommand(app, 'list_history', {})
    assert.equal(listed.status, 200)
    record = listed.body.find(match)
    return record !== undefined && record.outcome !== 'running' && record.releasedBytes !== null
  }, what)
  return record
}

/** Sizes as the UI writes them (base 1024, 0 to 2 decimals). */
export function formatBytes(size) {
  if (!(size > 0)) return '0 B'
  const units = ['B', 'KB', 'MB', 'GB', 'TB']
  let exponent = 0
  while (exponent < units.length - 1 && size >= 1024 ** (exponent + 1)) exponent += 1
  const value = size / 1024 ** exponent
  const decimals = exponent === 0 || value >= 100 ? 0 : value >= 10 ? 1 : 2
  return `${value.toFixed(decimals)} ${units[exponent]}`
}

/** A file with `content`, folders created. */
export function writeFile(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, content)
}

/** Writes each of `files` (a path below `folder` with "/" between names, and its content); answers their total length and count. */
export function writeFiles(folder, files) {
  let bytes = 0
  for (const [relative, content] of Object.entries(files)) {
    writeFile(path.join(folder, ...relative.split('/')), content)
    bytes += Buffer.byteLength(content)
  }
  return { bytes, files: Object.keys(files).length }
}

/** Whether a process runs the executable at `program` (a host path). */
export function processRuns(program) {
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`) === program) return true
    } catch {
      // ended meanwhile
    }
  }
  return false
}

/** What the multi-call stand-in was asked on this sandbox machine (its record beside the machine document), in order. */
export function standInCalls(sandbox) {
  const file = path.join(sandbox.root, 'stand-in-calls.jsonl')
  if (!fs.existsSync(file)) return []
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line))
}

/** The stored history records as the file holds them (none before the first one). */
export function storedRecords(sandbox) {
  const [file] = sandbox.findFiles('history.json')
  if (!file) return []
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8')).records
  } catch {
    return [] // caught between two writes of the file
  }
}

/** Waits until the history file holds a running record of `category` for which `far` holds; answers it. */
async function runningRecord(sandbox, category, far = () => true) {
  let found
  await until(
    () => {
      found = storedRecords(sandbox).find((record) => record.category === category && record.outcome === 'running')
      return found !== undefined && far(found)
    },
    `a running ${category} record far enough`,
    60_000,
  )
  return found
}

/**
 * Sends `command` with `args` to `app` without waiting for its answer, waits until its record of
 * `category` is stored as running and `far` holds of it, and ends the program with SIGKILL there.
 * Answers that record.
 */
export async function killWhileRunning(sandbox, app, command, args, category, far) {
  callCommand(app, command, args).catch(() => undefined)
  const begun = await runningRecord(sandbox, category, far)
  await app.kill()
  return begun
}

/** The host path of a file named by its Windows path on the sandbox's drive C. */
export function hostPath(sandbox, windowsPath) {
  return path.join(sandbox.root, 'drives', 'C', ...windowsPath.slice(3).split('\\'))
}

/** Makes the folder at `windowsPath` on the sandbox's drive (a folder the screens then accept). */
export function makeFolderOnDrive(sandbox, windowsPath) {
  const folder = hostPath(sandbox, windowsPath)
  fs.mkdirSync(folder, { recursive: true })
  return folder
}

/** Writes a file at a Windows path on the sandbox's drive C, creating its folders; returns its host path. */
export function writeOnDrive(sandbox, windowsPath, content) {
  const file = hostPath(sandbox, windowsPath)
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, content)
  return file
}

/** Holds a flock of `file` in another process (as a program holding the file open would) until `release` is called. */
export async function holdLock(file) {
  const holder = spawn('flock', [file, 'sh', '-c', 'echo held; exec sleep 120'], { detached: true, stdio: ['ignore', 'pipe', 'ignore'] })
  await new Promise((resolve, reject) => {
    holder.stdout.on('data', (chunk) => String(chunk).includes('held') && resolve())
    holder.once('exit', (code) => reject(new Error(`flock ended with ${code}`)))
  })
  return {
    release() {
      try {
        process.kill(-holder.pid, 'SIGKILL')
      } catch {}
    },
  }
}

/** A custom clean-up rule (id "mine") as the rule dialog sends it: recursive, any age. */
export function customRule(roots, namePatterns) {
  return {
    schemaVersion: 1,
    id: 'mine',
    name: 'Mine',
    roots,
    namePatterns,
    minimumBytes: null,
    maximumBytes: null,
    modifiedTime: { mode: 'any' },
    recursive: true,
  }
}

/** A file of `bytes` random bytes (nothing a file system could store sparsely), folders created. */
export function writeRandom(file, bytes) {
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, crypto.randomBytes(bytes))
}

export function saveArtifact(name, bytes) {
  fs.mkdirSync(artifactsDir, { recursive: true })
  const file = path.join(artifactsDir, name)
  fs.writeFileSync(file, bytes)
  return file
}

/**
 * A minisign key pair (legacy Ed25519 signatures): `publicKey` in the Base64 form the application
 * takes from QUILLFERN_UPDATE_PUBKEY, `sign(bytes)` the signature text an update service serves.
 */
export function minisignKeys() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519')
  const keyId = crypto.randomBytes(8)
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url')
  const sign = (bytes) => {
    const signature = crypto.sign(null, bytes, privateKey)
    const trusted = 'timestamp:1\tfile:setup.exe'
    const global = crypto.sign(null, Buffer.concat([signature, Buffer.from(trusted)]), privateKey)
    return [
      'untrusted comment: signature from minisign secret key',
      Buffer.concat([Buffer.from('Ed'), keyId, signature]).toString('base64'),
      `trusted comment: ${trusted}`,
      global.toString('base64'),
      '',
    ].join('\n')
  }
  return { publicKey: Buffer.concat([Buffer.from('Ed'), keyId, raw]).toString('base64'), sign }
}

/** Every item below a sandbox drive with its content digest ('other' for what is not a plain file or
 * folder), leaving out the application's own data folder, for before/after comparisons of a deletion. */
export function driveDigests(drive) {
  const listed = new Map()
  const own = path.join(drive, 'Users', 'alice', 'AppData', 'Local', 'app.quillfern.desktop')
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name)
      if (full === own) continue
      if (entry.isDirectory()) walk(full)
      else if (entry.isFile()) listed.set(path.relative(drive, full), crypto.createHash('sha256').update(fs.readFileSync(full)).digest('hex'))
      else listed.set(path.relative(drive, full), 'other')
    }
  }
  walk(drive)
  return listed
}

/** A btrfs image mounted (with `options`) in a fresh temporary folder; `reason` says why there is none. */
export function mountBtrfs(options = 'loop') {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfern-btrfs-'))
  const image = path.join(folder, 'volume.img')
  const mountPoint = path.join(folder, 'mnt')
  fs.mkdirSync(mountPoint)
  const volume = {
    mountPoint,
    mounted: false,
    reason: '',
    remove() {
      if (this.mounted) {
        try {
          execFileSync('umount', [mountPoint], { stdio: 'ignore' })
        } catch {
          execFileSync('umount', ['-l', mountPoint], { stdio: 'ignore' })
        }
      }
      fs.rmSync(folder, { recursive: true, force: true })
    },
  }
  try {
    execFileSync('sh', ['-c', 'command -v mkfs.btrfs'], { stdio: 'ignore' })
  } catch {
    volume.reason = 'mkfs.btrfs is not installed (Debian package btrfs-progs)'
    return volume
  }
  fs.writeFileSync(image, '')
  fs.truncateSync(image, 256 * 1024 * 1024)
  try {
    execFileSync('mkfs.btrfs', ['-q', image], { stdio: 'ignore' })
    execFileSync('mount', ['-o', options, image, mountPoint], { stdio: 'ignore' })
    volume.mounted = true
  } catch {
    volume.reason = 'a btrfs loop image cannot be made or mounted here (needs root and loop devices)'
  }
  return volume
}
