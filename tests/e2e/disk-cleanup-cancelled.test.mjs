// A Windows disk clean-up item cancelled while its handler purges, through the loopback host of the
// real executable: the internet cache handler removes its files one by one (each delete slowed) and
// the run is cancelled once some have gone. The answer and the history record count what left the
// disk, measured after the purge stopped, and what was not reached stays.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, startApp, until } from './harness.mjs'

const VOLUME_CACHES = 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VolumeCaches'
const HANDLER = '{0C5D0F3A-0000-4000-8000-000000000003}'
const CACHE = 'C:\\Users\\alice\\AppData\\Local\\Microsoft\\Windows\\INetCache'

describe('disk clean-up cancelled mid-purge', () => {
  test('the internet cache: what went before the cancel is released and recorded', { timeout: 90_000 }, async () => {
    const sandbox = createSandbox({
      faults: ['delete_file', 'delete_by_handle'].map((operation) => ({ operation, path: CACHE, subtree: true, code: 0, delayMs: 300 })),
    })
    const documentPath = path.join(sandbox.root, 'machine.json')
    const document = JSON.parse(fs.readFileSync(documentPath, 'utf8'))
    document.registry = { HKLM: { subkeys: { [`${VOLUME_CACHES}\\Internet Cache Files`]: { values: { '': HANDLER } } } } }
    document.volumeCacheHandlers = { classes: { [HANDLER]: { folder: CACHE } } }
    fs.writeFileSync(documentPath, JSON.stringify(document, null, 2))
    const folder = path.join(sandbox.root, 'drives', 'C', ...CACHE.slice(3).split('\\'), 'IE')
    fs.mkdirSync(folder, { recursive: true })
    const count = 20
    for (let index = 0; index < count; index += 1) fs.writeFileSync(path.join(folder, `entry${index}.dat`), Buffer.alloc(1000 + index, 7))
    const sizes = new Map(fs.readdirSync(folder).map((name) => [name, fs.statSync(path.join(folder, name)).size]))
    const app = await startApp(sandbox)
    try {
      const scan = await callCommand(app, 'scan_cleanup_candidates', {})
      assert.equal(scan.status, 200, JSON.stringify(scan.body))
      const running = callCommand(app, 'execute_cleanup', {
        request: { ruleIds: ['special.windows-internet-cache'], dryRun: false },
        scanScope: { mode: 'standard' },
        deepCleanupOperationId: 'cancelled-cache',
      })
      await until(() => fs.readdirSync(folder).length <= count - 2, 'two entries purged', 60_000)
      assert.equal((await callCommand(app, 'cancel_cleanup_execution', {})).status, 200)
      const run = await running
      assert.equal(run.status, 200, JSON.stringify(run.body))
      const left = new Set(fs.readdirSync(folder))
      const gone = [...sizes.keys()].filter((name) => !left.has(name))
      const goneBytes = gone.reduce((sum, name) => sum + sizes.get(name), 0)
      assert.ok(gone.length >= 2 && gone.length < count, `${gone.length} gone`)
      const [action] = run.body.actions
      assert.equal(action.ruleId, 'special.windows-internet-cache')
      assert.equal(action.releasedBytes, goneBytes)
      assert.equal(action.affectedItemCount, 1)
      assert.equal(run.body.record.releasedBytes, goneBytes)
      const history = await callCommand(app, 'list_history', {})
      assert.deepEqual(history.body.find((record) => record.operationId === 'cancelled-cache'), run.body.record)
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })
})
