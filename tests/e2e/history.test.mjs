// The operation history through the loopback host of the real executable: records appended by
// another process (a stand-in that records operations through the history store) are listed, and
// clearing empties the history.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { appendHistoryRecords, createSandbox, startApp } from './harness.mjs'

describe('history commands', () => {
  let sandbox, app

  before(async () => {
    sandbox = createSandbox()
    app = await startApp(sandbox)
  })

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  async function call(command) {
    const answer = await app.post(`ipc/${command}`, '{}')
    assert.equal(answer.status, 200, `${command}: ${answer.text}`)
    return answer.text
  }

  test('list_history answers what was appended, newest first; clear_history empties it', async () => {
    assert.equal(await call('list_history'), '[]')
    // The first listing created the lock file in the runtime folder beside the data folder.
    const [lock] = sandbox.findFiles('history.lock')
    assert.ok(lock, 'history.lock exists after listing')
    const storageRoot = path.dirname(path.dirname(lock))

    await appendHistoryRecords(storageRoot, 'from-test', 2)
    const listed = await call('list_history')
    assert.ok(!/\s/.test(listed.replaceAll(/"(?:[^"\\]|\\.)*"/g, '')), 'compact JSON')
    const records = JSON.parse(listed)
    assert.deepEqual(
      records.map((record) => record.operationId),
      ['from-test-1', 'from-test-0'],
    )
    assert.deepEqual(Object.keys(records[0]), [
      'schemaVersion', 'operationId', 'category', 'startedAtMs', 'finishedAtMs', 'outcome', 'dryRun',
      'selectedItemCount', 'affectedItemCount', 'expectedBytes', 'releasedBytes', 'releasedBytesIsEstimate',
      'failedItemCount', 'details',
    ])
    assert.deepEqual(records[0].details, {
      type: 'largeFileCleanup',
      payload: { items: [{ path: 'C:\\Users\\alice\\from-test-1.bin', status: 'deleted' }], omittedItemCount: 0 },
    })
    const historyFile = path.join(storageRoot, 'data', 'history.json')
    assert.deepEqual(JSON.parse(fs.readFileSync(historyFile, 'utf8')).records, records)

    assert.equal(await call('clear_history'), 'null')
    assert.ok(!fs.existsSync(historyFile))
    assert.equal(await call('list_history'), '[]')
    assert.equal(await call('clear_history'), 'null')
  })
})
