// The application asked to end (SIGTERM, SIGINT) while a clean-up deletes many files, through the
// real executable on a sandbox machine: the clean-up is cancelled as the user's Cancel would cancel
// it, the process ends by itself with exit code 0 (no crash), and its history record says
// "cancelled" with the number of files it really deleted, in the file and after a restart. The
// deletions without a cancel command stop the same way: a folder deleted from the analysis view
// stops at its next file and what is left goes back to its path; a duplicate folder group's
// deletion leaves every copy in place and is recorded cancelled.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, customRule, driveDigests, startApp, storedRecords, until } from './harness.mjs'

const FILES = 20_000

describe('a stop request during a clean-up', () => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    test(`${signal} cancels the clean-up, records what it deleted and ends with 0`, { timeout: 300_000 }, async () => {
      const sandbox = createSandbox()
      const junk = path.join(sandbox.root, 'drives', 'C', 'Data', 'junk')
      fs.mkdirSync(junk, { recursive: true })
      for (let i = 0; i < FILES; i += 1) fs.writeFileSync(path.join(junk, `f${i}.tmp`), 'junk')
      const rule = customRule(['C:\\Data\\junk'], ['*.tmp'])
      let app = await startApp(sandbox)
      try {
        const scan = await callCommand(app, 'scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
        assert.equal(scan.status, 200, JSON.stringify(scan.body))
        const scanned = scan.body.rules.find((entry) => entry.ruleId === 'custom.mine')
        assert.equal(scanned.fileCount, FILES)

        const answer = callCommand(app, 'execute_cleanup', {
          request: { ruleIds: ['custom.mine'], dryRun: false },
          scanScope: { mode: 'custom', rules: [rule], scanId: scan.body.customScanId },
          deepCleanupOperationId: 'run-stopped',
        }).catch(() => undefined)
        await until(() => storedRecords(sandbox).some((record) => record.operationId === 'run-stopped' && record.outcome === 'running'), 'the running record')
        await until(() => fs.readdirSync(junk).length < FILES, 'the first deletions')

        const code = await app.stop(signal)
        await answer
        assert.equal(code, 0, `the process ended by itself with 0:\n${app.stderr}`)
        assert.doesNotMatch(app.stdout, /application_stop_incomplete/)
        const deleted = FILES - fs.readdirSync(junk).length
        assert.ok(deleted > 0 && deleted < FILES, `deleted ${deleted} of ${FILES}`)

        const [stored] = storedRecords(sandbox)
        assert.equal(stored.operationId, 'run-stopped')
        assert.equal(stored.outcome, 'cancelled')
        assert.equal(stored.affectedItemCount, deleted)

        // The next start shows the same record, not an interrupted one.
        app = await startApp(sandbox)
        const listed = await callCommand(app, 'list_history', {})
        assert.equal(listed.status, 200)
        assert.equal(listed.body.length, 1)
        assert.deepEqual(
          [listed.body[0].operationId, listed.body[0].outcome, listed.body[0].affectedItemCount],
          ['run-stopped', 'cancelled', deleted],
        )
        assert.equal(await app.stop(), 0)
      } finally {
        await app.kill()
        sandbox.remove()
      }
    })
  }
})

describe('a stop request during a deletion without a cancel command', () => {
  test('SIGTERM stops an analysis delete at its next file and puts the rest back', { timeout: 300_000 }, async () => {
    const sandbox = createSandbox()
    const data = path.join(sandbox.root, 'drives', 'C', 'Data')
    const junk = path.join(data, 'junk')
    fs.mkdirSync(junk, { recursive: true })
    for (let i = 0; i < FILES; i += 1) fs.writeFileSync(path.join(junk, `f${i}.tmp`), 'junk')
    const app = await startApp(sandbox)
    try {
      const analysis = await callCommand(app, 'analyze_path', { path: 'C:\\Data', refresh: true })
      assert.equal(analysis.status, 200, JSON.stringify(analysis.body))
      const entry = analysis.body.entries.find((e) => e.name === 'junk')
      const answer = callCommand(app, 'delete_analysis_entry_permanently', { scanId: analysis.body.scanId, selectedPath: entry.path }).catch(
        () => undefined,
      )
      // Under its staging name, some of its files gone.
      await until(() => {
        try {
          const staging = fs.readdirSync(data).find((name) => name.startsWith('.quillfern-delete-'))
          return staging && fs.readdirSync(path.join(data, staging, 'target')).length < FILES
        } catch {
          return false // between the two moves
        }
      }, 'the first deletions')

      const code = await app.stop('SIGTERM')
      await answer
      assert.equal(code, 0, `the process ended by itself with 0:\n${app.stderr}`)
      assert.doesNotMatch(app.stdout, /application_stop_incomplete/)
      assert.deepEqual(fs.readdirSync(data), ['junk'], 'nothing is left under a staging name')
      const left = fs.readdirSync(junk).length
      assert.ok(left > 0 && left < FILES, `${left} of ${FILES} files left`)
    } finally {
      await app.kill()
      sandbox.remove()
    }
  })

  test('a stop during a duplicate folder group leaves every copy and is recorded cancelled', { timeout: 120_000 }, async () => {
    // Two groups of identical folders under Keep and Gone; the larger group goes first and its
    // staging folder is slow to create, so the stop comes while the deletion runs.
    const sandbox = createSandbox({
      faults: [{ operation: 'create_directory', path: 'C:\\Dups\\Gone', subtree: true, code: 0, delayMs: 3000, times: 1 }],
    })
    const drive = path.join(sandbox.root, 'drives', 'C')
    const write = (relative, bytes) => {
      fs.mkdirSync(path.dirname(path.join(drive, relative)), { recursive: true })
      fs.writeFileSync(path.join(drive, relative), bytes)
    }
    for (const [set, size] of [['big', 64_000], ['small', 3000]]) {
      const [one, two] = [crypto.randomBytes(size), crypto.randomBytes(size + 1)]
      for (const side of ['Keep', 'Gone']) {
        write(`Dups/${side}/${set}/one.bin`, one)
        write(`Dups/${side}/${set}/sub/two.bin`, two)
      }
    }
    for (const side of ['Keep', 'Gone']) write(`Dups/${side}/own.txt`, crypto.randomBytes(100 + side.length))
    const app = await startApp(sandbox)
    try {
      const scan = await callCommand(app, 'find_duplicate_files', { roots: ['C:\\Dups'], minimumBytes: 1 })
      assert.equal(scan.status, 200, JSON.stringify(scan.body))
      const folders = scan.body.groups.filter((group) => group.kind === 'directory')
      assert.equal(folders.length, 2, JSON.stringify(scan.body.groups.map((group) => group.entries.map((entry) => entry.path))))
      const chosen = folders.map((group) => group.entries.find((entry) => entry.path.startsWith('C:\\Dups\\Gone\\')))
      const before = driveDigests(drive)

      const answer = callCommand(app, 'delete_duplicate_files_permanently', {
        scanId: scan.body.scanId,
        candidates: chosen.map((entry) => ({ path: entry.path, expectedBytes: entry.bytes, expectedModifiedAtMs: entry.modifiedAtMs })),
      }).catch(() => undefined)
      await until(() => storedRecords(sandbox).some((record) => record.outcome === 'running'), 'the running record')

      const code = await app.stop('SIGTERM')
      await answer
      assert.equal(code, 0, `the process ended by itself with 0:\n${app.stderr}`)
      assert.deepEqual(driveDigests(drive), before)
      const [record] = storedRecords(sandbox)
      assert.equal(record.outcome, 'cancelled', JSON.stringify(record))
      assert.equal(record.affectedItemCount, 0)
      assert.doesNotMatch(JSON.stringify(record), /no unselected copy/)
    } finally {
      await app.kill()
      sandbox.remove()
    }
  })
})
