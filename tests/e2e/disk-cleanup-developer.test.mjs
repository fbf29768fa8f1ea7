// The developer command of the executable that measures the seven Windows disk clean-up kinds and
// runs one of them in process, on a sandbox machine with two drives holding recycled items, old
// and young system logs and a folder handler's cache. Each run prints one JSON line; the tree and
// the machine document afterwards show that exactly what it reported was removed, nothing else.
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { createSandbox, executable } from './harness.mjs'

const VOLUME_CACHES = 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VolumeCaches'
const HANDLER = '{0C5D0F3A-0000-4000-8000-000000000002}'
const SID = 'S-1-5-21-1000'
const HOUR = 3600 * 1000

/** Files (with digests) and folders below a drive, by relative path. */
function tree(drive) {
  const listed = new Map()
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name)
      const name = path.relative(drive, full)
      if (entry.isDirectory()) {
        listed.set(name, 'folder')
        walk(full)
      } else listed.set(name, crypto.createHash('sha256').update(fs.readFileSync(full)).digest('hex'))
    }
  }
  walk(drive)
  return listed
}

function removedBetween(before, after) {
  return [...before.keys()].filter((name) => !after.has(name)).sort()
}

function write(file, bytes, ageHours) {
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, Buffer.alloc(bytes, 7))
  if (ageHours !== undefined) {
    const when = new Date(Date.now() - ageHours * HOUR)
    fs.utimesSync(file, when, when)
  }
}

function developerSandbox() {
  const sandbox = createSandbox()
  const driveC = path.join(sandbox.root, 'drives', 'C')
  const driveD = path.join(sandbox.root, 'drives', 'D')
  fs.mkdirSync(driveD, { recursive: true })
  // Recycled items: a file on C:, a folder of two files on D:.
  write(path.join(driveC, '$Recycle.Bin', SID, '$IA1B2C3.txt'), 60)
  write(path.join(driveC, '$Recycle.Bin', SID, '$RA1B2C3.txt'), 100)
  write(path.join(driveD, '$Recycle.Bin', SID, '$ID4E5F6'), 60)
  write(path.join(driveD, '$Recycle.Bin', SID, '$RD4E5F6', 'one.bin'), 50)
  write(path.join(driveD, '$Recycle.Bin', SID, '$RD4E5F6', 'two.bin'), 25)
  // System logs: two old enough (three days are 72 h), one too young, one not a log.
  write(path.join(driveC, 'Windows', 'Logs', 'CBS', 'CBS.log'), 400, 100)
  write(path.join(driveC, 'Windows', 'Panther', 'setupact.log'), 300, 80)
  write(path.join(driveC, 'Windows', 'Logs', 'young.log'), 200, 1)
  write(path.join(driveC, 'Windows', 'Logs', 'keep.dat'), 100, 100)
  // The internet cache: a folder handler.
  const cache = path.join(driveC, 'Users', 'alice', 'AppData', 'Local', 'Microsoft', 'Windows', 'INetCache')
  write(path.join(cache, 'IE', 'a.dat'), 1000)
  write(path.join(cache, 'IE', 'b.dat'), 24)
  const documentPath = path.join(sandbox.root, 'machine.json')
  const document = JSON.parse(fs.readFileSync(documentPath, 'utf8'))
  document.drives.D = { root: driveD, fileSystem: 'NTFS', type: 'fixed', label: 'Data', serial: 305419897, seekPenalty: false }
  document.registry = { HKLM: { subkeys: { [`${VOLUME_CACHES}\\Internet Cache Files`]: { values: { '': HANDLER } } } } }
  document.volumeCacheHandlers = {
    classes: { [HANDLER]: { folder: 'C:\\Users\\alice\\AppData\\Local\\Microsoft\\Windows\\INetCache' } },
  }
  fs.writeFileSync(documentPath, JSON.stringify(document, null, 2))
  return { sandbox, driveC, driveD, documentPath }
}

function run(sandbox, args) {
  const result = spawnSync(executable, args, { env: sandbox.env, cwd: sandbox.root, encoding: 'utf8', timeout: 60_000 })
  return result
}

const estimate = (kind, availability, bytes, itemCount) => ({ kind, availability, bytes, itemCount })

describe('disk clean-up developer command', () => {
  test('measures seven kinds and removes exactly what one execution reports', () => {
    const { sandbox, driveC, driveD, documentPath } = developerSandbox()
    try {
      const documentBefore = fs.readFileSync(documentPath, 'utf8')
      const expectations = [
        {
          kind: 'recycle_bin',
          execution: { bytesExpected: 175, releasedBytes: 175, affectedItemCount: 2, failedItemCount: 0, status: 'completed' },
          removed: {
            C: ['$Recycle.Bin/S-1-5-21-1000/$IA1B2C3.txt', '$Recycle.Bin/S-1-5-21-1000/$RA1B2C3.txt'],
            D: [
              '$Recycle.Bin/S-1-5-21-1000/$ID4E5F6',
              '$Recycle.Bin/S-1-5-21-1000/$RD4E5F6',
              '$Recycle.Bin/S-1-5-21-1000/$RD4E5F6/one.bin',
              '$Recycle.Bin/S-1-5-21-1000/$RD4E5F6/two.bin',
            ],
          },
          estimates: [
            estimate('recycle_bin', 'ready', 175, 2),
            estimate('system_logs', 'ready', 700, 2),
            estimate('internet_cache', 'ready', 1024, 1),
          ],
        },
        {
          kind: 'system_logs',
          execution: { bytesExpected: 700, releasedBytes: 700, affectedItemCount: 2, failedItemCount: 0, status: 'completed' },
          removed: { C: ['Windows/Logs/CBS/CBS.log', 'Windows/Panther/setupact.log'], D: [] },
          estimates: [
            estimate('recycle_bin', 'ready', 0, 0),
            estimate('system_logs', 'ready', 700, 2),
            estimate('internet_cache', 'ready', 1024, 1),
          ],
        },
        {
          kind: 'internet_cache',
          execution: { bytesExpected: 1024, releasedBytes: 1024, affectedItemCount: 1, failedItemCount: 0, status: 'completed' },
          removed: {
            C: [
              'Users/alice/AppData/Local/Microsoft/Windows/INetCache/IE',
              'Users/alice/AppData/Local/Microsoft/Windows/INetCache/IE/a.dat',
              'Users/alice/AppData/Local/Microsoft/Windows/INetCache/IE/b.dat',
            ],
            D: [],
          },
          estimates: [
            estimate('recycle_bin', 'ready', 0, 0),
            estimate('system_logs', 'ready', 0, 0),
            estimate('internet_cache', 'ready', 1024, 1),
          ],
        },
      ]
      for (const expected of expectations) {
        const before = { C: tree(driveC), D: tree(driveD) }
        const result = run(sandbox, ['--quillfern-developer-disk-cleanup', expected.kind])
        assert.equal(result.status, 0, `${expected.kind}: ${result.stderr}`)
        const lines = result.stdout.split('\n').filter(Boolean)
        assert.equal(lines.length, 1, result.stdout)
        const printed = JSON.parse(lines[0])
        assert.deepEqual(Object.keys(printed), ['estimates', 'execution'])
        assert.deepEqual(
          printed.estimates.map(({ kind, availability, bytes, itemCount }) => ({ kind, availability, bytes, itemCount })),
          [
            ...expected.estimates,
            estimate('delivery_optimization', 'notApplicable', 0, 0),
            estimate('defender_cache', 'notApplicable', 0, 0),
            estimate('update_cleanup', 'notApplicable', 0, 0),
            estimate('previous_installations', 'notApplicable', 0, 0),
          ],
          expected.kind,
        )
        for (const item of printed.estimates) assert.equal(typeof item.elapsedMs, 'number')
        assert.deepEqual(printed.execution, { ...expected.execution, kind: expected.kind })
        const after = { C: tree(driveC), D: tree(driveD) }
        for (const drive of ['C', 'D']) {
          assert.deepEqual(removedBetween(before[drive], after[drive]), [...expected.removed[drive]].sort(), `${expected.kind} on ${drive}:`)
          // Nothing new, nothing changed.
          for (const [name, digest] of after[drive]) assert.equal(before[drive].get(name), digest, `${expected.kind}: ${drive}:${name}`)
        }
      }
      // What stays: the young log, the file that is no log, the bins and the cache folders themselves.
      assert.ok(fs.existsSync(path.join(driveC, 'Windows', 'Logs', 'young.log')))
      assert.ok(fs.existsSync(path.join(driveC, 'Windows', 'Logs', 'keep.dat')))
      assert.ok(fs.existsSync(path.join(driveD, '$Recycle.Bin', SID)))
      assert.ok(fs.existsSync(path.join(driveC, 'Users', 'alice', 'AppData', 'Local', 'Microsoft', 'Windows', 'INetCache')))
      // The machine document is as the test wrote it.
      assert.deepEqual(JSON.parse(fs.readFileSync(documentPath, 'utf8')), JSON.parse(documentBefore))
    } finally {
      sandbox.remove()
    }
  })

  test('refuses what it does not run, before touching anything', () => {
    const { sandbox, driveC, driveD } = developerSandbox()
    try {
      const before = { C: tree(driveC), D: tree(driveD) }
      for (const args of [[], ['previous_installations'], ['recycle-bin'], ['recycle_bin', 'system_logs']]) {
        const result = run(sandbox, ['--quillfern-developer-disk-cleanup', ...args])
        assert.equal(result.status, 64, args.join(' '))
        assert.equal(result.stdout, '')
        assert.match(result.stderr, /^usage: quillfern --quillfern-developer-disk-cleanup /)
      }
      assert.deepEqual(tree(driveC), before.C)
      assert.deepEqual(tree(driveD), before.D)
    } finally {
      sandbox.remove()
    }
  })
})
