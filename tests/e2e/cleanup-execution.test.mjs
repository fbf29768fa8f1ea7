// Clean-up execution through the loopback host of the real executable on a sandbox machine: a dry
// run that measures and deletes nothing, a real run that deletes exactly the rule's files and keeps
// its root, the deep clean-up record in the history, requests refused before anything is touched,
// and entries the scan never measures (sockets, FIFOs, links) left in place and counted, the rule
// ending partial.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { callCommand, createSandbox, listenEvents, startApp } from './harness.mjs'

describe('clean-up execution', () => {
  let sandbox, app, local

  before(async () => {
    sandbox = createSandbox()
    local = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'AppData', 'Local')
    app = await startApp(sandbox)
  })

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  const call = (name, args) => callCommand(app, name, args)

  function write(relative, content) {
    const file = path.join(local, ...relative.split('/'))
    fs.mkdirSync(path.dirname(file), { recursive: true })
    fs.writeFileSync(file, content)
  }

  test('a dry run measures, a real run deletes, and both are in the history', { timeout: 90_000 }, async () => {
    write('npm-cache/_cacache/index/a', '1234567890')
    write('npm-cache/_cacache/content/b', '12345')
    write('npm-cache/top.json', '12')
    write('Neighbour/keep.txt', 'keep')
    const request = { ruleIds: ['dev.npm-cache'], dryRun: true }

    const dry = await call('execute_cleanup', { request, deepCleanupOperationId: 'run-dry' })
    assert.equal(dry.status, 200, JSON.stringify(dry.body))
    assert.match(dry.body.planId, /^plan-\d+$/)
    assert.match(dry.body.planHash, /^[0-9a-f]{64}$/)
    assert.equal(dry.body.dryRun, true)
    assert.deepEqual(dry.body.actions.map((a) => [a.ruleId, a.status, a.bytesExpected, a.releasedBytes]), [
      ['dev.npm-cache', 'previewed', 17, 0],
    ])
    assert.equal(dry.body.historySaved, true)
    assert.ok(fs.existsSync(path.join(local, 'npm-cache', '_cacache', 'index', 'a')))

    const events = await listenEvents(app, 'cleanup-execution-progress')
    const real = await call('execute_cleanup', {
      request: { ...request, dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'run-real',
    })
    assert.equal(real.status, 200, JSON.stringify(real.body))
    const [action] = real.body.actions
    assert.deepEqual([action.status, action.reasonCode, action.releasedBytes, action.affectedItemCount, action.failedItemCount], [
      'completed',
      null,
      17,
      3,
      0,
    ])
    assert.deepEqual(fs.readdirSync(path.join(local, 'npm-cache')), [])  // the rule root stays, emptied

    // Progress reached the event stream: the rule's start and end, then the final stage.
    await events.close((payloads) => payloads.some((p) => p.stage === 'finalizing'))
    const stages = events.received.map((p) => [p.stage, p.currentRuleId])
    assert.deepEqual(stages[0], ['cleaning', null])
    assert.deepEqual(stages.at(-1), ['finalizing', null])
    assert.deepEqual(events.received.at(-1).completedRuleResults, [
      { ruleId: 'dev.npm-cache', status: 'completed', affectedItemCount: 3, releasedBytes: 17 },
    ])
    assert.equal(fs.readFileSync(path.join(local, 'Neighbour', 'keep.txt'), 'utf8'), 'keep')

    const history = await call('list_history', {})
    assert.equal(history.status, 200)
    assert.deepEqual(history.body.map((r) => [r.operationId, r.category, r.dryRun, r.outcome]), [
      ['run-real', 'deepCleanup', false, 'completed'],
      ['run-dry', 'deepCleanup', true, 'completed'],
    ])
    assert.deepEqual(history.body[0], real.body.record)
  })

  test('requests that could widen or mislabel the run are refused', { timeout: 60_000 }, async () => {
    write('npm-cache/x', 'x')
    const refusals = [
      [{ request: { ruleIds: ['dev.npm-cache'], dryRun: false, projectRoots: ['C:\\'] }, deepCleanupOperationId: 'r' }, 'invalidInput'],
      [{ request: { ruleIds: ['dev.npm-cache'], dryRun: false }, deepCleanupOperationId: 'x'.repeat(129) }, 'invalidInput'],
      [{ request: { ruleIds: ['dev.npm-cache'], dryRun: false }, deepCleanupOperationId: '  ' }, 'invalidInput'],
      [{ request: { ruleIds: ['nope'], dryRun: false }, deepCleanupOperationId: 'r' }, 'invalidInput', 'notInScan'],
      // A custom scan no longer held: refused for good, saying so.
      [{ request: { ruleIds: ['dev.npm-cache'], dryRun: false }, scanScope: { mode: 'custom', rules: [] }, deepCleanupOperationId: 'r' }, 'invalidInput', 'scanExpired'],
    ]
    for (const [args, code, reason] of refusals) {
      const answer = await call('execute_cleanup', args)
      assert.notEqual(answer.status, 200, JSON.stringify(args))
      assert.equal(answer.body.code, code, JSON.stringify(answer.body))
      if (reason) assert.deepEqual([answer.body.details.reason, answer.body.retryable], [reason, false], JSON.stringify(answer.body))
    }
    assert.equal(fs.readFileSync(path.join(local, 'npm-cache', 'x'), 'utf8'), 'x')
  })

  test('sockets, FIFOs and links in the temporary folder are skipped and counted, the rule partial', { timeout: 90_000 }, async () => {
    const temp = path.join(local, 'Temp')
    const old = new Date(Date.now() - 10 * 24 * 60 * 60 * 1000)
    const aged = (file) => fs.utimesSync(file, old, old)
    write('Temp/old.log', 'old log')
    write('Temp/session/old.dat', 'session')
    aged(path.join(temp, 'old.log'))
    aged(path.join(temp, 'session', 'old.dat'))
    // A live socket in a folder of its own and one at the top, a FIFO, a link to a document.
    const servers = []
    for (const socket of [path.join(temp, 'session', 'agent.sock'), path.join(temp, 'top.sock')]) {
      const server = net.createServer()
      await new Promise((resolve, reject) => server.once('error', reject).listen(socket, resolve))
      servers.push(server)
      aged(socket)
    }
    execFileSync('mkfifo', [path.join(temp, 'pipe')])
    aged(path.join(temp, 'pipe'))
    const documents = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'Documents')
    fs.writeFileSync(path.join(documents, 'letter.txt'), 'dear')
    fs.symlinkSync(path.join(documents, 'letter.txt'), path.join(temp, 'letter.log'))
    fs.lutimesSync(path.join(temp, 'letter.log'), old, old)
    try {
      const scan = await call('scan_cleanup_candidates', {})
      assert.equal(scan.status, 200, JSON.stringify(scan.body))
      const scanned = scan.body.rules.find((rule) => rule.ruleId === 'system.user-temp')
      assert.deepEqual([scanned.status, scanned.bytes, scanned.fileCount], ['found', 14, 2])

      const run = await call('execute_cleanup', {
        request: { ruleIds: ['system.user-temp'], dryRun: false },
        scanScope: { mode: 'standard' },
        deepCleanupOperationId: 'run-temp',
      })
      assert.equal(run.status, 200, JSON.stringify(run.body))
      const [action] = run.body.actions
      assert.deepEqual([action.status, action.reasonCode, action.releasedBytes, action.affectedItemCount, action.failedItemCount], [
        'partial',
        'itemsSkipped',
        14,
        2,
        3,
      ])
      assert.equal(run.body.record.outcome, 'completedWithWarnings')
      // The sockets and the FIFO count; the link is left by design and not counted.
      await app.waitForOutput('cleanup_rule_entries_skipped rule_id=system.user-temp skipped_count=3')
      assert.deepEqual(fs.readdirSync(temp).sort(), ['letter.log', 'pipe', 'session', 'top.sock'])
      assert.deepEqual(fs.readdirSync(path.join(temp, 'session')), ['agent.sock'])
      assert.ok(fs.lstatSync(path.join(temp, 'pipe')).isFIFO())
      assert.equal(fs.readFileSync(path.join(documents, 'letter.txt'), 'utf8'), 'dear')
    } finally {
      for (const server of servers) await new Promise((resolve) => server.close(resolve))
    }
  })
})
