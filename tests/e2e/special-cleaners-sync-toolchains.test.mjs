// The cloud-sync cache and the Rust toolchains through the loopback host of the real executable on
// a sandbox machine: rustup is the multi-call stand-in on the machine's PATH, answering from a
// toolchain list it edits on uninstall; the sync client is two account folders named by its
// "info.json". The scan lists both rules with what they measured; the execution has rustup remove
// the one free toolchain (never the default, the pinned or the incompletely measured one) and
// empties both caches, but not while a process named "Dropbox.exe" runs.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { buildDir, callCommand, createSandbox, standInCalls, startApp, until } from './harness.mjs'
import { installRustup, RUSTUP_LIST, RUSTUP_PATH, RUSTUP_TOOLCHAINS } from './rustup-sandbox.mjs'

const linger = path.join(buildDir, 'tests', 'qf_cmd_linger')
const TOOLCHAINS = RUSTUP_TOOLCHAINS
const LIST = RUSTUP_LIST
const LOCKED = `${TOOLCHAINS}\\1.62\\lib`
const PERSONAL = 'C:\\Users\\alice\\Dropbox'
const BUSINESS = 'C:\\Users\\alice\\Dropbox Work'

describe('cloud-sync cache and Rust toolchains', () => {
  let sandbox, app, driveC
  const call = (name, args) => callCommand(app, name, args)
  const host = (windowsPath) => path.join(driveC, ...windowsPath.slice(3).split('\\'))
  const write = (windowsPath, bytes) => {
    fs.mkdirSync(path.dirname(host(windowsPath)), { recursive: true })
    fs.writeFileSync(host(windowsPath), Buffer.alloc(bytes, 7))
  }
  const rustupCalls = () => standInCalls(sandbox)

  before(async () => {
    // The unreadable folder comes from the machine's fault rules, which reach every process.
    sandbox = createSandbox({ faults: [{ operation: 'list_directory', path: LOCKED, code: 5 }] })
    driveC = path.join(sandbox.root, 'drives', 'C')

    write(`${TOOLCHAINS}\\stable\\bin\\rustc.exe`, 100) // default and active
    write(`${TOOLCHAINS}\\1.70\\bin\\rustc.exe`, 200) // pinned by a project
    write(`${TOOLCHAINS}\\1.61\\bin\\rustc.exe`, 300) // free
    write(`${TOOLCHAINS}\\1.61\\lib\\std.rlib`, 30)
    write(`${TOOLCHAINS}\\1.62\\bin\\rustc.exe`, 40) // free, but not measurable in full
    write(`${LOCKED}\\std.rlib`, 50)
    fs.mkdirSync(path.dirname(host(LIST)), { recursive: true })
    fs.writeFileSync(
      host(LIST),
      [`stable (active, default) ${TOOLCHAINS}\\stable`, `1.70 ${TOOLCHAINS}\\1.70`, `1.61 ${TOOLCHAINS}\\1.61`, `1.62 ${TOOLCHAINS}\\1.62`].join('\n') + '\n',
    )
    fs.mkdirSync(host('C:\\Users\\alice\\src\\pinned'), { recursive: true })
    fs.writeFileSync(host('C:\\Users\\alice\\src\\pinned\\Cargo.toml'), '[package]\nname = "pinned"\n')
    fs.writeFileSync(host('C:\\Users\\alice\\src\\pinned\\rust-toolchain'), '# kept for the release\n1.70\n')

    installRustup(sandbox)

    const json = (value) => JSON.stringify(value)
    fs.mkdirSync(host('C:\\Users\\alice\\AppData\\Local\\Dropbox'), { recursive: true })
    fs.writeFileSync(
      host('C:\\Users\\alice\\AppData\\Local\\Dropbox\\info.json'),
      `{"personal": {"path": ${json(PERSONAL)}, "host": 1}, "business": {"path": ${json(BUSINESS)}}}`,
    )
    write(`${PERSONAL}\\.dropbox.cache\\blob-1`, 1000)
    write(`${PERSONAL}\\.dropbox.cache\\old\\blob-2`, 500)
    write(`${PERSONAL}\\.dropbox.cache\\old\\blob-3`, 250)
    write(`${BUSINESS}\\.dropbox.cache\\blob-4`, 125)
    write(`${BUSINESS}\\synced.txt`, 64)

    app = await startApp(sandbox, RUSTUP_PATH)
  })

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  test('the scan measures both; the execution removes the free toolchain and empties both caches', { timeout: 120_000 }, async () => {
    const scan = await call('scan_cleanup_candidates', {})
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const byId = Object.fromEntries(scan.body.rules.map((c) => [c.ruleId, c]))
    const rust = byId['special.rust-toolchains']
    assert.deepEqual([rust.status, rust.bytes, rust.fileCount, rust.selectable, rust.sourceCount], ['found', 370, 3, true, 2])
    assert.deepEqual(
      rust.sources.map((s) => [s.path, s.bytes, s.blockReason ?? null]),
      [
        [`${TOOLCHAINS}\\1.61`, 330, null],
        [`${TOOLCHAINS}\\1.62`, 40, 'incompleteMeasurement'],
      ],
    )
    const cache = byId['special.dropbox-cache']
    assert.deepEqual([cache.status, cache.bytes, cache.fileCount, cache.selectable, cache.sourceCount], ['found', 1875, 4, true, 3])
    assert.deepEqual(
      cache.sources.map((s) => s.path),
      [`${PERSONAL}\\.dropbox.cache\\blob-1`, `${PERSONAL}\\.dropbox.cache\\old`, `${BUSINESS}\\.dropbox.cache\\blob-4`],
    )

    // With the client running, the cache is left alone.
    const program = host('C:\\Tools\\Dropbox.exe')
    fs.mkdirSync(path.dirname(program), { recursive: true })
    fs.copyFileSync(linger, program)
    fs.chmodSync(program, 0o755)
    const marker = `${program}.pid`
    const client = spawn(program, ['sleep', '60', marker], { stdio: 'ignore' })
    try {
      await until(() => fs.existsSync(marker), 'Dropbox.exe to start')
      const blocked = await call('execute_cleanup', {
        request: { ruleIds: ['special.dropbox-cache'], dryRun: false },
        scanScope: { mode: 'standard' },
        deepCleanupOperationId: 'sync-blocked',
      })
      assert.equal(blocked.status, 200, JSON.stringify(blocked.body))
      assert.deepEqual(
        blocked.body.actions.map((a) => [a.status, a.reasonCode, a.runningProcesses, a.affectedItemCount]),
        [['blocked', 'runningProcesses', ['Dropbox.exe'], 0]],
      )
      assert.ok(fs.existsSync(host(`${PERSONAL}\\.dropbox.cache\\blob-1`)))
    } finally {
      client.kill('SIGKILL')
      await new Promise((resolve) => (client.exitCode !== null || client.signalCode !== null ? resolve() : client.on('exit', resolve)))
    }

    const run = await call('execute_cleanup', {
      request: { ruleIds: ['special.rust-toolchains', 'special.dropbox-cache'], dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'sync-run',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    assert.deepEqual(
      run.body.actions.map((a) => [a.ruleId, a.actionKind, a.status, a.reasonCode, a.bytesExpected, a.releasedBytes, a.affectedItemCount, a.failedItemCount]),
      [
        // The incompletely measured toolchain is skipped and counted, as the scan never offered it.
        ['special.rust-toolchains', 'command', 'partial', 'itemsSkipped', 330, 330, 1, 1],
        ['special.dropbox-cache', 'delete', 'completed', null, 1875, 1875, 4, 0],
      ],
    )
    const uninstalls = rustupCalls().filter((c) => c.program === 'rustup.exe' && c.arguments[1] === 'uninstall')
    assert.deepEqual(uninstalls.map((c) => c.arguments), [['toolchain', 'uninstall', '1.61']])
    assert.ok(!fs.existsSync(host(`${TOOLCHAINS}\\1.61`)))
    for (const kept of ['stable', '1.70', '1.62']) assert.ok(fs.existsSync(host(`${TOOLCHAINS}\\${kept}\\bin\\rustc.exe`)), kept)
    for (const account of [PERSONAL, BUSINESS]) assert.deepEqual(fs.readdirSync(host(`${account}\\.dropbox.cache`)), [])
    assert.ok(fs.existsSync(host(`${BUSINESS}\\synced.txt`)))
  })
})
