// The Windows disk clean-up items through the loopback host of the real executable when a file of
// what they purge is held open by another program (`flock` in another process): the internet cache
// is purged in process, the previous installations by the elevated helper the application starts
// through the emulated prompt. Each purge stops at the held file; the answer and the history record
// count what left the disk, measured afterwards, and the held file stays.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { afterEach, describe, test } from 'node:test'
import { callCommand, createSandbox, holdLock, installProgram, startApp } from './harness.mjs'

const VOLUME_CACHES = 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VolumeCaches'
const HANDLER = '{0C5D0F3A-0000-4000-8000-000000000003}'

function write(file, bytes) {
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, Buffer.alloc(bytes, 7))
}

/** A sandbox whose handler of `handlerName` purges the folder `folder` (a Windows path on C:). */
function heldSandbox(handlerName, folder, elevation) {
  const sandbox = createSandbox()
  const driveC = path.join(sandbox.root, 'drives', 'C')
  const documentPath = path.join(sandbox.root, 'machine.json')
  const document = JSON.parse(fs.readFileSync(documentPath, 'utf8'))
  if (elevation) document.elevation = elevation
  document.registry = { HKLM: { subkeys: { [`${VOLUME_CACHES}\\${handlerName}`]: { values: { '': HANDLER } } } } }
  document.volumeCacheHandlers = { classes: { [HANDLER]: { folder } } }
  fs.writeFileSync(documentPath, JSON.stringify(document, null, 2))
  const host = (windowsPath) => path.join(driveC, ...windowsPath.slice(3).split('\\'))
  return { sandbox, driveC, host }
}

async function scanAndRun(app, ruleId, operationId) {
  const scan = await callCommand(app, 'scan_cleanup_candidates', {})
  assert.equal(scan.status, 200, JSON.stringify(scan.body))
  const run = await callCommand(app, 'execute_cleanup', {
    request: { ruleIds: [ruleId], dryRun: false },
    scanScope: { mode: 'standard' },
    deepCleanupOperationId: operationId,
  })
  assert.equal(run.status, 200, JSON.stringify(run.body))
  return run.body
}

const figures = (a) => [a.ruleId, a.status, a.reasonCode, a.bytesExpected, a.releasedBytes, a.affectedItemCount, a.failedItemCount]

describe('disk clean-up with a held file', () => {
  let cleanup = []
  afterEach(async () => {
    for (const step of cleanup.reverse()) await step()
    cleanup = []
  })

  test('the internet cache: what went before the held file is released', { timeout: 90_000 }, async () => {
    const cache = 'C:\\Users\\alice\\AppData\\Local\\Microsoft\\Windows\\INetCache'
    const { sandbox, host } = heldSandbox('Internet Cache Files', cache)
    cleanup.push(() => sandbox.remove())
    write(host(`${cache}\\IE\\a.dat`), 1000)
    write(host(`${cache}\\IE\\held.dat`), 24)
    const lock = await holdLock(host(`${cache}\\IE\\held.dat`))
    cleanup.push(() => lock.release())
    const app = await startApp(sandbox)
    cleanup.push(() => app.stop())

    const body = await scanAndRun(app, 'special.windows-internet-cache', 'held-cache')
    assert.deepEqual(body.actions.map(figures), [['special.windows-internet-cache', 'partial', 'itemsSkipped', 1024, 1000, 1, 1]])
    assert.equal(body.record.releasedBytes, 1000)
    assert.equal(body.record.releasedBytesIsEstimate, false)
    assert.ok(!fs.existsSync(host(`${cache}\\IE\\a.dat`)))
    assert.equal(fs.statSync(host(`${cache}\\IE\\held.dat`)).size, 24)
    const history = await callCommand(app, 'list_history', {})
    assert.deepEqual(history.body.find((r) => r.operationId === 'held-cache'), body.record)
  })

  test('previous installations through the elevated helper: what went is released', { timeout: 90_000 }, async () => {
    const { sandbox, driveC, host } = heldSandbox('Previous Installations', 'C:\\Windows.old', { administrator: true, prompt: 'accept' })
    cleanup.push(() => sandbox.remove())
    write(host('C:\\Windows.old\\Windows\\System32\\kernel.dll'), 19912)
    write(host('C:\\Windows.old\\Users\\held.txt'), 100)
    const lock = await holdLock(host('C:\\Windows.old\\Users\\held.txt'))
    cleanup.push(() => lock.release())
    const program = installProgram(driveC, 'quillfern.exe')
    const app = await startApp(sandbox, {}, { program })
    cleanup.push(() => app.stop())

    const body = await scanAndRun(app, 'special.windows-previous-installations', 'held-old')
    assert.deepEqual(body.actions.map(figures), [['special.windows-previous-installations', 'partial', 'itemsSkipped', 20012, 19912, 1, 1]])
    assert.equal(body.record.releasedBytes, 19912)
    assert.equal(body.record.releasedBytesIsEstimate, false)
    assert.ok(!fs.existsSync(host('C:\\Windows.old\\Windows\\System32\\kernel.dll')))
    assert.equal(fs.statSync(host('C:\\Windows.old\\Users\\held.txt')).size, 100)
    await app.waitForOutput('windows_disk_cleanup_elevation_finished action=execute response_ok=true')
  })
})
