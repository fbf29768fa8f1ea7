// Entries the host reaches only through the folders above them, through the loopback host of the
// real executable: a tree 300 folders deep with 16-character names (some 5,200 characters of
// Windows path, well inside what Windows takes, past the 4,096 bytes the host takes in one call) is
// measured whole, its large file deleted and a custom rule removes every "*.tmp" in it; and a file
// or folder named "b (deleted)" (what the host appends to the path of a removed entry) is deleted
// like any other by the analysis and by the duplicate finder.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { appSuite, callCommand, customRule } from './harness.mjs'

const levels = 300
const largeBytes = 52_428_800 + 4096 // past the large-file floor
const levelName = (level) => `level-${String(level).padStart(3, '0')}-abcdef`

describe('entries past the host path limit and entries named like removed ones', () => {
  // The deep tree is removed first, by a remover that walks with descriptors.
  const suite = appSuite({ beforeRemove: ({ drive }) => execFileSync('rm', ['-rf', 'Deep'], { cwd: drive }) })

  const hostPath = (windowsPath) => path.join(suite.drive, ...windowsPath.slice(3).split('\\'))
  /** Runs a shell script in a folder of the drive. */
  const shell = (folder, script) => execFileSync('bash', ['-ec', script], { cwd: folder, encoding: 'utf8', maxBuffer: 1 << 26 })
  const count = (folder, ...findArguments) => Number(shell(folder, `find ${findArguments.join(' ')} | wc -l`).trim())

  test('a tree 300 folders deep is measured whole, and its files are deleted', { timeout: 240_000 }, async () => {
    const { app, drive } = suite
    // One 100-byte "*.tmp" and one 5,000-byte document per folder; a large file in the deepest.
    // Written one folder at a time from inside it, as no path that long reaches the host.
    const started = process.cwd()
    try {
      process.chdir(drive)
      fs.mkdirSync('Deep')
      process.chdir('Deep')
      for (let level = 0; level < levels; ++level) {
        fs.mkdirSync(levelName(level))
        process.chdir(levelName(level))
        fs.writeFileSync('f.tmp', crypto.randomBytes(100))
        fs.writeFileSync('keep.doc', crypto.randomBytes(5000))
      }
      fs.writeFileSync('big.bin', crypto.randomBytes(largeBytes))
    } finally {
      process.chdir(started)
    }
    const deep = hostPath('C:\\Deep')
    // What the files occupy, as the analysis measures them (their allocation).
    const allocated = () => Number(shell(deep, `find . -type f -printf '%b\\n' | awk '{ s += $1 } END { print s * 512 }'`).trim())
    const deepest = `C:\\Deep\\${Array.from({ length: levels }, (_, level) => levelName(level)).join('\\')}`
    assert.ok(drive.length + deepest.length > 5_000, 'the host path is past what one call takes')

    const analysis = await callCommand(app, 'analyze_path', { path: 'C:\\Deep', refresh: true })
    assert.equal(analysis.status, 200, JSON.stringify(analysis.body))
    assert.equal(analysis.body.totalBytes, allocated())
    assert.equal(analysis.body.skippedCount ?? 0, 0, JSON.stringify(analysis.body.skippedCount))

    const listing = await callCommand(app, 'find_large_files', { path: 'C:\\Deep', minimumBytes: 0, refresh: true })
    assert.equal(listing.status, 200, JSON.stringify(listing.body))
    assert.deepEqual(listing.body.entries.map((entry) => entry.path), [`${deepest}\\big.bin`])
    const deleted = await callCommand(app, 'delete_files_permanently', { scanId: listing.body.scanId, selectedPaths: [`${deepest}\\big.bin`] })
    assert.equal(deleted.status, 200, JSON.stringify(deleted.body))
    assert.deepEqual(deleted.body.removedPaths, [`${deepest}\\big.bin`])
    assert.deepEqual(deleted.body.failed, [])
    assert.equal(count(deep, '.', '-name', 'big.bin'), 0)

    const rule = customRule(['C:\\Deep'], ['*.tmp'])
    const scan = await callCommand(app, 'scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const scanned = scan.body.rules.find((entry) => entry.ruleId === 'custom.mine')
    assert.deepEqual([scanned.status, scanned.fileCount], ['found', levels])
    const executed = await callCommand(app, 'execute_cleanup', {
      request: { ruleIds: ['custom.mine'], dryRun: false },
      scanScope: { mode: 'custom', rules: [rule], scanId: scan.body.customScanId },
      deepCleanupOperationId: 'deep-tmp',
    })
    assert.equal(executed.status, 200, JSON.stringify(executed.body))
    const [action] = executed.body.actions
    assert.deepEqual([action.status, action.affectedItemCount, action.failedItemCount], ['completed', levels, 0])
    assert.equal(count(deep, '.', '-name', "'*.tmp'"), 0)
    assert.equal(count(deep, '.', '-name', 'keep.doc'), levels)
    assert.equal(count(deep, '.', '-type', 'd'), levels + 1)
  })

  test('a file and a folder named "b (deleted)" are deleted by the analysis', { timeout: 90_000 }, async () => {
    const { app } = suite
    fs.mkdirSync(hostPath('C:\\Named\\f (deleted)\\inner'), { recursive: true })
    fs.writeFileSync(hostPath('C:\\Named\\f (deleted)\\inner\\x.txt'), 'inner')
    fs.writeFileSync(hostPath('C:\\Named\\b (deleted)'), 'file')
    fs.writeFileSync(hostPath('C:\\Named\\b'), 'namesake')
    for (const name of ['b (deleted)', 'f (deleted)']) {
      const analysis = await callCommand(app, 'analyze_path', { path: 'C:\\Named', refresh: true })
      assert.equal(analysis.status, 200, JSON.stringify(analysis.body))
      const entry = analysis.body.entries.find((e) => e.name === name)
      assert.ok(entry, `${name} is listed`)
      const deleted = await callCommand(app, 'delete_analysis_entry_permanently', { scanId: analysis.body.scanId, selectedPath: entry.path })
      assert.equal(deleted.status, 200, `${name}: ${JSON.stringify(deleted.body)}`)
      assert.equal(deleted.body.removedPath, `C:\\Named\\${name}`)
      assert.equal(fs.existsSync(hostPath(`C:\\Named\\${name}`)), false, name)
    }
    assert.deepEqual(fs.readdirSync(hostPath('C:\\Named')), ['b'])
    assert.equal(fs.readFileSync(hostPath('C:\\Named\\b'), 'utf8'), 'namesake')
  })

  test('copies named "b (deleted)", a file and a folder, are deleted by the duplicate finder', { timeout: 120_000 }, async () => {
    const { app } = suite
    const write = (windowsPath, bytes) => {
      fs.mkdirSync(path.dirname(hostPath(windowsPath)), { recursive: true })
      fs.writeFileSync(hostPath(windowsPath), bytes)
    }
    const photo = crypto.randomBytes(7000)
    write('C:\\Copies\\a\\photo.jpg', photo)
    write('C:\\Copies\\b\\b (deleted)', photo)
    const [p1, p2] = [crypto.randomBytes(3000), crypto.randomBytes(4000)]
    for (const album of ['C:\\Copies\\Albums\\2024', 'C:\\Copies\\Old\\b (deleted)']) {
      write(`${album}\\p1.jpg`, p1)
      write(`${album}\\sub\\p2.jpg`, p2)
    }
    for (const own of ['a', 'b', 'Albums', 'Old']) write(`C:\\Copies\\${own}\\own.txt`, crypto.randomBytes(100 + own.length))

    const scan = await callCommand(app, 'find_duplicate_files', { roots: ['C:\\Copies'], minimumBytes: 1 })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const chosen = scan.body.groups.flatMap((group) => group.entries.filter((entry) => entry.path.endsWith('b (deleted)')))
    assert.deepEqual(chosen.map((entry) => entry.path).sort(), ['C:\\Copies\\Old\\b (deleted)', 'C:\\Copies\\b\\b (deleted)'])
    const candidate = (entry) => ({ path: entry.path, expectedBytes: entry.bytes, expectedModifiedAtMs: entry.modifiedAtMs })
    const deleted = await callCommand(app, 'delete_duplicate_files_permanently', { scanId: scan.body.scanId, candidates: chosen.map(candidate) })
    assert.equal(deleted.status, 200, JSON.stringify(deleted.body))
    assert.deepEqual([...deleted.body.removedPaths].sort(), chosen.map((entry) => entry.path).sort())
    assert.deepEqual(deleted.body.failed, [])
    assert.equal(fs.existsSync(hostPath('C:\\Copies\\b\\b (deleted)')), false)
    assert.equal(fs.existsSync(hostPath('C:\\Copies\\Old\\b (deleted)')), false)
    assert.equal(fs.readFileSync(hostPath('C:\\Copies\\a\\photo.jpg')).equals(photo), true)
    assert.equal(fs.readFileSync(hostPath('C:\\Copies\\Albums\\2024\\sub\\p2.jpg')).equals(p2), true)
  })
})
