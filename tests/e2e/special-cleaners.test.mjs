// The special cleaners through the loopback host of the real executable, on a sandbox machine
// with recycled items and old system logs: the scan lists the fixed special rules in their order
// before the project-artifact rules, and executing the recycle bin and the system logs removes
// exactly what the scan showed, reported as such and recorded once in the history.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { callCommand, createSandbox, startApp } from './harness.mjs'

const SID = 'S-1-5-21-1000'
const HOUR = 3600 * 1000

const FIXED = [
  'special.conda-cache',
  'special.docker-build-cache',
  'special.ai-model-hugging-face',
  'special.ai-model-whisper',
  'special.ai-model-pytorch',
  'special.ai-cache-pytorch-hub-repositories',
  'special.ai-model-modelscope',
  'special.ai-model-keras',
  'special.ai-model-openai-clip',
  'special.ai-model-tensorflow-hub',
  'special.ai-model-lm-studio',
  'special.ai-model-ollama',
  'special.ai-model-coqui-tts',
  'special.ai-model-gpt4all',
  'special.ai-model-jan',
  'special.codex-archived-sessions',
  'special.rust-toolchains',
  'special.macos-universal-binaries',
  'special.dropbox-cache',
  'special.windows-recycle-bin',
  'special.windows-system-logs',
  'special.windows-internet-cache',
  'special.windows-delivery-optimization',
  'special.windows-defender-cache',
  'special.windows-update-cleanup',
  'special.windows-previous-installations',
]

function write(file, bytes, ageHours) {
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, Buffer.alloc(bytes, 7))
  if (ageHours !== undefined) {
    const when = new Date(Date.now() - ageHours * HOUR)
    fs.utimesSync(file, when, when)
  }
}

/** Files (with digests) and folders below the drive's recycle bin and Windows folders, by relative path. */
function tree(root) {
  const listed = new Map()
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name)
      const name = path.relative(root, full)
      if (entry.isDirectory()) {
        listed.set(name, 'folder')
        walk(full)
      } else if (entry.isFile()) listed.set(name, crypto.createHash('sha256').update(fs.readFileSync(full)).digest('hex'))
    }
  }
  for (const top of ['$Recycle.Bin', 'Windows']) walk(path.join(root, top))
  return listed
}

describe('special cleaners', () => {
  let sandbox, app, driveC
  const call = (name, args) => callCommand(app, name, args)

  before(async () => {
    sandbox = createSandbox()
    driveC = path.join(sandbox.root, 'drives', 'C')
    write(path.join(driveC, '$Recycle.Bin', SID, '$IA1B2C3.txt'), 60)
    write(path.join(driveC, '$Recycle.Bin', SID, '$RA1B2C3.txt'), 100)
    write(path.join(driveC, 'Windows', 'Logs', 'CBS', 'CBS.log'), 400, 100)
    write(path.join(driveC, 'Windows', 'Panther', 'setupact.log'), 300, 80)
    write(path.join(driveC, 'Windows', 'Logs', 'young.log'), 200, 1)
    write(path.join(driveC, 'Windows', 'Logs', 'keep.dat'), 100, 100)
    app = await startApp(sandbox)
  })

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  test('the scan lists the fixed rules, then the project rules; the Windows items delete what it showed', { timeout: 120_000 }, async () => {
    const scan = await call('scan_cleanup_candidates', {})
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const ids = scan.body.rules.map((c) => c.ruleId)
    const first = ids.indexOf(FIXED[0])
    assert.ok(first >= 0)
    assert.deepEqual(ids.slice(first, first + FIXED.length), FIXED)
    const rest = scan.body.rules.slice(first + FIXED.length)
    assert.equal(rest.length, 30)
    assert.ok(rest.every((c) => c.group === 'project'))
    const byId = Object.fromEntries(scan.body.rules.map((c) => [c.ruleId, c]))
    const pick = (c) => [c.status, c.bytes, c.fileCount, c.selectable, c.category, c.recommendedSelected]
    assert.deepEqual(pick(byId['special.windows-recycle-bin']), ['found', 100, 1, true, 'system', false])
    assert.deepEqual(pick(byId['special.windows-system-logs']), ['found', 700, 2, true, 'system', true])
    assert.deepEqual(pick(byId['special.macos-universal-binaries']), ['notApplicable', 0, 0, false, 'applicationOptimization', false])

    const before = tree(driveC)
    const ruleIds = ['special.windows-system-logs', 'special.windows-recycle-bin']
    const run = await call('execute_cleanup', {
      request: { ruleIds, dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'special-run',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    assert.deepEqual(
      run.body.actions.map((a) => [a.ruleId, a.actionKind, a.status, a.reasonCode, a.bytesExpected, a.releasedBytes, a.affectedItemCount]),
      [
        ['special.windows-system-logs', 'command', 'completed', null, 700, 700, 2],
        ['special.windows-recycle-bin', 'delete', 'completed', null, 100, 100, 1],
      ],
    )
    const after = tree(driveC)
    const removed = [...before.keys()].filter((name) => !after.has(name)).sort()
    assert.deepEqual(removed, [
      path.join('$Recycle.Bin', SID, '$IA1B2C3.txt'),
      path.join('$Recycle.Bin', SID, '$RA1B2C3.txt'),
      path.join('Windows', 'Logs', 'CBS', 'CBS.log'),
      path.join('Windows', 'Panther', 'setupact.log'),
    ].sort())
    for (const [name, digest] of after) assert.equal(before.get(name), digest, name)

    const history = await call('list_history', {})
    assert.equal(history.status, 200)
    assert.deepEqual(history.body.map((r) => [r.operationId, r.category, r.dryRun]), [['special-run', 'deepCleanup', false]])
  })
})
