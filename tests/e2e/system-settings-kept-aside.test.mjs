// Recovery documents that cannot be used are kept aside, never replaced: with a document already
// kept aside and another one of a newer format in place, the scan moves the second beside the
// first, says that two are kept, and the system optimisation screen tells the user so.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { browserSuite, callCommand, createSandbox, enUS, navigateTo, saveArtifact, startApp } from './harness.mjs'

const document = (original) =>
  JSON.stringify({
    schemaVersion: 3,
    recoveryId: 'plan',
    createdAtMs: 5,
    items: [{ settingId: 'windows.explorer.launch-this-pc', originalValue: { type: 'integer', value: original }, optimizedValue: { type: 'integer', value: 1 } }],
  })

describe('recovery documents kept aside', () => {
  const suite = browserSuite()

  test('a second unusable document is kept beside the first and the screen says so', { timeout: 90_000 }, async () => {
    const sandbox = createSandbox()
    suite.cleanups.push(async () => sandbox.remove())
    const data = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'AppData', 'Local', 'app.quillfern.desktop', 'data')
    fs.mkdirSync(data, { recursive: true })
    const first = document(2)
    const second = document(3)
    fs.writeFileSync(path.join(data, 'system-settings-recovery.invalid.json'), first)
    fs.writeFileSync(path.join(data, 'system-settings-recovery.json'), second)
    const app = await startApp(sandbox)
    suite.cleanups.push(async () => app.stop())

    const answer = await callCommand(app, 'scan_system_settings', {})
    assert.equal(answer.status, 200, JSON.stringify(answer.body))
    assert.equal(answer.body.recoveryKeptAsideCount, 2)
    assert.equal(fs.readFileSync(path.join(data, 'system-settings-recovery.invalid.json'), 'utf8'), first)
    assert.equal(fs.readFileSync(path.join(data, 'system-settings-recovery.invalid.2.json'), 'utf8'), second)
    assert.equal(fs.existsSync(path.join(data, 'system-settings-recovery.json')), false)

    const page = await suite.openPage(app)
    await navigateTo(page, 'system-optimization')
    const note = page.locator('[data-optimization="kept-aside"]')
    await note.waitFor()
    const expected = enUS.systemOptimization.keptAside.split(' | ')[1].replace('{count}', '2')
    assert.equal((await note.textContent()).trim(), expected)
    await page.locator('[data-optimization="summary"]').waitFor()
    saveArtifact('system-optimization-kept-aside.png', await page.screenshot())
  })
})
