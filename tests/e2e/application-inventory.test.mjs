// The installed-application inventory through the loopback host of the real executable: the clean-up
// scan captures it from the machine's Uninstall keys, so an application registered for the user is
// known to the rules that probe for it.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { createSandbox, startApp } from './harness.mjs'

const uninstall = 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\'

async function scanWith({ registered, caches }) {
  const sandbox = createSandbox()
  const drive = path.join(sandbox.root, 'drives', 'C')
  const documentPath = path.join(sandbox.root, 'machine.json')
  const document = JSON.parse(fs.readFileSync(documentPath, 'utf8'))
  // The Uninstall key exists either way; only the entry differs.
  const subkeys = { [uninstall.slice(0, -1)]: { values: {} } }
  if (registered) {
    subkeys[`${uninstall}Discord`] = {
      values: { DisplayName: 'Discord', Publisher: 'Discord Inc.', DisplayVersion: '1.0.9', InstallDate: '20240229' },
    }
  }
  document.registry = { HKCU: { subkeys } }
  fs.writeFileSync(documentPath, JSON.stringify(document, null, 2))
  if (caches) {
    const cache = path.join(drive, 'Users', 'alice', 'AppData', 'Roaming', 'discord', 'Cache', 'Cache_Data')
    fs.mkdirSync(cache, { recursive: true })
    fs.writeFileSync(path.join(cache, 'data_0'), Buffer.alloc(4096, 1))
    fs.writeFileSync(path.join(cache, 'f_000001'), Buffer.alloc(777, 2))
  }
  const app = await startApp(sandbox)
  try {
    const answer = await app.post('ipc/scan_cleanup_candidates', '{}')
    assert.equal(answer.status, 200, answer.text)
    await app.waitForOutput('windows_application_inventory_ready')
    const ready = app.stdout.split('\n').find((line) => line.includes('windows_application_inventory_ready'))
    return { result: JSON.parse(answer.text), ready }
  } finally {
    await app.stop()
    sandbox.remove()
  }
}

describe('application inventory', () => {
  test('a registered application and its caches are listed by the rule that probes for it', { timeout: 120_000 }, async () => {
    const { result, ready } = await scanWith({ registered: true, caches: true })
    const rule = result.rules.find((item) => item.ruleId === 'app.discord-cache')
    assert.ok(rule, 'app.discord-cache is listed')
    assert.equal(rule.status, 'found')
    assert.equal(rule.bytes, 4096 + 777)
    assert.match(ready, /application_count=1 registry_view_count=2 registry_complete_view_count=2 /)
  })

  test('without the registration and its caches the rule finds nothing', { timeout: 120_000 }, async () => {
    const { result, ready } = await scanWith({ registered: false, caches: false })
    const rule = result.rules.find((item) => item.ruleId === 'app.discord-cache')
    assert.ok(!rule || rule.bytes === 0, JSON.stringify(rule))
    assert.match(ready, /application_count=0 registry_view_count=2 /)
  })
})
