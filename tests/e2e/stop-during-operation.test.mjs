// The application asked to end (SIGTERM, SIGINT) while a clean-up deletes many files, through the
// real executable on a sandbox machine: the clean-up is cancelled as the user's Cancel would cancel
// it, the process ends by itself with exit code 0 (no crash), and its history record says
// "cancelled" with the number of files it really deleted, in the file and after a restart.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, customRule, startApp, storedRecords, until } from './harness.mjs'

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
