// Deep folders' places, through the loopback host of the real executable: a folder 360 levels down
// moved, in the middle of a custom rule, out of the drive to a place whose names repeat its old one
// keeps everything below it; and a tree 5,000 folders deep (past the 4,096 places kept at least)
// is analysed whole, deleted whole from its analysis, and cleaned by a custom rule; and a tree whose
// every level would take more than its share of the stack of an application whose threads have a
// quarter of a megabyte of it is measured, cleaned by a custom rule and deleted from its analysis.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { callCommand, createSandbox, customRule, executable, startApp, until } from './harness.mjs'

const SLOW_OPEN_MS = 4000

/**
 * Writes `levels` folders named "d" below `parent` (created), one "f.tmp" in each: one folder at a
 * time from inside it, as no path that long reaches the host.
 */
function writeChain(parent, levels, name = 'd') {
  const started = process.cwd()
  fs.mkdirSync(parent, { recursive: true })
  try {
    process.chdir(parent)
    for (let level = 0; level < levels; ++level) {
      fs.mkdirSync(name)
      process.chdir(name)
      fs.writeFileSync('f.tmp', 'f')
    }
  } finally {
    process.chdir(started)
  }
}

const chain = (levels) => Array.from({ length: levels }, () => 'd')
const count = (folder, ...findArguments) =>
  Number(execFileSync('bash', ['-ec', `find ${findArguments.join(' ')} | wc -l`], { cwd: folder, encoding: 'utf8' }).trim())

async function runRule(app, root, runId, dryRun = false) {
  const rule = customRule([root], ['*.tmp'])
  const scan = await callCommand(app, 'scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
  assert.equal(scan.status, 200, JSON.stringify(scan.body))
  return () =>
    callCommand(app, 'execute_cleanup', {
      request: { ruleIds: ['custom.mine'], dryRun },
      scanScope: { mode: 'custom', rules: [rule], scanId: scan.body.customScanId },
      deepCleanupOperationId: runId,
    })
}

describe('deep folders found where they are', () => {
  const levels = 400
  const movedLevel = 360
  let sandbox, app, drive
  const moved = () => path.join(drive, 'm', ...chain(movedLevel))

  before(async () => {
    sandbox = createSandbox({
      // The first removal below the moved folder's child waits (a scan removes nothing): the rule
      // holds the folder it removes from, below the moved one, meanwhile.
      faults: [
        {
          operation: 'delete_file_at',
          path: `C:\\m\\${chain(movedLevel + 1).join('\\')}`,
          subtree: true,
          code: 0,
          delayMs: SLOW_OPEN_MS,
          times: 1,
        },
      ],
    })
    drive = path.join(sandbox.root, 'drives', 'C')
    app = await startApp(sandbox)
  })

  after(async () => {
    await app?.stop()
    for (const tree of ['m', 'a', 'b']) execFileSync('rm', ['-rf', tree], { cwd: drive })
    execFileSync('rm', ['-rf', 'outside'], { cwd: sandbox.root })
    sandbox?.remove()
  })

  test('a folder moved out of the drive mid-rule to names that repeat its place keeps its files', { timeout: 120_000 }, async () => {
    writeChain(path.join(drive, 'm'), levels)
    const execute = await runRule(app, 'C:\\m', 'deep-moved')
    const folder = moved()
    const answer = execute()
    // The removal waits once an item below the moved folder's child sits in its staging folder.
    const staged = () => count(path.join(folder, 'd'), '.', '-name', "'.quillfern-delete-*'") > 0
    await until(staged, 'an item staged below the folder that is moved', 60_000)
    // Out of every drive, below a folder whose own names are the whole host path of its old place.
    const repeated = path.join(sandbox.root, 'outside', folder)
    fs.mkdirSync(path.dirname(repeated), { recursive: true })
    fs.renameSync(folder, repeated)
    const executed = await answer
    assert.equal(executed.status, 200, JSON.stringify(executed.body))
    // Nothing below the moved folder is deleted at its new place (the item staged when it moved
    // stays in its staging folder there).
    assert.equal(count(repeated, '.', '-mindepth', '2', '-type', 'f'), levels - movedLevel)
    assert.equal(count(repeated, '.', '-mindepth', '1', '-type', 'd', '-name', 'd'), levels - movedLevel)
    const [action] = executed.body.actions
    assert.ok(action.affectedItemCount <= movedLevel, JSON.stringify(action))
  })

  test('a tree 5,000 folders deep is analysed, deleted from its analysis and cleaned by a rule', { timeout: 600_000 }, async () => {
    const deep = 5000
    writeChain(path.join(drive, 'a'), deep)
    writeChain(path.join(drive, 'b'), deep)
    const analysis = await callCommand(app, 'analyze_path', { path: 'C:\\a', refresh: true })
    assert.equal(analysis.status, 200, JSON.stringify(analysis.body))
    assert.equal(analysis.body.skippedCount ?? 0, 0)
    const [top] = analysis.body.entries
    assert.deepEqual([top.path, top.fileCount], ['C:\\a\\d', deep])
    const deleted = await callCommand(app, 'delete_analysis_entry_permanently', { scanId: analysis.body.scanId, selectedPath: top.path })
    assert.equal(deleted.status, 200, JSON.stringify(deleted.body))
    assert.notEqual(deleted.body.complete, false, JSON.stringify(deleted.body))
    assert.deepEqual(fs.readdirSync(path.join(drive, 'a')), [])

    const executed = await (await runRule(app, 'C:\\b', 'deep-5000'))()
    assert.equal(executed.status, 200, JSON.stringify(executed.body))
    const [action] = executed.body.actions
    assert.deepEqual([action.status, action.affectedItemCount, action.failedItemCount], ['completed', deep, 0])
    assert.equal(count(path.join(drive, 'b'), '.', '-name', "'*.tmp'"), 0)
  })
})

describe('deep folders walked on a small stack', () => {
  // 1,500 levels of two-character names: past the 4,096 bytes the host takes in one path, and
  // past what a quarter of a megabyte of stack holds at a frame of 200 bytes a level.
  const levels = 1500
  let sandbox, app, drive

  before(async () => {
    sandbox = createSandbox()
    drive = path.join(sandbox.root, 'drives', 'C')
    const program = path.join(sandbox.root, 'small-stack')
    fs.writeFileSync(program, `#!/bin/sh\nulimit -S -s 256 && exec ${JSON.stringify(executable)} "$@"\n`, { mode: 0o755 })
    app = await startApp(sandbox, {}, { program })
  })

  after(async () => {
    await app?.stop()
    for (const tree of ['a', 'b']) execFileSync('rm', ['-rf', tree], { cwd: drive })
    sandbox?.remove()
  })

  test('a custom rule measures and cleans the tree, and its analysis deletes it', { timeout: 300_000 }, async () => {
    writeChain(path.join(drive, 'b'), levels, 'dd')
    const preview = await (await runRule(app, 'C:\\b', 'deep-small-stack-preview', true))()
    assert.equal(preview.status, 200, JSON.stringify(preview.body))
    const executed = await (await runRule(app, 'C:\\b', 'deep-small-stack'))()
    assert.equal(executed.status, 200, JSON.stringify(executed.body))
    // The preview measured the whole tree: what the run then freed.
    assert.ok(executed.body.releasedBytes >= levels, JSON.stringify(executed.body))
    assert.equal(preview.body.expectedBytes, executed.body.releasedBytes)
    const [action] = executed.body.actions
    assert.deepEqual([action.status, action.affectedItemCount, action.failedItemCount], ['completed', levels, 0])
    assert.deepEqual(fs.readdirSync(path.join(drive, 'b')), [])

    writeChain(path.join(drive, 'a'), levels, 'dd')
    const analysis = await callCommand(app, 'analyze_path', { path: 'C:\\a', refresh: true })
    assert.equal(analysis.status, 200, JSON.stringify(analysis.body))
    const [top] = analysis.body.entries
    assert.deepEqual([top.path, top.fileCount], ['C:\\a\\dd', levels])
    const deleted = await callCommand(app, 'delete_analysis_entry_permanently', { scanId: analysis.body.scanId, selectedPath: top.path })
    assert.equal(deleted.status, 200, JSON.stringify(deleted.body))
    assert.notEqual(deleted.body.complete, false, JSON.stringify(deleted.body))
    assert.deepEqual(fs.readdirSync(path.join(drive, 'a')), [])
  })
})
