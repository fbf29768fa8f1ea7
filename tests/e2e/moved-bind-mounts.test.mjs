// A system folder's bind moved onto a newer bind, through the loopback host of the real executable:
// in a private mount namespace of its own (as root, which CI is), C:\var\log is bound at a folder
// first, a folder of the user's is bound at C:\Users\alice\m after it, and the first bind is moved
// (mount --move) onto the second, which is drive F:. The mount table still lists the binds in the
// order they were made, while F: shows C:\var\log: deleting from the analysis of a folder of F: is
// refused, and the system's file stays.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { callCommand, createSandbox, editDocument, executable, startApp } from './harness.mjs'

const quoted = (text) => `'${text.replaceAll("'", "'\\''")}'`

/** Why binds cannot be made and moved in a private mount namespace here; null when they can. */
function namespaceRefusal(folder) {
  if (process.getuid?.() !== 0) return 'not running as root'
  try {
    execFileSync('unshare', ['--mount', '--propagation', 'private', '--', 'mount', '--bind', folder, folder], { stdio: 'ignore' })
    return null
  } catch {
    return `unshare --mount with a bind of ${folder} is not permitted here`
  }
}

function write(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, content)
}

describe('a bind of a system folder moved onto a newer bind', () => {
  let sandbox, app, drive, refusal
  const host = (...names) => path.join(drive, ...names)

  before(async () => {
    sandbox = createSandbox()
    drive = path.join(sandbox.root, 'drives', 'C')
    refusal = namespaceRefusal(drive)
    if (refusal) return
    write(host('var', 'log', 'y', 'app', 'fake.log'), 'theirs')
    write(host('Data', 'decoy', 'y', 'app', 'fake.log'), 'mine')
    for (const folder of [host('stage'), host('Users', 'alice', 'm')]) fs.mkdirSync(folder, { recursive: true })
    editDocument(sandbox, (document) => {
      document.drives.F = { root: host('Users', 'alice', 'm'), fileSystem: 'NTFS', type: 'fixed', label: 'Bound', serial: 17 }
    })
    // The bind of the system's folder is made first, the user's after it, and the first is moved
    // onto the second: the table lists them in that order while the moved one shows the folder.
    const steps = [
      `mount --bind ${quoted(host('var', 'log'))} ${quoted(host('stage'))}`,
      `mount --bind ${quoted(host('Data', 'decoy'))} ${quoted(host('Users', 'alice', 'm'))}`,
      `mount --move ${quoted(host('stage'))} ${quoted(host('Users', 'alice', 'm'))}`,
      `exec ${quoted(executable)}`,
    ]
    const script = path.join(sandbox.root, 'in-namespace.sh')
    fs.writeFileSync(script, `#!/bin/sh\nexec unshare --mount --propagation private -- /bin/sh -c ${quoted(steps.join(' && '))}\n`, { mode: 0o755 })
    app = await startApp(sandbox, {}, { program: script })
  })

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  test('deleting the system file shown through the moved bind is refused', { timeout: 60_000 }, async (t) => {
    if (refusal) return t.skip(refusal)
    // What the application sees through the moved bind is the system's folder.
    const shown = path.join(`/proc/${app.pid}/root`, host('Users', 'alice', 'm', 'y', 'app', 'fake.log'))
    assert.equal(fs.readFileSync(shown, 'utf8'), 'theirs')
    const analysis = await callCommand(app, 'analyze_path', { path: 'F:\\y', refresh: true })
    assert.equal(analysis.status, 200, JSON.stringify(analysis.body))
    const entry = analysis.body.entries.find((each) => each.name === 'app')
    assert.ok(entry, JSON.stringify(analysis.body.entries))
    const deleted = await callCommand(app, 'delete_analysis_entry_permanently', { scanId: analysis.body.scanId, selectedPath: entry.path })
    assert.notEqual(deleted.status, 200, JSON.stringify(deleted.body))
    assert.equal(deleted.body.details?.reason, 'accessDeniedOrBusy', JSON.stringify(deleted.body))
    assert.equal(fs.readFileSync(host('var', 'log', 'y', 'app', 'fake.log'), 'utf8'), 'theirs')
    assert.equal(fs.readFileSync(host('Data', 'decoy', 'y', 'app', 'fake.log'), 'utf8'), 'mine')
  })
})
