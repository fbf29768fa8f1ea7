// The deletion journal at start-up, through the real executable on a sandbox machine run as process
// 1 of a fresh process-id namespace (as in a container), twice. A journal of an earlier process 1 lists
// entries that no deletion could have written (a user's folder as "staging", an original in another
// folder, the same in device form and through a link) besides one item that cannot be moved back for
// now. Neither run replays the planted entries; the first cannot put the item back and, although it
// has the same process id, leaves that journal alone; the second puts the item back once it can.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { createSandbox, editDocument, executable, startApp, until, writeFile as write } from './harness.mjs'

const canUnshare = (() => {
  try {
    return execFileSync('unshare', ['--pid', '--fork', '--kill-child', 'sh', '-c', 'echo $$'], { encoding: 'utf8' }).trim() === '1'
  } catch {
    return false
  }
})()

describe('the deletion journal of an earlier process with the same id', { skip: !canUnshare && 'needs unshare --pid' }, () => {
  test('only what a deletion staged is put back, and not before it can be', { timeout: 90_000 }, async () => {
    const sandbox = createSandbox({
      faults: [{ operation: 'rename_by_handle', path: 'C:\\Data\\.quillfern-delete-1-7\\target', code: 5 }],
    })
    const driveC = path.join(sandbox.root, 'drives', 'C')
    const at = (windowsPath) => path.join(driveC, ...windowsPath.replace(/^C:\\/, '').split('\\'))
    write(at('C:\\Users\\alice\\proj\\target\\main.rs'), 'fn main() {}')
    write(at('C:\\Users\\alice\\.ssh\\known_hosts'), 'hosts')
    for (const staging of ['C:\\Data\\.quillfern-delete-1-0', 'C:\\Users\\alice\\.ssh\\.quillfern-delete-1-0'])
      write(at(`${staging}\\target`), 'ssh-ed25519 planted')
    fs.symlinkSync(at('C:\\Users\\alice\\.ssh'), at('C:\\Data\\via'))
    write(at('C:\\Data\\.quillfern-delete-1-7\\target'), 'report')
    write(at('C:\\Data\\report.txt'), 'newer')
    const journal = [
      ['C:\\Users\\alice\\proj', 'C:\\Data\\out'],
      ['C:\\Data\\.quillfern-delete-1-0', 'C:\\Users\\alice\\.ssh\\authorized_keys'],
      ['\\\\.\\C:\\Data\\.quillfern-delete-1-0', '\\\\.\\C:\\Users\\alice\\.ssh\\authorized_keys'],
      ['C:\\Data\\via\\.quillfern-delete-1-0', 'C:\\Data\\via\\authorized_keys'],
      ['C:\\Data\\.quillfern-delete-1-7', 'C:\\Data\\report.txt'],
    ].map(([staging, original]) => `+${staging}\t${original}\n`).join('')
    const runtime = path.join(driveC, 'Users', 'alice', 'AppData', 'Local', 'app.quillfern.desktop', 'runtime')
    fs.mkdirSync(runtime, { recursive: true, mode: 0o700 })
    const earlier = path.join(runtime, 'staged-1.journal')
    fs.writeFileSync(earlier, journal)

    // The executable as process 1 of a namespace of its own, killed with the namespace's init.
    const asProcessOne = path.join(sandbox.root, 'as-process-one.sh')
    fs.writeFileSync(asProcessOne, `#!/bin/sh\nexec unshare --pid --fork --kill-child ${JSON.stringify(executable)}\n`, { mode: 0o755 })
    const program = fs.realpathSync(executable)
    const running = () =>
      fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).some((pid) => {
        try {
          return fs.readlinkSync(`/proc/${pid}/exe`) === program && fs.readlinkSync(`/proc/${pid}/cwd`) === sandbox.root
        } catch {
          return false
        }
      })
    const run = async () => {
      const app = await startApp(sandbox, {}, { program: asProcessOne })
      await app.waitForOutput('deletion_journal_entries_left')
      await app.kill()
      await until(() => !running(), 'the run to end')
      return app.stdout
    }
    const untouched = () => {
      assert.equal(fs.readFileSync(at('C:\\Users\\alice\\proj\\target\\main.rs'), 'utf8'), 'fn main() {}')
      assert.ok(!fs.existsSync(at('C:\\Data\\out')))
      assert.ok(!fs.existsSync(at('C:\\Users\\alice\\.ssh\\authorized_keys')))
      assert.equal(fs.readFileSync(at('C:\\Data\\.quillfern-delete-1-0\\target'), 'utf8'), 'ssh-ed25519 planted')
    }
    try {
      const first = await run()
      assert.equal(first.split('permanent_delete_journal_entry_refused').length - 1, 4, first)
      untouched()
      assert.equal(fs.readFileSync(at('C:\\Data\\report.txt'), 'utf8'), 'newer')
      assert.equal(fs.readFileSync(earlier, 'utf8'), journal)

      fs.rmSync(at('C:\\Data\\report.txt'))
      editDocument(sandbox, (document) => delete document.faults)
      const second = await run()
      assert.match(second, /permanent_delete_staging_restored staging=\.quillfern-delete-1-7#/)
      untouched()
      assert.equal(fs.readFileSync(at('C:\\Data\\report.txt'), 'utf8'), 'report')
      assert.ok(!fs.existsSync(at('C:\\Data\\.quillfern-delete-1-7')))
      // The refused entries stay listed, and nothing else.
      assert.equal(fs.readFileSync(earlier, 'utf8').split('\n').filter(Boolean).length, 4)
    } finally {
      sandbox.remove()
    }
  })
})
