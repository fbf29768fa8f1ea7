// The elevated disk clean-up helper through the loopback host of the real executable: the
// application runs from a sandbox drive, as the elevation prompt needs a program on the machine,
// and re-measures C:\Windows.old with `scan_windows_previous_installations_with_privileges` by
// starting itself as the helper through the emulated prompt, granted or dismissed.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { afterEach, describe, test } from 'node:test'
import { callCommand, createSandbox, installProgram, startApp, until } from './harness.mjs'

const VOLUME_CACHES = 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VolumeCaches'
const HANDLER = '{0C5D0F3A-0000-4000-8000-000000000001}'

function helperSandbox(elevation, faults) {
  const sandbox = createSandbox({ faults })
  const driveC = path.join(sandbox.root, 'drives', 'C')
  const old = path.join(driveC, 'Windows.old')
  fs.mkdirSync(path.join(old, 'Windows', 'System32'), { recursive: true })
  fs.writeFileSync(path.join(old, 'Windows', 'System32', 'kernel.dll'), Buffer.alloc(3000, 1))
  fs.mkdirSync(path.join(old, 'Users'))
  fs.writeFileSync(path.join(old, 'Users', 'notes.txt'), 'twelve bytes')
  const program = installProgram(driveC, 'quillfern.exe')
  const documentPath = path.join(sandbox.root, 'machine.json')
  const document = JSON.parse(fs.readFileSync(documentPath, 'utf8'))
  document.elevation = elevation
  document.registry = { HKLM: { subkeys: { [`${VOLUME_CACHES}\\Previous Installations`]: { values: { '': HANDLER } } } } }
  document.volumeCacheHandlers = { classes: { [HANDLER]: { folder: 'C:\\Windows.old' } } }
  fs.writeFileSync(documentPath, JSON.stringify(document, null, 2))
  const shellRequests = () => JSON.parse(fs.readFileSync(documentPath, 'utf8')).shell?.requests ?? []
  return { sandbox, program, old, shellRequests }
}

describe('elevated disk clean-up helper', () => {
  let cleanup = []
  afterEach(async () => {
    for (const step of cleanup.reverse()) await step()
    cleanup = []
  })

  test('with elevation granted, the re-scan answers the helper measurement as the candidate', async () => {
    const { sandbox, program, old, shellRequests } = helperSandbox({ administrator: true, prompt: 'accept' })
    cleanup.push(() => sandbox.remove())
    const app = await startApp(sandbox, {}, { program })
    cleanup.push(() => app.stop())

    const answer = await callCommand(app, 'scan_windows_previous_installations_with_privileges', {})
    assert.equal(answer.status, 200, JSON.stringify(answer.body))
    const { scanElapsedMs, ...candidate } = answer.body
    assert.equal(typeof scanElapsedMs, 'number')
    assert.deepEqual(candidate, {
      ruleId: 'special.windows-previous-installations',
      category: 'system',
      group: 'system',
      risk: 'recoverable',
      defaultSelected: false,
      recommendedSelected: false,
      bytes: 3012,
      fileCount: 1,
      available: true,
      selectable: true,
      status: 'found',
      runningProcesses: [],
      requiresAppClose: false,
      sources: [],
      sourceCount: 0,
      sourcesTruncated: false,
    })
    // One launch through the prompt, with the six-entry command line naming this application.
    const requests = shellRequests()
    assert.equal(requests.length, 1)
    assert.equal(requests[0].verb, 'runas')
    assert.equal(requests[0].prompt, 'accepted')
    const [helperSwitch, action, port, token, parent] = requests[0].parameters.split(' ')
    assert.equal(helperSwitch, '--quillfern-disk-cleanup-helper-v2')
    assert.equal(action, 'estimate')
    assert.match(port, /^[1-9][0-9]*$/)
    assert.match(token, /^[0-9a-f]{64}$/)
    assert.match(parent, /^[1-9][0-9]*$/)
    await app.waitForOutput('windows_disk_cleanup_elevation_finished action=estimate response_ok=true cancellation_signalled=false')
    await app.waitForOutput('windows_disk_cleanup_privileged_scan_finished kind=previous_installations availability=Ready bytes=3012 item_count=1')
    assert.ok(!app.stdout.includes(token), 'the token is never logged')
    // Measuring changes nothing.
    assert.equal(fs.readFileSync(path.join(old, 'Users', 'notes.txt'), 'utf8'), 'twelve bytes')
    assert.equal(fs.statSync(path.join(old, 'Windows', 'System32', 'kernel.dll')).size, 3000)
    // No event is left behind.
    const events = path.join(sandbox.root, 'machine.json.events')
    assert.deepEqual(fs.existsSync(events) ? fs.readdirSync(events) : [], [])
  })

  // The helper purges six files of 396,000 bytes (2.38 MB), each delete slowed, and is killed once
  // two are gone: it never answers. What it had told of its purge is what left the disk, counted
  // as released and marked an estimate, in the answer and the history record alike.
  test('the helper killed mid-purge: what left the disk is released, as an estimate', { timeout: 120_000 }, async () => {
    const slowDeletes = [{ operation: 'delete_by_handle', path: 'C:\\Windows.old', subtree: true, code: 0, delayMs: 1500 }]
    const { sandbox, program, old, shellRequests } = helperSandbox({ administrator: true, prompt: 'accept' }, slowDeletes)
    cleanup.push(() => sandbox.remove())
    for (const folder of ['Windows', 'Users']) fs.rmSync(path.join(old, folder), { recursive: true })
    const names = ['a.bin', 'b.bin', 'c.bin', 'd.bin', 'e.bin', 'f.bin']
    const size = 396_000
    for (const name of names) fs.writeFileSync(path.join(old, name), Buffer.alloc(size, 3))
    const app = await startApp(sandbox, {}, { program })
    cleanup.push(() => app.stop())

    const scan = await callCommand(app, 'scan_cleanup_candidates', {})
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const rescan = await callCommand(app, 'scan_windows_previous_installations_with_privileges', {})
    assert.equal(rescan.status, 200, JSON.stringify(rescan.body))
    assert.equal(rescan.body.bytes, names.length * size)
    const run = callCommand(app, 'execute_cleanup', {
      request: { ruleIds: ['special.windows-previous-installations'], dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'killed-helper',
    })
    const gone = () => names.filter((name) => !fs.existsSync(path.join(old, name)))
    await until(() => gone().length >= 2, 'two files purged', 60_000)
    await new Promise((resolve) => setTimeout(resolve, 400))  // the helper tells of each file as it goes
    const helper = shellRequests().filter((request) => request.parameters.split(' ')[1] === 'execute')
    assert.equal(helper.length, 1)
    process.kill(helper[0].processId, 'SIGKILL')

    const answer = await run
    assert.equal(answer.status, 200, JSON.stringify(answer.body))
    const freed = gone().length * size
    assert.ok(gone().length >= 2 && gone().length < names.length, `${gone().length} gone`)
    const [action] = answer.body.actions
    assert.deepEqual(
      [action.status, action.reasonCode, action.bytesExpected, action.releasedBytes, action.affectedItemCount, action.failedItemCount],
      ['partial', 'verificationFailed', names.length * size, freed, 0, 1],
    )
    assert.equal(action.releasedBytesIsEstimate, true)
    assert.equal(answer.body.record.expectedBytes, names.length * size)
    assert.equal(answer.body.record.releasedBytes, freed)
    assert.equal(answer.body.record.releasedBytesIsEstimate, true)
    const history = await callCommand(app, 'list_history', {})
    assert.deepEqual(history.body.find((record) => record.operationId === 'killed-helper'), answer.body.record)
    await app.waitForOutput('windows_disk_cleanup_helper_ended_before_response action=execute')
  })

  test('with the prompt dismissed, the re-scan is cancelled and nothing starts', async () => {
    const { sandbox, program, old, shellRequests } = helperSandbox({ administrator: true, prompt: 'decline' })
    cleanup.push(() => sandbox.remove())
    const app = await startApp(sandbox, {}, { program })
    cleanup.push(() => app.stop())

    const answer = await callCommand(app, 'scan_windows_previous_installations_with_privileges', {})
    assert.equal(answer.status, 500)
    assert.deepEqual(answer.body, {
      code: 'operationCancelled',
      details: { operation: 'scan_windows_previous_installations_with_privileges' },
      retryable: false,
    })
    const requests = shellRequests()
    assert.equal(requests.length, 1)
    assert.equal(requests[0].prompt, 'declined')
    assert.equal(requests[0].processId, undefined)
    await app.waitForOutput('command_cancelled operation=scan_windows_previous_installations_with_privileges')
    assert.ok(!app.stdout.includes('windows_disk_cleanup_elevation_finished'))
    assert.equal(fs.readFileSync(path.join(old, 'Users', 'notes.txt'), 'utf8'), 'twelve bytes')
  })
})
