// Names that differ only in letter case, as Linux folders hold them, through the loopback host of
// the real executable: an analysed folder holding "f", "Read" and "READ" is deleted whole while
// its namesake of another case beside it stays; a custom rule over a folder the user named cleans
// the folder of exactly that name where there is one, never its namesake; folders holding such a
// pair are never offered as copies of each other; a duplicate folder whose deletion stops
// part-way is reported, recorded and listed as what went; and copies whose names only look alike
// in lower case (k and KELVIN SIGN, ß and ẞ, ω and OHM SIGN, å and ANGSTROM SIGN), which Windows
// keeps apart, stay in the result when their neighbour is deleted and are deleted in turn.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { callCommand, createSandbox, customRule, driveDigests, startApp } from './harness.mjs'

describe('names that differ only in case', () => {
  let sandbox, app, drive

  const host = (windowsPath) => path.join(drive, ...windowsPath.slice(3).split('\\'))
  /** Writes on the host side, where "Read" and "READ" are two files. */
  function write(windowsPath, bytes) {
    fs.mkdirSync(path.dirname(host(windowsPath)), { recursive: true })
    fs.writeFileSync(host(windowsPath), bytes)
  }
  const listed = (groups) => groups.map((group) => `${group.kind}:${group.entries.map((entry) => entry.path).join('|')}`).sort()
  const without = (digests, ...gone) => {
    const expected = new Map(digests)
    for (const item of gone) assert.ok(expected.delete(item.split('/').join(path.sep)), item)
    return expected
  }

  before(async () => {
    // The second file removed below C:\Dups is held open, once: the folder deletion there stops part-way.
    sandbox = createSandbox({ faults: [{ operation: 'delete_file', path: 'C:\\Dups', subtree: true, code: 32, afterCalls: 1, times: 1 }] })
    drive = path.join(sandbox.root, 'drives', 'C')
    app = await startApp(sandbox)
  })

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  test('an analysed folder holding "f", "Read" and "READ" is deleted whole', { timeout: 90_000 }, async () => {
    for (const name of ['f', 'Read', 'READ']) write(`C:\\work\\Case\\${name}`, 'x'.repeat(10))
    // Beside it, a folder whose name differs only in case, hidden behind it.
    write('C:\\work\\case\\keep.txt', 'keep')
    write('C:\\work\\other.txt', 'other')

    const analysis = await callCommand(app, 'analyze_path', { path: 'C:\\work', refresh: true })
    assert.equal(analysis.status, 200, JSON.stringify(analysis.body))
    const entry = analysis.body.entries.find((e) => e.name === 'Case')
    assert.ok(entry, JSON.stringify(analysis.body.entries))
    assert.equal(analysis.body.entries.some((e) => e.name === 'case'), false)
    const before = driveDigests(drive)

    const deleted = await callCommand(app, 'delete_analysis_entry_permanently', { scanId: analysis.body.scanId, selectedPath: entry.path })
    assert.equal(deleted.status, 200, JSON.stringify(deleted.body))
    assert.equal(deleted.body.removedPath, 'C:\\work\\Case')
    assert.notEqual(deleted.body.complete, false, JSON.stringify(deleted.body))
    assert.equal(deleted.body.releasedBytes, 30)
    assert.equal(fs.existsSync(host('C:\\work\\Case')), false)
    assert.deepEqual(driveDigests(drive), without(before, 'work/Case/f', 'work/Case/Read', 'work/Case/READ'))
    assert.deepEqual(fs.readdirSync(host('C:\\work')).sort(), ['case', 'other.txt'])

    // The cached analysis no longer lists it; a fresh one shows the folder that was behind it.
    const cached = await callCommand(app, 'analyze_path', { path: 'C:\\work', refresh: false })
    assert.equal(cached.status, 200, JSON.stringify(cached.body))
    assert.equal(cached.body.entries.some((e) => e.name === 'Case'), false, JSON.stringify(cached.body.entries))
    const fresh = await callCommand(app, 'analyze_path', { path: 'C:\\work', refresh: true })
    assert.deepEqual(fresh.body.entries.map((e) => e.name).sort(), ['case', 'other.txt'])
  })

  test('a custom rule over a folder cleans the folder of exactly that name, never its namesake', { timeout: 120_000 }, async () => {
    // "READ" comes first in byte order: listings show it and hide "Read" and "rEAD".
    const folders = ['Read', 'READ', 'rEAD']
    const cases = [
      { root: 'C:\\Names\\Read', cleaned: 'Read' },
      { root: 'C:\\Names\\READ', cleaned: 'READ' },
      { root: 'C:\\Names\\rEAD\\', cleaned: 'rEAD' },
      { root: 'c:\\names\\read', cleaned: 'READ' }, // no folder of exactly that name: the one shown
      { root: 'C:\\Names\\ReAd', cleaned: 'READ' },
    ]
    // The folders' contents (the application records each clean-up in its own folder meanwhile).
    const names = () => new Map([...driveDigests(drive)].filter(([key]) => key.startsWith(`Names${path.sep}`)))
    for (const [run, { root, cleaned }] of cases.entries()) {
      for (const [i, folder] of folders.entries()) write(`C:\\Names\\${folder}\\f${i}.tmp`, 'x'.repeat(i + 1))
      write('C:\\Names\\Read\\keep.txt', 'keep')
      const before = names()
      const rule = customRule([root], ['*.tmp'])
      const scan = await callCommand(app, 'scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
      assert.equal(scan.status, 200, `${root}: ${JSON.stringify(scan.body)}`)
      const index = folders.indexOf(cleaned)
      const scanned = scan.body.rules.find((entry) => entry.ruleId === 'custom.mine')
      assert.deepEqual([scanned.status, scanned.fileCount, scanned.bytes], ['found', 1, index + 1], root)

      const executed = await callCommand(app, 'execute_cleanup', {
        request: { ruleIds: ['custom.mine'], dryRun: false },
        scanScope: { mode: 'custom', rules: [rule], scanId: scan.body.customScanId },
        deepCleanupOperationId: `names-${run}`,
      })
      assert.equal(executed.status, 200, `${root}: ${JSON.stringify(executed.body)}`)
      const [action] = executed.body.actions
      assert.deepEqual([action.status, action.affectedItemCount, action.releasedBytes], ['completed', 1, index + 1], root)
      assert.deepEqual(names(), without(before, `Names/${cleaned}/f${index}.tmp`), root)
      fs.rmSync(host('C:\\Names'), { recursive: true })
    }
  })

  test('folders holding names that differ only in case are never offered as copies of each other', { timeout: 90_000 }, async () => {
    // Two folders that look alike, each holding "Read" behind "READ": what is hidden is never compared.
    const [x, upper, lower] = [crypto.randomBytes(2000), crypto.randomBytes(1500), crypto.randomBytes(1200)]
    for (const folder of ['C:\\Pairs\\C', 'C:\\Pairs\\D']) {
      write(`${folder}\\x.bin`, x)
      write(`${folder}\\READ`, upper)
      write(`${folder}\\Read`, folder.endsWith('C') ? lower : crypto.randomBytes(1200))
    }
    const scan = await callCommand(app, 'find_duplicate_files', { roots: ['C:\\Pairs'], minimumBytes: 1 })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    assert.deepEqual(listed(scan.body.groups), [
      'file:C:\\Pairs\\C\\READ|C:\\Pairs\\D\\READ',
      'file:C:\\Pairs\\C\\x.bin|C:\\Pairs\\D\\x.bin',
    ])
  })

  test('a duplicate folder deleted part-way is answered, recorded and listed as what went', { timeout: 120_000 }, async () => {
    const [p1, p2] = [crypto.randomBytes(3000), crypto.randomBytes(4000)]
    for (const album of ['C:\\Dups\\A', 'C:\\Dups\\B']) {
      write(`${album}\\p1.jpg`, p1)
      write(`${album}\\sub\\p2.jpg`, p2)
    }
    write('C:\\Dups\\solo.bin', crypto.randomBytes(900))
    const scan = await callCommand(app, 'find_duplicate_files', { roots: ['C:\\Dups'], minimumBytes: 1 })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    assert.deepEqual(listed(scan.body.groups), ['directory:C:\\Dups\\A|C:\\Dups\\B'])
    const chosen = scan.body.groups[0].entries[1]
    const before = driveDigests(drive)

    // The first file removed below C:\Dups goes, the second is held open (the sandbox's fault).
    const deleted = await callCommand(app, 'delete_duplicate_files_permanently', {
      scanId: scan.body.scanId,
      candidates: [{ path: chosen.path, expectedBytes: chosen.bytes, expectedModifiedAtMs: chosen.modifiedAtMs }],
    })
    assert.equal(deleted.status, 200, JSON.stringify(deleted.body))
    assert.deepEqual(deleted.body.removedPaths, [])
    assert.equal(deleted.body.failed.length, 1)
    assert.equal(deleted.body.failed[0].path, 'C:\\Dups\\B')
    assert.match(deleted.body.failed[0].message, /^the item was partially deleted; remaining contents were restored: /)
    assert.equal(deleted.body.releasedBytes, 3000)
    assert.deepEqual(driveDigests(drive), without(before, 'Dups/B/p1.jpg'))

    const history = await callCommand(app, 'list_history', {})
    assert.equal(history.status, 200, JSON.stringify(history.body))
    const record = history.body.find((r) => r.category === 'duplicateFileCleanup')
    assert.ok(record, JSON.stringify(history.body))
    assert.equal(record.affectedItemCount, 1)
    assert.equal(record.failedItemCount, 1)
    assert.equal(record.releasedBytes, 3000)

    // B no longer holds what A holds: the folder group is gone from the result.
    const page = await callCommand(app, 'get_duplicate_file_groups', { scanId: scan.body.scanId, offset: 0, limit: 40 })
    assert.equal(page.status, 200, JSON.stringify(page.body))
    assert.deepEqual(page.body.groups, [])
  })

  test('copies whose names only look alike in lower case are deleted one after the other', { timeout: 90_000 }, async () => {
    // Four pairs of names Windows keeps apart; every file holds the same bytes.
    const pairs = [
      ['key.txt', '\u212Aey.txt'],
      ['Stra\u00DFe', 'Stra\u1E9Ee'],
      ['\u03C9', '\u2126'],
      ['\u00E5', '\u212B'],
    ]
    const content = crypto.randomBytes(2500)
    for (const name of pairs.flat()) write(`C:\\Alike\\${name}`, content)
    const all = pairs.flat().map((name) => `C:\\Alike\\${name}`)
    const scan = await callCommand(app, 'find_duplicate_files', { roots: ['C:\\Alike'], minimumBytes: 1 })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    assert.equal(scan.body.groups.length, 1, JSON.stringify(listed(scan.body.groups)))
    const entries = scan.body.groups[0].entries
    assert.deepEqual(entries.map((entry) => entry.path).sort(), [...all].sort())
    const candidates = (names) =>
      names.map((name) => {
        const entry = entries.find((candidate) => candidate.path === `C:\\Alike\\${name}`)
        return { path: entry.path, expectedBytes: entry.bytes, expectedModifiedAtMs: entry.modifiedAtMs }
      })
    const remaining = async () => {
      const page = await callCommand(app, 'get_duplicate_file_groups', { scanId: scan.body.scanId, offset: 0, limit: 40 })
      assert.equal(page.status, 200, JSON.stringify(page.body))
      return page.body.groups.flatMap((group) => group.entries.map((entry) => entry.path)).sort()
    }

    // One of each pair: its neighbour stays in the result and on the disk.
    const first = pairs.map(([name]) => name)
    const deleted = await callCommand(app, 'delete_duplicate_files_permanently', { scanId: scan.body.scanId, candidates: candidates(first) })
    assert.equal(deleted.status, 200, JSON.stringify(deleted.body))
    assert.deepEqual(deleted.body.failed, [])
    assert.deepEqual([...deleted.body.removedPaths].sort(), first.map((name) => `C:\\Alike\\${name}`).sort())
    const second = pairs.map(([, name]) => name)
    assert.deepEqual(await remaining(), second.map((name) => `C:\\Alike\\${name}`).sort())
    assert.deepEqual(fs.readdirSync(host('C:\\Alike')).sort(), [...second].sort())

    // The next request takes the neighbours it names, and the last copy stays.
    const again = await callCommand(app, 'delete_duplicate_files_permanently', { scanId: scan.body.scanId, candidates: candidates(second.slice(1)) })
    assert.equal(again.status, 200, JSON.stringify(again.body))
    assert.deepEqual(again.body.failed, [])
    assert.deepEqual(fs.readdirSync(host('C:\\Alike')), [second[0]])
    assert.deepEqual(await remaining(), [])
  })
})
