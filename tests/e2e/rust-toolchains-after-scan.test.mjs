// The Rust toolchains through the loopback host of the real executable on a sandbox machine, when
// rustup's toolchains change between the scan and the execution: rustup is the multi-call stand-in
// on the machine's PATH, answering from a toolchain list the test edits. The scan offers two
// toolchains; then a nightly is installed and one of the offered toolchains becomes the default.
// The execution, with every listed source ticked (no source selection), uninstalls only the offered
// toolchain that is still free: never the nightly the user was never shown, nor the new default,
// nor the former default the scan protected.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { callCommand, createSandbox, startApp } from './harness.mjs'
import { installRustup, RUSTUP_LIST, RUSTUP_PATH, RUSTUP_TOOLCHAINS, rustupUninstalls } from './rustup-sandbox.mjs'

const TOOLCHAINS = RUSTUP_TOOLCHAINS
const LIST = RUSTUP_LIST
const NIGHTLY = 'nightly-x86_64-pc-windows-msvc'

describe('Rust toolchains changed after the scan', () => {
  let sandbox, app, driveC
  const call = (name, args) => callCommand(app, name, args)
  const host = (windowsPath) => path.join(driveC, ...windowsPath.slice(3).split('\\'))
  const write = (windowsPath, bytes) => {
    fs.mkdirSync(path.dirname(host(windowsPath)), { recursive: true })
    fs.writeFileSync(host(windowsPath), Buffer.alloc(bytes, 7))
  }
  const list = (lines) => fs.writeFileSync(host(LIST), lines.join('\n') + '\n')
  const uninstalls = () => rustupUninstalls(sandbox)

  before(async () => {
    sandbox = createSandbox()
    driveC = path.join(sandbox.root, 'drives', 'C')
    write(`${TOOLCHAINS}\\stable\\bin\\rustc.exe`, 100)
    write(`${TOOLCHAINS}\\1.61.0\\bin\\rustc.exe`, 600)
    write(`${TOOLCHAINS}\\1.60.0\\bin\\rustc.exe`, 300)
    fs.mkdirSync(path.dirname(host(LIST)), { recursive: true })
    list([`stable (active, default) ${TOOLCHAINS}\\stable`, `1.61.0 ${TOOLCHAINS}\\1.61.0`, `1.60.0 ${TOOLCHAINS}\\1.60.0`])

    installRustup(sandbox)

    app = await startApp(sandbox, RUSTUP_PATH)
  })

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  test('only what the scan offered and is still free is uninstalled', { timeout: 120_000 }, async () => {
    const scan = await call('scan_cleanup_candidates', {})
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const rust = scan.body.rules.find((c) => c.ruleId === 'special.rust-toolchains')
    assert.deepEqual([rust.status, rust.bytes, rust.selectable], ['found', 900, true])
    assert.deepEqual(
      rust.sources.map((s) => [s.path, s.bytes]),
      [
        [`${TOOLCHAINS}\\1.61.0`, 600],
        [`${TOOLCHAINS}\\1.60.0`, 300],
      ],
    )

    // After the scan: a nightly is installed, and 1.60.0 becomes the default.
    write(`${TOOLCHAINS}\\${NIGHTLY}\\bin\\rustc.exe`, 7000)
    list([
      `stable ${TOOLCHAINS}\\stable`,
      `1.61.0 ${TOOLCHAINS}\\1.61.0`,
      `1.60.0 (active, default) ${TOOLCHAINS}\\1.60.0`,
      `${NIGHTLY} ${TOOLCHAINS}\\${NIGHTLY}`,
    ])

    const run = await call('execute_cleanup', {
      request: { ruleIds: ['special.rust-toolchains'], dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'rust-after-scan',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    assert.deepEqual(
      run.body.actions.map((a) => [a.ruleId, a.status, a.reasonCode, a.bytesExpected, a.releasedBytes, a.affectedItemCount, a.failedItemCount]),
      // 1.60.0 was offered but is the default now: left alone and counted.
      [['special.rust-toolchains', 'partial', 'itemsSkipped', 600, 600, 1, 1]],
    )
    assert.deepEqual(uninstalls(), ['1.61.0'])
    assert.ok(!fs.existsSync(host(`${TOOLCHAINS}\\1.61.0`)))
    for (const kept of ['stable', '1.60.0', NIGHTLY]) assert.ok(fs.existsSync(host(`${TOOLCHAINS}\\${kept}\\bin\\rustc.exe`)), kept)
    const listed = fs.readFileSync(host(LIST), 'utf8')
    for (const kept of ['stable', '1.60.0', NIGHTLY]) assert.ok(listed.includes(`${kept} `), kept)
  })
})

// A project outside the profile, in a developer's folder at the top of the system drive named as a
// host's pseudo file system is (C:\dev), pins its toolchain once a scan of the drive walked it.
describe('a toolchain pinned in C:\\dev', () => {
  let sandbox, app, driveC
  const host = (windowsPath) => path.join(driveC, ...windowsPath.slice(3).split('\\'))
  const write = (windowsPath, content) => {
    fs.mkdirSync(path.dirname(host(windowsPath)), { recursive: true })
    fs.writeFileSync(host(windowsPath), content)
  }
  const uninstalls = () => rustupUninstalls(sandbox)

  before(async () => {
    sandbox = createSandbox()
    driveC = path.join(sandbox.root, 'drives', 'C')
    for (const [name, bytes] of [['stable', 100], ['1.72.0', 700], ['1.61.0', 600]])
      write(`${TOOLCHAINS}\\${name}\\bin\\rustc.exe`, Buffer.alloc(bytes, 7))
    write(LIST, [`stable (active, default) ${TOOLCHAINS}\\stable`, `1.72.0 ${TOOLCHAINS}\\1.72.0`, `1.61.0 ${TOOLCHAINS}\\1.61.0`].join('\n') + '\n')
    write('C:\\dev\\other\\Cargo.toml', '[package]\nname = "other"\n')
    write('C:\\dev\\other\\rust-toolchain.toml', '[toolchain]\nchannel = "1.72.0"\n')
    installRustup(sandbox)
    app = await startApp(sandbox, RUSTUP_PATH)
  })

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  test('a scan of C:\\ keeps 1.72.0, and the execution leaves it installed', { timeout: 120_000 }, async () => {
    const scanScope = { mode: 'selectedVolumes', volumeMountPoints: ['C:\\'] }
    const scan = await callCommand(app, 'scan_cleanup_candidates', { scanScope })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const rust = scan.body.rules.find((c) => c.ruleId === 'special.rust-toolchains')
    assert.deepEqual(rust.sources.map((s) => s.path), [`${TOOLCHAINS}\\1.61.0`])

    const run = await callCommand(app, 'execute_cleanup', {
      request: { ruleIds: ['special.rust-toolchains'], dryRun: false },
      scanScope,
      deepCleanupOperationId: 'rust-pinned-in-dev',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    assert.deepEqual(run.body.actions.map((a) => [a.status, a.releasedBytes, a.affectedItemCount]), [['completed', 600, 1]])
    assert.deepEqual(uninstalls(), ['1.61.0'])
    assert.ok(fs.existsSync(host(`${TOOLCHAINS}\\1.72.0\\bin\\rustc.exe`)))
  })
})
