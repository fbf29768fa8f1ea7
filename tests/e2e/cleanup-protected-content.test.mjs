// What a custom clean-up rule may delete, through the loopback host of the real executable on a
// sandbox machine: a rule whose folder contains the home folder (the users folder, the drive root)
// is refused as the home folder itself, and a rule on an allowed folder whose patterns also match
// credentials, synced files or repository metadata leaves them: they are not the rule's, so the scan
// does not offer them and the run completes without counting them. A match the scan never measures
// (a link) is left in place and counted as skipped, on the wire and on the clean-up result screen.
// Every test compares the whole drive before and after.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { browserSuite, callCommand, customRule, driveDigests, enUS, saveArtifact, writeFile as write } from './harness.mjs'

const DAY_MS = 86_400_000
const HOME_REFUSAL = 'custom cleanup cannot own the user home directory'

/** The drive's items, without the application's own roaming settings (written when it starts). */
function driveFiles(driveC) {
  const own = path.join('Users', 'alice', 'AppData', 'Roaming', 'app.quillfern.desktop') + path.sep
  return new Map([...driveDigests(driveC)].filter(([key]) => !key.startsWith(own)))
}

/** `before` without the given drive-relative paths and what lies below them. */
function without(before, gone) {
  const left = new Map(before)
  for (const key of before.keys()) if (gone.some((item) => key === item || key.startsWith(item + path.sep))) left.delete(key)
  return left
}

describe('custom clean-up rules and protected content', () => {
  const suite = browserSuite()

  async function application() {
    const { sandbox, app } = await suite.application()
    const driveC = path.join(sandbox.root, 'drives', 'C')
    const home = path.join(driveC, 'Users', 'alice')
    // What the user keeps in the home folder's protected places, beside a project of their own.
    const files = {
      '.ssh/id_rsa': 'private key',
      'Documents/thesis.docx': 'thesis',
      'OneDrive/notes.docx': 'synced notes',
      'projects/app/.git/config': '[core]',
      'projects/app/.git/hooks/id_rsa': 'hook key',
      'projects/app/config': 'app config',
      'projects/app/docs/plan.docx': 'plan',
    }
    for (const [relative, content] of Object.entries(files)) write(path.join(home, ...relative.split('/')), content)
    return { app, driveC, home }
  }

  test('a rule above the home folder is refused and one on a project folder leaves protected content', { timeout: 120_000 }, async () => {
    const { app, driveC, home } = await application()
    const call = (name, args) => callCommand(app, name, args)
    const patterns = ['id_rsa', '*.docx', 'config']
    const before = driveFiles(driveC)

    for (const root of ['C:\\Users', 'c:\\users\\', 'C:\\', 'C:\\Users\\alice']) {
      const scan = await call('scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [customRule([root], patterns)] } })
      assert.notEqual(scan.status, 200, root)
      assert.deepEqual(scan.body, { code: 'invalidInput', details: { operation: 'scan_cleanup_candidates', reason: 'protectedItem' }, retryable: false })
    }
    await app.waitForOutput(HOME_REFUSAL)
    assert.deepEqual(driveFiles(driveC), before, 'a refused rule changes nothing')

    // On the projects folder, open to custom rules: the repository's metadata is no candidate, nor a
    // warning, and leaving it is no failure.
    const rule = customRule(['C:\\Users\\alice\\projects'], patterns)
    const scan = await call('scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const scanned = scan.body.rules.find((entry) => entry.ruleId === 'custom.mine')
    const allowed = 'app config'.length + 'plan'.length
    assert.deepEqual([scanned.status, scanned.bytes, scanned.fileCount], ['found', allowed, 2])
    assert.equal(scan.body.warningCount, 0, 'the two matches inside .git are not the rule\'s')

    const run = await call('execute_cleanup', {
      request: { ruleIds: ['custom.mine'], dryRun: false },
      scanScope: { mode: 'custom', rules: [rule], scanId: scan.body.customScanId },
      deepCleanupOperationId: 'run-projects',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    const [action] = run.body.actions
    assert.deepEqual(
      [action.status, action.reasonCode, action.releasedBytes, action.affectedItemCount, action.failedItemCount],
      ['completed', null, allowed, 2, 0],
    )
    assert.equal(run.body.record.outcome, 'completed')
    assert.ok(!app.stdout.includes('cleanup_rule_entries_skipped rule_id=custom.mine'))
    const project = path.join('Users', 'alice', 'projects', 'app')
    assert.deepEqual(driveFiles(driveC), without(before, [path.join(project, 'config'), path.join(project, 'docs')]))
    assert.equal(fs.readFileSync(path.join(home, 'projects', 'app', '.git', 'config'), 'utf8'), '[core]')

    // The history keeps the same outcome.
    const history = await call('list_history', {})
    const stored = history.body.find((record) => record.operationId === 'run-projects')
    assert.deepEqual(stored, run.body.record)
    assert.match(JSON.stringify(stored.details), /"ruleId":"custom\.mine","actionKind":"delete","status":"completed"[^}]*"failedItemCount":0/)
  })

  test('a FIFO the rule would clean is left in place: partial with the count, on the wire and on the result screen; a link is left uncounted', { timeout: 180_000 }, async () => {
    const { app, driveC, home } = await application()
    const temp = path.join(home, 'AppData', 'Local', 'Temp')
    const old = new Date(Date.now() - 10 * DAY_MS)
    write(path.join(temp, 'old.log'), 'old log')
    fs.utimesSync(path.join(temp, 'old.log'), old, old)
    fs.symlinkSync(path.join(home, 'Documents', 'thesis.docx'), path.join(temp, 'thesis.log'))
    fs.lutimesSync(path.join(temp, 'thesis.log'), old, old)
    execFileSync('mkfifo', [path.join(temp, 'pipe.log')])
    fs.utimesSync(path.join(temp, 'pipe.log'), old, old)
    const before = driveFiles(driveC)

    const page = await suite.openPage(app)
    const executed = page.waitForResponse((response) => response.url().endsWith('/ipc/execute_cleanup'), { timeout: 90_000 })
    await page.locator('[data-action="scan"]').click()
    await page.locator('[data-cleanup="summary"]').waitFor({ timeout: 60_000 })
    await page.locator('[data-cleanup="selection-mode"]').selectOption('none')
    await page.locator('.qf-cleanup-rule[data-rule-id="system.user-temp"] .qf-cleanup-rule__row input[type="checkbox"]').check()
    await page.locator('[data-action="clean"]').click()
    await page.locator('.qf-dialog [data-action="continue"]').click()

    const answer = await (await executed).json()
    const action = answer.actions.find((entry) => entry.ruleId === 'system.user-temp')
    assert.deepEqual([action.status, action.reasonCode, action.affectedItemCount, action.failedItemCount], ['partial', 'itemsSkipped', 1, 1])
    const result = page.locator('[data-cleanup="result"]')
    await result.waitFor({ timeout: 60_000 })
    const row = result.locator('li[data-rule-id="system.user-temp"]')
    assert.equal(await row.getAttribute('data-status'), 'partial')
    const [one] = enUS.cleanupRules.actionReasons.itemsSkipped.split(' | ')
    assert.equal((await row.locator('small').textContent()).trim(), one.replace('{count}', '1'))
    assert.equal((await result.locator('[data-total="failed"]').textContent()).trim(), '1')
    saveArtifact('cleanup-result-items-skipped.png', await page.screenshot())

    // Only the old log went; the FIFO, the link and the document it points to stay.
    assert.deepEqual(driveFiles(driveC), without(before, [path.join('Users', 'alice', 'AppData', 'Local', 'Temp', 'old.log')]))
    assert.ok(fs.lstatSync(path.join(temp, 'thesis.log')).isSymbolicLink())
    assert.ok(fs.lstatSync(path.join(temp, 'pipe.log')).isFIFO())
  })
})
