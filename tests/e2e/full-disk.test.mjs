// A profile on a file system with no free file entries left, through the loopback host of the real
// executable: a clean-up still frees space. A custom rule removes its files and a whole-root rule
// its tree, although no staging folder can be created for them: each file and each emptied folder
// goes where it stands, checked through a handle on it. Needs a small file system of its own
// (tmpfs); skipped where one cannot be mounted.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { callCommand, createSandbox, customRule, startApp } from './harness.mjs'

/** A fresh tmpfs with few file entries, or null where mounting is not allowed. */
function mountSmallDisk() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfern-full-'))
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=256m,nr_inodes=3000', 'quillfern-e2e', dir], { stdio: 'ignore' })
    return dir
  } catch {
    fs.rmdirSync(dir)
    return null
  }
}

/** Takes every free file entry of the disk that holds `folder`. */
function fillEntries(folder) {
  fs.mkdirSync(folder, { recursive: true })
  for (let i = 0; ; i += 1) {
    try {
      fs.writeFileSync(path.join(folder, `e${i}`), '')
    } catch (error) {
      assert.equal(error.code, 'ENOSPC')
      return
    }
  }
}

const disk = mountSmallDisk()

describe('a clean-up on a disk with no free file entries', { skip: disk ? false : 'a small file system cannot be mounted here' }, () => {
  let sandbox, app, drive, local
  const call = (name, args) => callCommand(app, name, args)

  before(async () => {
    const tmpdir = process.env.TMPDIR
    process.env.TMPDIR = disk
    try {
      sandbox = createSandbox()
    } finally {
      if (tmpdir === undefined) delete process.env.TMPDIR
      else process.env.TMPDIR = tmpdir
    }
    drive = path.join(sandbox.root, 'drives', 'C')
    local = path.join(drive, 'Users', 'alice', 'AppData', 'Local')
    app = await startApp(sandbox)
  })

  after(async () => {
    await app?.stop()
    try {
      execFileSync('umount', ['-l', disk], { stdio: 'ignore' })
      fs.rmdirSync(disk)
    } catch {}
  })

  test('a custom rule and a whole-root rule remove their files and folders', { timeout: 90_000 }, async () => {
    const folder = path.join(drive, 'Data', 'rule')
    fs.mkdirSync(folder, { recursive: true })
    for (let i = 0; i < 20; i += 1) fs.writeFileSync(path.join(folder, `f${i}.tmp`), Buffer.alloc(1000, 'r'))
    const rule = customRule(['C:\\Data\\rule'], ['*.tmp'])
    const scan = await call('scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))

    fillEntries(path.join(sandbox.root, 'filler-1'))
    const custom = await call('execute_cleanup', {
      request: { ruleIds: ['custom.mine'], dryRun: false },
      scanScope: { mode: 'custom', rules: [rule], scanId: scan.body.customScanId },
      deepCleanupOperationId: 'run-custom-full',
    })
    assert.equal(custom.status, 200, JSON.stringify(custom.body))
    assert.deepEqual(
      [custom.body.actions[0].status, custom.body.actions[0].affectedItemCount, custom.body.actions[0].releasedBytes],
      ['completed', 20, 20_000],
    )
    assert.deepEqual(fs.readdirSync(folder), [])

    const root = path.join(local, 'go-build')
    for (const name of ['ab', 'cd']) {
      fs.mkdirSync(path.join(root, name), { recursive: true })
      for (let i = 0; i < 3; i += 1) fs.writeFileSync(path.join(root, name, `object-${i}-d`), Buffer.alloc(500, 'g'))
    }
    fillEntries(path.join(sandbox.root, 'filler-2'))
    const whole = await call('execute_cleanup', {
      request: { ruleIds: ['dev.go-cache'], dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'run-go-full',
    })
    assert.equal(whole.status, 200, JSON.stringify(whole.body))
    const [action] = whole.body.actions
    assert.deepEqual([action.ruleId, action.status, action.affectedItemCount, action.releasedBytes], ['dev.go-cache', 'completed', 6, 3000])
    assert.equal(fs.existsSync(path.join(root, 'ab')) || fs.existsSync(path.join(root, 'cd')), false)
    assert.deepEqual(fs.readdirSync(root).filter((name) => name.startsWith('.quillfern-delete-')), [])
    assert.match(app.stdout, /permanent_delete_without_staging/)
  })
})
