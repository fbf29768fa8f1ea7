// The elevated disk clean-up helper through the loopback host of the real executable: the
// application runs from a sandbox drive, as the elevation prompt needs a program on the machine,
// and re-measures C:\Windows.old with `scan_windows_previous_installations_with_privileges` by
// starting itself as the helper through the emulated prompt, granted or dismissed.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { afterEach, describe, test } from 'node:test'
import { callCommand, createSandbox, installProgram, startApp } from './harness.mjs'

const VOLUME_CACHES = 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VolumeCaches'
const HANDLER = '{0C5D0F3A-0000-4000-8000-000000000001}'

function helperSandbox(elevation) {
  const sandbox = createSandbox()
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
