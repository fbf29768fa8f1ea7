// The command bridge through the loopback host of the real executable: a page in headless Chromium
// (with and without the session token), and HTTP-level checks of dispatch, decoding and answers.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import { after, afterEach, before, describe, test } from 'node:test'
import { callCommand, createSandbox, expectPageErrors, launchBrowser, minisignKeys, startApp, startUpdateService, writeOnDrive } from './harness.mjs'

const U64_MAX = '18446744073709551615'

describe('a page on the loopback host', () => {
  let browser, sandbox, app, updates
  const installer = crypto.randomBytes(600_000)

  before(async () => {
    browser = await launchBrowser()
    sandbox = createSandbox()
    updates = await startUpdateService({ version: '9.9.9', notes: 'Test release', signature: 'not a signature', installer })
    app = await startApp(sandbox, { QUILLFERN_UPDATE_BASE_URL: updates.base, QUILLFERN_UPDATE_PUBKEY: minisignKeys().publicKey })
  })

  afterEach(() => browser.assertNoPageErrors())
  after(async () => {
    await browser?.close()
    await app?.stop()
    await updates?.close()
    sandbox?.remove()
  })

  test('calls a command and receives an event with the token', { timeout: 90_000 }, async () => {
    const page = await browser.context.newPage()
    // The image shown as a page of its own: the browser asks for a favicon the host does not serve.
    expectPageErrors(page, /status of 404 .*\/favicon\.ico:/)
    // A document of the host's own origin that runs no application code.
    await page.goto(`${app.origin}/quillfern.svg`)
    const result = await page.evaluate(async (token) => {
      const received = []
      const source = new EventSource(`/events?token=${token}`)
      await new Promise((resolve, reject) => {
        source.onopen = resolve
        source.onerror = () => reject(new Error('the event stream was refused'))
      })
      source.addEventListener('updater-progress', (event) => received.push(JSON.parse(event.data)))
      const post = (path, body) =>
        fetch(path, { method: 'POST', headers: { 'x-quillfern-token': token, 'content-type': 'application/json' }, body })
      const distribution = await post('/ipc/get_app_distribution', '{}')
      const check = await post('/shell/updater.check', JSON.stringify({ locale: 'en-US' }))
      const download = await post('/shell/updater.download', '{}')
      const outcome = {
        distribution: { status: distribution.status, body: await distribution.text() },
        check: { status: check.status, body: await check.json() },
        download: { status: download.status, kind: download.headers.get('x-quillfern-error'), text: await download.text() },
      }
      const deadline = Date.now() + 20_000
      while (!received.some((p) => p.downloaded > 0) && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 50))
      }
      source.close()
      return { ...outcome, received }
    }, app.token)

    assert.deepEqual(result.distribution, { status: 200, body: '"installed"' })
    assert.equal(result.check.status, 200)
    assert.equal(result.check.body.version, '9.9.9')
    // The download ran (its progress arrived as events) and stopped at the signature check.
    assert.equal(result.download.status, 400)
    assert.equal(result.download.kind, 'shell')
    assert.deepEqual(result.received[0], { downloaded: 0, total: null })
    assert.deepEqual(result.received.at(-1), { downloaded: installer.length, total: installer.length })
    await page.close()
  })

  test('the same page without the token is refused', { timeout: 60_000 }, async () => {
    const page = await browser.context.newPage()
    // Every refusal is what this test provokes; the browser notes each one.
    expectPageErrors(page, /status of 404 .*\/favicon\.ico:/, /status of 401 \(Unauthorized\)/)
    await page.goto(`${app.origin}/quillfern.svg`)
    const result = await page.evaluate(async () => {
      const call = (headers) =>
        fetch('/ipc/get_app_distribution', { method: 'POST', headers: { 'content-type': 'application/json', ...headers }, body: '{}' })
      const stream = (query) =>
        new Promise((resolve) => {
          const source = new EventSource(`/events${query}`)
          source.onopen = () => {
            source.close()
            resolve('open')
          }
          source.onerror = () => {
            source.close()
            resolve('refused')
          }
        })
      return {
        none: (await call({})).status,
        wrong: (await call({ 'x-quillfern-token': 'f'.repeat(64) })).status,
        facility: (await fetch('/shell/app.version', { method: 'POST', body: '{}' })).status,
        stream: await stream(''),
        wrongStream: await stream(`?token=${'0'.repeat(64)}`),
      }
    })
    assert.deepEqual(result, { none: 401, wrong: 401, facility: 401, stream: 'refused', wrongStream: 'refused' })
    await page.close()
  })
})

describe('commands over HTTP', () => {
  let sandbox, app

  before(async () => {
    sandbox = createSandbox()
    app = await startApp(sandbox)
  })

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  /** The shell's refusal text, asserting the refusal's shape. */
  async function refusal(command, body, options) {
    const answer = await app.post(`ipc/${command}`, body, options)
    assert.equal(answer.status, 400, `${command} ${body}: ${answer.text}`)
    assert.equal(answer.headers.get('x-quillfern-error'), 'shell')
    return answer.text
  }

  /** Asserts that the request got past decoding: the command itself answered (a value or a CommandError). */
  async function reachesCommand(command, body, options) {
    const answer = await app.post(`ipc/${command}`, body, options)
    assert.notEqual(answer.headers.get('x-quillfern-error'), 'shell', `${command} ${body}: ${answer.text}`)
    assert.ok([200, 500].includes(answer.status), `${command}: ${answer.status}`)
    return answer
  }

  test('an unknown command is refused by name', async () => {
    assert.equal(await refusal('no_such_command', '{}'), 'Command no_such_command not found')
    assert.equal(await refusal('List_disks', '{}'), 'Command List_disks not found')
  })

  test('each decoding failure has the shell text', async () => {
    const cases = [
      [
        'missing key',
        'prepare_startup_change',
        '{}',
        'invalid args `selection` for command `prepare_startup_change`: command prepare_startup_change missing required key selection',
      ],
      [
        'wrong type',
        'get_duplicate_file_groups',
        '{"scanId":"x","offset":0,"limit":40}',
        'invalid args `scanId` for command `get_duplicate_file_groups`: invalid type: string "x", expected u64',
      ],
      [
        'unknown field on a strict record',
        'prepare_startup_change',
        '{"selection":{"scanId":"s","itemIds":[],"desiredState":"disabled","note":1}}',
        'invalid args `selection` for command `prepare_startup_change`: unknown field `note`, expected one of `scanId`, `itemIds`, `desiredState`',
      ],
      [
        'duplicate key',
        'execute_startup_change',
        '{"planId":"a","planId":"b","authorizationPrompt":""}',
        'invalid args `planId` for command `execute_startup_change`: duplicate field `planId`',
      ],
      [
        'duplicate key inside a record',
        'prepare_startup_change',
        '{"selection":{"scanId":"s","itemIds":[],"desiredState":"disabled","scanId":"t"}}',
        'invalid args `selection` for command `prepare_startup_change`: duplicate field `scanId`',
      ],
      [
        'unknown variant',
        'prepare_startup_change',
        '{"selection":{"scanId":"s","itemIds":[],"desiredState":"paused"}}',
        'invalid args `selection` for command `prepare_startup_change`: unknown variant `paused`, expected one of `enabled`, `disabled`, `removed`',
      ],
      [
        'a list given as an object',
        'get_file_icons',
        '{"requests":{"path":"C:\\\\a","kind":"file","mode":"path"}}',
        'invalid args `requests` for command `get_file_icons`: invalid type: map, expected a sequence',
      ],
    ]
    for (const [what, command, body, text] of cases) assert.equal(await refusal(command, body), text, what)

    // Raw bytes where JSON arguments are expected.
    assert.equal(
      await refusal('prepare_startup_change', 'raw bytes', { contentType: 'application/octet-stream' }),
      'invalid args `selection` for command `prepare_startup_change`: command prepare_startup_change expected a value for key selection but the IPC call used a bytes payload',
    )
    // A body that is not JSON at all.
    assert.match(await refusal('prepare_startup_change', '{"selection":'), /^invalid args for command `prepare_startup_change`: /)
  })

  test('records decode from objects and from arrays of their fields in order', async () => {
    await reachesCommand('prepare_system_settings_change', '{"selection":{"scanId":"s","items":[{"settingId":"x","target":"default"}]}}')
    await reachesCommand('prepare_system_settings_change', '{"selection":["s",[["x","default"]]]}')
    await reachesCommand('prepare_system_settings_change', '{"selection":["s",[{"settingId":"x","target":"default"}]]}')
    assert.equal(
      await refusal('prepare_system_settings_change', '{"selection":["s"]}'),
      'invalid args `selection` for command `prepare_system_settings_change`: invalid length 1, expected struct SystemSettingsChangeSelection with 2 elements',
    )
    assert.equal(
      await refusal('prepare_system_settings_change', '{"selection":["s",[],3]}'),
      'invalid args `selection` for command `prepare_system_settings_change`: invalid length 3, expected fewer elements in array',
    )
    assert.equal(
      await refusal('prepare_system_settings_change', '{"selection":"s"}'),
      'invalid args `selection` for command `prepare_system_settings_change`: invalid type: string "s", expected struct SystemSettingsChangeSelection with 2 elements',
    )
  })

  test('unsigned 64-bit arguments are exact up to their limit', async () => {
    await reachesCommand('get_duplicate_file_groups', `{"scanId":${U64_MAX},"offset":0,"limit":40}`)
    await reachesCommand('get_duplicate_file_groups', '{"scanId":0,"offset":0,"limit":40}')
    assert.match(
      await refusal('get_duplicate_file_groups', '{"scanId":18446744073709551616,"offset":0,"limit":40}'),
      /^invalid args `scanId` for command `get_duplicate_file_groups`: invalid type: floating point `[^`]+`, expected u64$/,
    )
    assert.equal(
      await refusal('get_duplicate_file_groups', '{"scanId":-1,"offset":0,"limit":40}'),
      'invalid args `scanId` for command `get_duplicate_file_groups`: invalid value: integer `-1`, expected u64',
    )
    assert.equal(
      await refusal('get_duplicate_file_groups', '{"scanId":1.5,"offset":0,"limit":40}'),
      'invalid args `scanId` for command `get_duplicate_file_groups`: invalid type: floating point `1.5`, expected u64',
    )
  })

  test('the cancel commands answer null at once', async () => {
    for (const command of [
      'cancel_cleanup_scan',
      'cancel_analysis',
      'cancel_large_files',
      'cancel_duplicate_files',
      'cancel_application_uninstall_catalog_scan',
      'cancel_application_uninstall_execution',
      'cancel_application_leftovers',
      'cancel_cleanup_execution',
      'cancel_startup_catalog_scan',
      'cancel_startup_change',
      'cancel_system_settings_scan',
      'cancel_system_maintenance_scan',
    ]) {
      const answer = await app.post(`ipc/${command}`, '')
      assert.equal(answer.status, 200, command)
      assert.equal(answer.headers.get('content-type'), 'application/json', command)
      assert.equal(answer.text, 'null', command)
    }
  })

  test('the raw-byte command takes the body as bytes with its two headers', async () => {
    const bytes = Buffer.concat([Buffer.from('%PDF-1.4\n'), crypto.randomBytes(2048)])
    const name = 'Bericht über Größe.pdf'
    const staged = await reachesCommand('stage_feedback_attachment', bytes, {
      contentType: 'application/octet-stream',
      headers: {
        'x-quillfern-file-name': Buffer.from(name).toString('base64url'),
        'x-quillfern-mime-type': 'Application/PDF',
      },
    })
    assert.equal(staged.status, 200, staged.text)
    const attachment = JSON.parse(staged.text)
    assert.deepEqual(
      { displayName: attachment.displayName, mimeType: attachment.mimeType, size: attachment.size },
      { displayName: name, mimeType: 'application/pdf', size: bytes.length },
    )
    assert.match(attachment.token, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
    assert.ok(!app.stdout.includes('error=invalid_feedback_attachment'), 'the raw body was taken as an attachment')
    // A JSON body is never an attachment.
    const asJson = await reachesCommand('stage_feedback_attachment', '{}')
    assert.equal(asJson.status, 500)
    assert.deepEqual(JSON.parse(asJson.text), {
      code: 'invalidInput',
      details: { operation: 'stage_feedback_attachment', reason: 'invalidAttachment' },
      retryable: false,
    })
    await app.waitForOutput('command_failed operation=stage_feedback_attachment error=invalid_feedback_attachment')
    // Header values the command cannot use are never a reason to refuse the request.
    await reachesCommand('stage_feedback_attachment', bytes, {
      contentType: 'application/octet-stream; charset=binary',
      headers: { 'x-quillfern-file-name': 'bad=', 'x-quillfern-mime-type': 'image/pngé' },
    })
  })

  test('requests that can never succeed are refused with their reason, not retryable', { timeout: 120_000 }, async () => {
    for (const name of ['a.bin', 'b.bin']) writeOnDrive(sandbox, `C:\\Users\\alice\\Documents\\${name}`, 'same content')
    const documents = 'C:\\Users\\alice\\Documents'
    const elsewhere = 'C:\\Users\\alice\\Desktop\\not-scanned.bin'
    const longName = `C:\\Users\\alice\\${'n'.repeat(300)}`
    const scanned = async (name, args) => {
      const answer = await callCommand(app, name, args)
      assert.equal(answer.status, 200, JSON.stringify(answer.body))
      return answer.body.scanId
    }
    const analysis = await scanned('analyze_path', { path: documents, refresh: true })
    const large = await scanned('find_large_files', { path: documents, minimumBytes: 0, refresh: true })
    const duplicates = await scanned('find_duplicate_files', { roots: [documents], minimumBytes: 0 })
    const feedback = (change) => ({
      request: {
        requestId: '123e4567-e89b-42d3-a456-426614174000',
        category: 'issue',
        content: 'A message long enough to send',
        email: null,
        locale: 'en-US',
        includeLogs: false,
        attachmentTokens: [],
        ...change,
      },
    })
    const customScope = (root) => ({
      scanScope: {
        mode: 'custom',
        rules: [
          {
            schemaVersion: 1,
            id: 'custom-refused',
            name: 'Refused',
            roots: [root],
            namePatterns: ['*.bin'],
            minimumBytes: null,
            maximumBytes: null,
            modifiedTime: { mode: 'any' },
            recursive: true,
          },
        ],
        scanId: null,
      },
    })
    const forgedPlan = { schemaVersion: 1, batchId: 'batch-forged', batchHash: 'forged', createdAtMs: 0, catalogRevision: 'r', plans: [], expectedBytes: 0 }
    const cases = [
      ['feedback without content', 'submit_feedback', feedback({ content: '' }), 'invalidFeedback'],
      ['feedback of 200,000 characters', 'submit_feedback', feedback({ content: 'x'.repeat(200_000) }), 'invalidFeedback'],
      ['feedback with a bad e-mail address', 'submit_feedback', feedback({ email: 'not-an-address' }), 'invalidFeedback'],
      ['feedback of an unknown category', 'submit_feedback', feedback({ category: 'rant' }), 'invalidFeedback'],
      ['feedback whose request id is no UUID', 'submit_feedback', feedback({ requestId: 'abc' }), 'invalidFeedback'],
      ['an analysis entry the scan does not hold', 'delete_analysis_entry_permanently', { scanId: analysis, selectedPath: elsewhere }, 'notInScan'],
      ['an analysis no longer held', 'delete_analysis_entry_permanently', { scanId: 999_999, selectedPath: `${documents}\\a.bin` }, 'scanExpired'],
      ['a large file the scan does not hold', 'delete_files_permanently', { scanId: large, selectedPaths: [elsewhere] }, 'notInScan'],
      ['a large-file scan no longer held', 'delete_files_permanently', { scanId: 999_999, selectedPaths: [`${documents}\\a.bin`] }, 'scanExpired'],
      ['a copy the duplicate scan does not hold', 'delete_duplicate_files_permanently',
        { scanId: duplicates, candidates: [{ path: elsewhere, expectedBytes: 12, expectedModifiedAtMs: 0 }] }, 'notInScan'],
      ['a duplicate scan no longer held', 'get_duplicate_file_groups', { scanId: 999_999, offset: 0, limit: 10 }, 'scanExpired'],
      ['an analysis entry of a scan no longer held', 'open_analysis_entry', { scanId: 999_999, selectedPath: `${documents}\\a.bin` }, 'scanExpired'],
      ['duplicates under a name with a forbidden character', 'find_duplicate_files', { roots: [`${documents}\\a<b`], minimumBytes: 0 }, 'invalidPath'],
      ['duplicates under a 300-character name', 'find_duplicate_files', { roots: [longName], minimumBytes: 0 }, 'invalidPath'],
      ['a clean-up rule under a name with a forbidden character', 'scan_cleanup_candidates', customScope(`${documents}\\a|b`), 'invalidPath'],
      ['a clean-up rule under a 300-character name', 'scan_cleanup_candidates', customScope(longName), 'invalidPath'],
      ['an analysis of a 300-character name', 'analyze_path', { path: longName, refresh: true }, 'invalidPath'],
      ['a reveal of nothing', 'reveal_in_file_manager', { path: `${documents}\\missing.txt` }, 'itemNotFound'],
      ['a reveal of a name with a forbidden character', 'reveal_in_file_manager', { path: `${documents}\\a<b` }, 'invalidPath'],
      ['a reveal of a relative path', 'reveal_in_file_manager', { path: 'Documents\\a.bin' }, 'relativePath'],
      ['a forged uninstall plan', 'execute_application_uninstall_batch', { plan: forgedPlan, dryRun: true, authorizationPrompt: 'Uninstall' }, 'planUnavailable'],
      ['a startup plan never prepared', 'execute_startup_change', { planId: 'startup-plan-unknown', authorizationPrompt: 'Change' }, 'planUnavailable'],
      ['a settings plan never prepared', 'execute_system_settings_change', { planId: 'settings-plan-unknown' }, 'planUnavailable'],
      ['a maintenance execution never started', 'cancel_system_maintenance_execution', { executionId: 'execution-unknown' }, 'executionUnknown'],
    ]
    for (const [name, command, args, reason] of cases) {
      const answer = await callCommand(app, command, args)
      assert.equal(answer.status, 500, `${name}: ${JSON.stringify(answer.body)}`)
      assert.deepEqual(answer.body, { code: 'invalidInput', details: { operation: command, reason }, retryable: false }, name)
    }
    for (const name of ['a.bin', 'b.bin']) {
      const listed = await callCommand(app, 'analyze_path', { path: documents, refresh: true })
      assert.ok(listed.body.entries.some((entry) => entry.name === name), `${name} is still there`)
    }
  })

  test('results are compact JSON and undeclared top-level keys are ignored', async () => {
    const answer = await app.post('ipc/get_app_distribution', '{"ignored":{"deep":[1,2]}}')
    assert.equal(answer.status, 200)
    assert.equal(answer.text, '"installed"')
  })
})
