// The clean-up scan through the loopback host of the real executable: a profile holding browser,
// developer-tool and temporary-file caches, measured by the catalogue rules; the progress events and
// their throttle; a cancel.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { createSandbox, listenEvents, startApp } from './harness.mjs'

const DAY_MS = 24 * 60 * 60 * 1000
const local = 'Users/alice/AppData/Local'

describe('clean-up scan', () => {
  let sandbox, app, drive
  const expected = new Map() // rule id -> { bytes, fileCount, sources: Map(path -> { bytes, fileCount }) }

  /** Writes `count` files of varied sizes below `folder` (host path), `spread` per subfolder. */
  function fill(folder, count, { spread = 50, ageDays = 0, seed = 1 } = {}) {
    const files = []
    for (let i = 0; i < count; i++) {
      const sub = path.join(folder, `d${Math.floor(i / spread)}`)
      fs.mkdirSync(sub, { recursive: true })
      const file = path.join(sub, `f${i}.bin`)
      fs.writeFileSync(file, Buffer.alloc((i * 37 + seed * 101) % 3000))
      if (ageDays) {
        const when = new Date(Date.now() - ageDays * DAY_MS)
        fs.utimesSync(file, when, when)
      }
      files.push(file)
    }
    return files
  }

  function windowsPath(hostPath) {
    return 'C:\\' + path.relative(drive, hostPath).split(path.sep).join('\\')
  }

  /** Adds the files below `root` (host path) that `keep` accepts to a rule's expectation. */
  function expect(ruleId, root, keep = () => true) {
    const rule = expected.get(ruleId) ?? { bytes: 0, fileCount: 0, sources: new Map() }
    expected.set(ruleId, rule)
    const walk = (dir) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name)
        if (entry.isDirectory()) walk(full)
        else if (entry.isFile()) {
          const stat = fs.statSync(full)
          if (!keep(stat)) continue
          const source = windowsPath(path.join(root, path.relative(root, full).split(path.sep)[0]))
          const counted = rule.sources.get(source) ?? { bytes: 0, fileCount: 0 }
          counted.bytes += stat.size
          counted.fileCount += 1
          rule.sources.set(source, counted)
          rule.bytes += stat.size
          rule.fileCount += 1
        }
      }
    }
    walk(root)
  }

  before(async () => {
    sandbox = createSandbox()
    drive = path.join(sandbox.root, 'drives', 'C')
    const at = (...parts) => path.join(drive, local, ...parts)

    const chrome = at('Google', 'Chrome', 'User Data', 'Default')
    fill(path.join(chrome, 'Cache', 'Cache_Data'), 6000)
    fill(path.join(chrome, 'Code Cache', 'js'), 400, { seed: 2 })
    fs.writeFileSync(path.join(chrome, 'Preferences'), '{}') // not a cache
    const firefox = at('Mozilla', 'Firefox', 'Profiles', 'k2x.default-release', 'cache2')
    fill(path.join(firefox, 'entries'), 1500, { seed: 3 })
    const npm = at('npm-cache')
    fill(path.join(npm, '_cacache', 'content-v2'), 900, { seed: 4 })
    fs.writeFileSync(path.join(npm, 'index.json'), '{"a":1}') // a file directly in the root is its own source
    const pip = at('pip', 'Cache')
    fill(path.join(pip, 'http'), 300, { seed: 5 })
    const temp = at('Temp')
    fill(path.join(temp, 'old-build'), 120, { ageDays: 10, seed: 6 })
    fill(path.join(temp, 'recent'), 80, { seed: 7 })
    fs.writeFileSync(path.join(temp, 'stale.log'), Buffer.alloc(1234))
    fs.utimesSync(path.join(temp, 'stale.log'), new Date(Date.now() - 5 * DAY_MS), new Date(Date.now() - 5 * DAY_MS))
    fs.writeFileSync(path.join(temp, 'fresh.log'), Buffer.alloc(4321))

    expect('browser.chrome-cache', path.join(chrome, 'Cache'))
    expect('browser.chrome-cache', path.join(chrome, 'Code Cache'))
    expect('browser.firefox-cache', firefox)
    expect('dev.npm-cache', npm)
    expect('dev.pip-cache', pip)
    expect('system.user-temp', temp, (stat) => stat.mtimeMs < Date.now() - 3 * DAY_MS)

    app = await startApp(sandbox)
  })

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  async function scan(scope) {
    return app.post('ipc/scan_cleanup_candidates', JSON.stringify(scope === undefined ? {} : { scanScope: scope }))
  }

  test('lists exactly the rules, sources and bytes of the caches, with throttled progress', { timeout: 120_000 }, async () => {
    const events = await listenEvents(app, 'cleanup-scan-progress')
    const answer = await scan()
    // The final event follows the answer closely, on its own stream: wait for it rather than for a fixed time.
    await events.close((received) => received.length >= 2 && received.at(-1).completedSteps === received.at(-1).totalSteps)
    assert.equal(answer.status, 200, answer.text)
    const result = JSON.parse(answer.text)

    assert.equal(result.schemaVersion, '1.8')
    assert.equal(result.customScanId, null)
    const found = result.rules.filter((rule) => rule.bytes > 0)
    assert.deepEqual(found.map((rule) => rule.ruleId).sort(), [...expected.keys()].sort())
    for (const rule of found) {
      const want = expected.get(rule.ruleId)
      assert.equal(rule.bytes, want.bytes, rule.ruleId)
      assert.equal(rule.fileCount, want.fileCount, rule.ruleId)
      assert.equal(rule.status, 'found', rule.ruleId)
      assert.equal(rule.sourceCount, want.sources.size, rule.ruleId)
      assert.deepEqual(
        new Map(rule.sources.map((source) => [source.path, { bytes: source.bytes, fileCount: source.fileCount }])),
        want.sources,
        rule.ruleId,
      )
      const order = rule.sources.map((source) => source.bytes)
      assert.deepEqual(order, [...order].sort((a, b) => b - a), `${rule.ruleId}: largest sources first`)
    }
    const total = [...expected.values()].reduce((sum, rule) => sum + rule.bytes, 0)
    assert.equal(result.reclaimableBytes, total)
    assert.equal(result.applicableRuleCount + result.filteredRuleCount, result.rules.length)

    // Progress: at most one event per 100 ms, then the final one with every step completed.
    const progress = events.received
    assert.ok(progress.length >= 2, `events: ${progress.length}`)
    const last = progress.at(-1)
    assert.equal(last.completedSteps, last.totalSteps)
    assert.equal(last.foundBytes, total)
    const throttled = progress.slice(0, -1).map((p) => p.elapsedMs).sort((a, b) => a - b)
    for (let i = 1; i < throttled.length; i++) {
      assert.ok(throttled[i] - throttled[i - 1] >= 100, `events ${throttled[i - 1]} and ${throttled[i]} ms are closer than 100 ms`)
    }
  })

  test('a custom rule over a fixture folder', { timeout: 120_000 }, async () => {
    const work = path.join(drive, 'Work')
    fill(path.join(work, 'logs'), 40, { seed: 8 })
    fs.writeFileSync(path.join(work, 'top.log'), Buffer.alloc(777))
    fs.writeFileSync(path.join(work, 'keep.txt'), Buffer.alloc(555))
    for (const file of fs.readdirSync(path.join(work, 'logs', 'd0'))) {
      fs.renameSync(path.join(work, 'logs', 'd0', file), path.join(work, 'logs', 'd0', file.replace('.bin', '.log')))
    }
    expect('custom.logs', work, () => true)
    const want = expected.get('custom.logs')
    // The expectation counts every file; the rule takes only *.log files.
    want.sources.delete('C:\\Work\\keep.txt')
    want.bytes -= 555
    want.fileCount -= 1

    const rule = {
      schemaVersion: 1,
      id: 'logs',
      name: 'Logs',
      roots: ['C:\\Work'],
      namePatterns: ['*.log'],
      modifiedTime: { mode: 'any' },
      recursive: true,
    }
    const answer = await scan({ mode: 'custom', rules: [rule], includeStandardRules: false })
    assert.equal(answer.status, 200, answer.text)
    const result = JSON.parse(answer.text)
    assert.equal(typeof result.customScanId, 'number')
    assert.deepEqual(result.rules.map((r) => r.ruleId), ['custom.logs'])
    const [logs] = result.rules
    assert.equal(logs.bytes, want.bytes)
    assert.equal(logs.fileCount, want.fileCount)
    assert.deepEqual(
      new Map(logs.sources.map((source) => [source.path, { bytes: source.bytes, fileCount: source.fileCount }])),
      want.sources,
    )
    expected.delete('custom.logs')
  })

  test('a cancel ends the scan as cancelled, and the next scan runs', { timeout: 120_000 }, async () => {
    // Cancel once measurement has begun: its first progress event is out.
    const events = await listenEvents(app, 'cleanup-scan-progress')
    const pending = scan()
    const deadline = Date.now() + 30_000
    while (events.received.length === 0 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 2))
    await events.close()
    const cancel = await app.post('ipc/cancel_cleanup_scan', '{}')
    assert.equal(cancel.status, 200, cancel.text)
    const answer = await pending
    assert.equal(answer.headers.get('x-quillfern-error'), 'command', answer.text)
    assert.equal(JSON.parse(answer.text).code, 'operationCancelled')

    const again = await scan({ mode: 'standard' })
    assert.equal(again.status, 200, again.text)
  })
})

// A machine on which not every rule can be used: its program-data folder variable is not a path,
// and its application data lies where a Linux home keeps it (.local/share, .config), which the
// root checks refuse. The scan still answers: the rules that cannot be resolved are listed
// unavailable, those whose folders would be refused are not offered, and the others scan and run.
describe('clean-up scan with rules this machine cannot use', () => {
  let sandbox, app, profile

  before(async () => {
    sandbox = createSandbox()
    profile = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice')
    const write = (relative, bytes) => {
      const file = path.join(profile, ...relative.split('/'))
      fs.mkdirSync(path.dirname(file), { recursive: true })
      fs.writeFileSync(file, Buffer.alloc(bytes))
    }
    write('.local/share/npm-cache/_cacache/index/a', 40)
    write('.cache/huggingface/xet/chunk_cache/c', 30)
    app = await startApp(sandbox, {
      ProgramData: 'ProgramData',
      LOCALAPPDATA: 'C:\\Users\\alice\\.local\\share',
      APPDATA: 'C:\\Users\\alice\\.config',
    })
  })

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  test('unresolvable and refused rules are listed unavailable while the others scan and run', { timeout: 120_000 }, async () => {
    const answer = await app.post('ipc/scan_cleanup_candidates', '{}')
    assert.equal(answer.status, 200, answer.text)
    const rules = new Map(JSON.parse(answer.text).rules.map((rule) => [rule.ruleId, rule]))
    const summary = (id) => {
      const rule = rules.get(id)
      return [id, rule.status, rule.available, rule.selectable, rule.bytes]
    }
    assert.deepEqual(
      ['system.error-reports', 'dev.npm-cache', 'ai.huggingface-xet-cache'].map(summary),
      [
        ['system.error-reports', 'notApplicable', false, false, 0], // a root under the program-data folder
        ['dev.npm-cache', 'notApplicable', false, false, 0], // its folder is in .local/share
        ['ai.huggingface-xet-cache', 'found', true, true, 30],
      ],
    )
    await app.waitForOutput('cleanup_rule_unavailable rule_id=system.error-reports reason=Declarative rule system.error-reports: ')
    await app.waitForOutput('cleanup_rule_root_withheld rule_id=dev.npm-cache ')

    const run = await app.post(
      'ipc/execute_cleanup',
      JSON.stringify({
        request: { ruleIds: ['ai.huggingface-xet-cache', 'dev.npm-cache'], dryRun: false },
        scanScope: { mode: 'standard' },
        deepCleanupOperationId: 'run-unavailable',
      }),
    )
    assert.equal(run.status, 200, run.text)
    const actions = JSON.parse(run.text).actions.map((a) => [a.ruleId, a.status, a.reasonCode, a.releasedBytes, a.failedItemCount])
    assert.deepEqual(actions, [
      ['ai.huggingface-xet-cache', 'completed', null, 30, 0],
      ['dev.npm-cache', 'failed', 'preflightFailed', 0, 1],
    ])
    assert.equal(fs.statSync(path.join(profile, '.local', 'share', 'npm-cache', '_cacache', 'index', 'a')).size, 40)
    assert.equal(fs.existsSync(path.join(profile, '.cache', 'huggingface', 'xet', 'chunk_cache', 'c')), false)
  })
})
