// What deleting a copy made by reference frees, through the loopback host of the real executable on
// a sandbox machine whose drive lies on a btrfs image mounted for the test: a duplicate copy that
// shares all its extents with the copy that stays frees nothing, and neither the answer nor the
// history says it freed its length. On a btrfs image mounted with compression (compress=zstd) a
// large file stored compressed answers its length as an estimate, and its history record keeps that
// figure flagged as an estimate, as does a clean-up rule's. Skipped, saying why, where mkfs.btrfs or a loop mount is not available.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { callCommand, createSandbox, customRule, mountBtrfs, startApp } from './harness.mjs'

const MiB = 1024 * 1024

/**
 * Within a describe: a btrfs volume mounted with `options`, a sandbox on it and the application on
 * that sandbox, for the tests of the block (`skip` says why when the volume cannot be made here).
 */
function appOnBtrfs(options) {
  const volume = mountBtrfs(options)
  const context = { volume, sandbox: null, app: null, drive: null, skip: volume.mounted ? false : `skipped: ${volume.reason}` }

  before(async () => {
    if (!volume.mounted) return
    const previous = process.env.TMPDIR
    process.env.TMPDIR = volume.mountPoint
    try {
      context.sandbox = createSandbox()
    } finally {
      if (previous === undefined) delete process.env.TMPDIR
      else process.env.TMPDIR = previous
    }
    context.drive = path.join(context.sandbox.root, 'drives', 'C')
    context.app = await startApp(context.sandbox)
  })

  after(async () => {
    await context.app?.stop()
    context.sandbox?.remove()
    volume.remove()
  })
  return context
}

describe('copies that share their extents', () => {
  const on = appOnBtrfs()
  const { skip } = on
  if (skip) console.log(`# shared-extents ${skip}`)

  test('a duplicate copy made by reference is not answered or recorded as freed', { timeout: 120_000, skip }, async () => {
    const original = path.join(on.drive, 'Dups', 'a', 'movie.bin')
    const copy = path.join(on.drive, 'Dups', 'b', 'movie.bin')
    fs.mkdirSync(path.dirname(original), { recursive: true })
    fs.mkdirSync(path.dirname(copy), { recursive: true })
    fs.writeFileSync(original, crypto.randomBytes(16 * MiB))
    // Each folder has a file of its own, so that the folders are no copies of each other.
    for (const own of ['a', 'b']) fs.writeFileSync(path.join(on.drive, 'Dups', own, 'own.txt'), crypto.randomBytes(100 + own.length))
    // cp shares the extents (coreutils 9 does so by default on btrfs; asked for here).
    execFileSync('cp', ['--reflink=always', original, copy])
    execFileSync('sync')
    assert.match(execFileSync('filefrag', ['-v', copy], { encoding: 'utf8' }), /shared/)

    const scan = await callCommand(on.app, 'find_duplicate_files', { roots: ['C:\\Dups'], minimumBytes: 1 })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const [group] = scan.body.groups
    assert.deepEqual(group.entries.map((entry) => entry.path), ['C:\\Dups\\a\\movie.bin', 'C:\\Dups\\b\\movie.bin'])
    const chosen = group.entries[1]
    const deleted = await callCommand(on.app, 'delete_duplicate_files_permanently', {
      scanId: scan.body.scanId,
      candidates: [{ path: chosen.path, expectedBytes: chosen.bytes, expectedModifiedAtMs: chosen.modifiedAtMs }],
    })
    assert.equal(deleted.status, 200, JSON.stringify(deleted.body))
    assert.deepEqual(deleted.body.removedPaths, ['C:\\Dups\\b\\movie.bin'])
    assert.equal(fs.existsSync(copy), false)
    assert.equal(fs.statSync(original).size, 16 * MiB)
    // Every extent of the copy stays taken by the original: nothing was freed.
    assert.equal(deleted.body.releasedBytes, 0)

    const history = await callCommand(on.app, 'list_history', {})
    assert.equal(history.status, 200)
    const record = history.body.find((entry) => entry.category === 'duplicateFileCleanup')
    assert.ok(record, JSON.stringify(history.body))
    assert.notDeepEqual([record.releasedBytes, record.releasedBytesIsEstimate], [16 * MiB, false])
    assert.equal(record.releasedBytes, 0)
  })
})

describe('a file stored compressed', () => {
  const on = appOnBtrfs('loop,compress=zstd')
  const { skip } = on
  if (skip) console.log(`# shared-extents (compressed) ${skip}`)

  test('answers what deleting it freed as an estimate, and records the estimate flagged', { timeout: 120_000, skip }, async () => {
    const big = path.join(on.drive, 'Big', 'log.txt')
    fs.mkdirSync(path.dirname(big), { recursive: true })
    fs.writeFileSync(big, Buffer.alloc(64 * MiB, 'log line\n'))
    execFileSync('sync')
    assert.match(execFileSync('filefrag', ['-v', big], { encoding: 'utf8' }), /encoded/)

    const scan = await callCommand(on.app, 'find_large_files', { path: 'C:\\Big', minimumBytes: 0, refresh: true })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const file = scan.body.entries.find((entry) => entry.path === 'C:\\Big\\log.txt')
    assert.ok(file, JSON.stringify(scan.body))
    const deleted = await callCommand(on.app, 'delete_files_permanently', { scanId: scan.body.scanId, selectedPaths: [file.path] })
    assert.equal(deleted.status, 200, JSON.stringify(deleted.body))
    assert.deepEqual(deleted.body.removedPaths, ['C:\\Big\\log.txt'])
    assert.equal(fs.existsSync(big), false)
    // Its length, which the volume reports for it, though it took far less room: an estimate.
    assert.deepEqual([deleted.body.releasedBytes, deleted.body.releasedBytesIsEstimate], [64 * MiB, true])

    const history = await callCommand(on.app, 'list_history', {})
    assert.equal(history.status, 200)
    const record = history.body.find((entry) => entry.category === 'largeFileCleanup')
    assert.ok(record, JSON.stringify(history.body))
    assert.deepEqual([record.releasedBytes, record.releasedBytesIsEstimate], [64 * MiB, true])
  })

  test('a clean-up rule over it answers and records its figure as an estimate', { timeout: 120_000, skip }, async () => {
    const log = path.join(on.drive, 'Logs', 'app', 'run.log')
    fs.mkdirSync(path.dirname(log), { recursive: true })
    fs.writeFileSync(log, Buffer.alloc(32 * MiB, 'log line\n'))
    execFileSync('sync')
    assert.match(execFileSync('filefrag', ['-v', log], { encoding: 'utf8' }), /encoded/)

    const rules = [customRule(['C:\\Logs'], ['*.log'])]
    const scan = await callCommand(on.app, 'scan_cleanup_candidates', { scanScope: { mode: 'custom', rules } })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const run = await callCommand(on.app, 'execute_cleanup', {
      request: { ruleIds: ['custom.mine'], dryRun: false },
      scanScope: { mode: 'custom', rules, scanId: scan.body.customScanId },
      deepCleanupOperationId: 'run-compressed',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    const [action] = run.body.actions
    assert.deepEqual([action.status, action.releasedBytes, action.releasedBytesIsEstimate], ['completed', 32 * MiB, true])
    assert.equal(run.body.releasedBytesIsEstimate, true)
    assert.equal(fs.existsSync(log), false)

    const history = await callCommand(on.app, 'list_history', {})
    const record = history.body.find((entry) => entry.operationId === 'run-compressed')
    assert.ok(record, JSON.stringify(history.body))
    // The estimate, flagged: not the expected bytes, and not nothing.
    assert.deepEqual([record.releasedBytes, record.releasedBytesIsEstimate], [32 * MiB, true])
    assert.equal(record.details.payload.cleanup.actions[0].releasedBytesIsEstimate, true)
  })
})
