// A folder that took a removed staging folder's inode number, through the real executable on an ext4
// volume (a loop image mounted in a mount namespace of its own, as drive D:), which hands a freed
// inode number out again at once. A deletion of a duplicate copy is killed while the copy sits in its
// staging folder; the staging folder is then removed, and folders are made until one takes its
// number: that one becomes a Rust project holding a `target` folder. The next start finds the staging
// folder nowhere and leaves the project exactly as it is: nothing of the user's is moved or deleted.
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, driveDigests, editDocument, executable, startApp, until } from './harness.mjs'

const reason = (() => {
  if (process.getuid?.() !== 0) return 'needs root (a loop mount in a mount namespace of its own)'
  for (const tool of ['unshare', 'nsenter', 'mkfs.ext4']) {
    try {
      execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' })
    } catch {
      return `${tool} is not installed`
    }
  }
  return ''
})()

/** An ext4 image mounted at `mountPoint` in a mount namespace held by a sleeping process; its files are reached through that process. */
async function mountExt4(folder) {
  const image = path.join(folder, 'volume.img')
  const mountPoint = path.join(folder, 'mnt')
  fs.mkdirSync(mountPoint)
  fs.writeFileSync(image, '')
  fs.truncateSync(image, 64 * 1024 * 1024)
  // 256-byte inodes keep birth times; one block group hands out the lowest free number.
  execFileSync('mkfs.ext4', ['-q', '-F', '-I', '256', '-b', '4096', image], { stdio: 'ignore' })
  const holder = spawn('unshare', ['-m', 'sh', '-c', `mount -o loop "$0" "$1" && echo mounted && exec sleep 3600`, image, mountPoint], {
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let output = ''
  holder.stdout.on('data', (chunk) => (output += chunk))
  holder.stderr.on('data', (chunk) => (output += chunk))
  await until(() => output.includes('mounted') || holder.exitCode !== null, 'the ext4 image to be mounted')
  if (!output.includes('mounted')) return { reason: `the ext4 image cannot be mounted here: ${output.trim()}` }
  return { holder, mountPoint, inside: path.join(`/proc/${holder.pid}/root`, mountPoint) }
}

describe('a folder that took a staging folder’s number', { skip: reason || false }, () => {
  test('is neither emptied nor removed at the next start', { timeout: 180_000 }, async (t) => {
    const sandbox = createSandbox({
      faults: [{ operation: 'delete_file', path: 'D:\\x', subtree: true, code: 0, delayMs: 120_000, times: 1 }],
    })
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfern-ext4-'))
    const volume = await mountExt4(folder)
    if (volume.reason) {
      t.skip(volume.reason)
      sandbox.remove()
      fs.rmSync(folder, { recursive: true, force: true })
      return
    }
    editDocument(sandbox, (document) => {
      document.drives.D = { root: volume.mountPoint, fileSystem: 'NTFS', type: 'fixed', label: 'Data', serial: 572662306, seekPenalty: false }
    })
    // The program in the volume's mount namespace.
    const program = path.join(sandbox.root, 'in-namespace.sh')
    fs.writeFileSync(program, `#!/bin/sh\nexec nsenter -t ${volume.holder.pid} -m -- ${JSON.stringify(executable)}\n`, { mode: 0o755 })
    const x = path.join(volume.inside, 'x')
    fs.mkdirSync(x)
    const copy = Buffer.alloc(64 * 1024, 'duplicate')
    fs.writeFileSync(path.join(x, 'a.bin'), copy)
    fs.writeFileSync(path.join(x, 'b.bin'), copy)
    let app = await startApp(sandbox, {}, { program })
    try {
      const scan = await callCommand(app, 'find_duplicate_files', { roots: ['D:\\x'], minimumBytes: 1 })
      assert.equal(scan.status, 200, JSON.stringify(scan.body))
      const entry = scan.body.groups[0]?.entries.find((each) => each.path === 'D:\\x\\b.bin')
      assert.ok(entry, JSON.stringify(scan.body.groups))
      callCommand(app, 'delete_duplicate_files_permanently', {
        scanId: scan.body.scanId,
        candidates: [{ path: entry.path, expectedBytes: entry.bytes, expectedModifiedAtMs: entry.modifiedAtMs }],
      }).catch(() => undefined)
      const staging = await until(
        () => fs.readdirSync(x).find((name) => name.startsWith('.quillfern-delete-') && fs.existsSync(path.join(x, name, 'target'))),
        'the copy in its staging folder',
      )
      await app.kill()

      const { ino } = fs.statSync(path.join(x, staging))
      fs.rmSync(path.join(x, staging), { recursive: true })
      let taker
      const made = []
      for (let i = 0; i < 500 && !taker; i += 1) {
        fs.mkdirSync(path.join(x, `new${i}`))
        if (fs.statSync(path.join(x, `new${i}`)).ino === ino) taker = `new${i}`
        else made.push(`new${i}`)
      }
      for (const name of made) fs.rmdirSync(path.join(x, name))
      if (!taker) {
        t.skip('the volume handed the staging folder’s number to no new folder')
        return
      }
      fs.renameSync(path.join(x, taker), path.join(x, 'proj'))
      fs.mkdirSync(path.join(x, 'proj', 'target', 'debug'), { recursive: true })
      fs.writeFileSync(path.join(x, 'proj', 'target', 'debug', 'app'), 'built')
      fs.writeFileSync(path.join(x, 'proj', 'Cargo.toml'), '[package]\nname = "app"\n')
      const before = driveDigests(volume.inside)
      const names = fs.readdirSync(x).sort()

      app = await startApp(sandbox, {}, { program })
      await app.waitForOutput('permanent_delete_staging_search_finished', 60_000)
      assert.match(app.stdout, new RegExp(`permanent_delete_staging_gone staging=\\${staging}`))
      assert.deepEqual(driveDigests(volume.inside), before)
      assert.deepEqual(fs.readdirSync(x).sort(), names)
    } finally {
      await app.stop()
      volume.holder.kill('SIGKILL')
      await until(() => volume.holder.exitCode !== null || volume.holder.signalCode !== null, 'the mount namespace to end')
      sandbox.remove()
      fs.rmSync(folder, { recursive: true, force: true })
    }
  })
})
