// The duplicate scan through the loopback host of the real executable: a corpus of copies spread
// over folders (every folder also holds a file of its own, so no two folders are identical), whose
// groups this test computes from the bytes it wrote; the streamed first groups; paging through
// the rest.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { callCommand, createSandbox, listenEvents, startApp } from './harness.mjs'

const folders = 5
const groupCount = 45

/** Result order: reclaimable space descending, then hash. */
function assertResultOrder(groups) {
  for (let i = 1; i < groups.length; i++) {
    const [a, b] = [groups[i - 1], groups[i]]
    assert.ok(a.reclaimableBytes > b.reclaimableBytes || (a.reclaimableBytes === b.reclaimableBytes && a.hash < b.hash))
  }
}

/** Component-wise, byte-wise order of Windows paths (a prefix first). */
function comparePaths(a, b) {
  const left = a.split('\\')
  const right = b.split('\\')
  for (let i = 0; i < Math.min(left.length, right.length); i++) {
    const order = Buffer.compare(Buffer.from(left[i]), Buffer.from(right[i]))
    if (order !== 0) return order
  }
  return left.length - right.length
}

describe('duplicate scan', () => {
  let sandbox, app, drive
  const written = [] // { windowsPath, bytes }

  function write(relative, bytes) {
    const file = path.join(drive, ...relative.split('\\'))
    fs.mkdirSync(path.dirname(file), { recursive: true })
    fs.writeFileSync(file, bytes)
    written.push({ windowsPath: `C:\\${relative}`, bytes })
  }

  /** The groups of identical files of at least `minimum` bytes (empty files never): size and paths. */
  function expectedGroups(minimum) {
    const byContent = new Map()
    for (const { windowsPath, bytes } of written) {
      if (bytes.length < Math.max(minimum, 1)) continue
      const key = `${bytes.length}:${crypto.createHash('sha256').update(bytes).digest('hex')}`
      if (!byContent.has(key)) byContent.set(key, { bytesPerFile: bytes.length, paths: [] })
      byContent.get(key).paths.push(windowsPath)
    }
    return [...byContent.values()]
      .filter((group) => group.paths.length >= 2)
      .map((group) => ({ ...group, paths: group.paths.sort(comparePaths) }))
  }

  const key = (group) => group.paths.join('|')
  const shape = (group) => ({ bytesPerFile: group.bytesPerFile, paths: group.entries.map((entry) => entry.path) })

  before(async () => {
    sandbox = createSandbox()
    drive = path.join(sandbox.root, 'drives', 'C')
    for (let folder = 0; folder < folders; folder++) write(`Corpus\\d${folder}\\own.txt`, crypto.randomBytes(3000 + folder))
    for (let group = 0; group < groupCount; group++) {
      // Pairs of groups share a size, so only their content tells them apart.
      const content = crypto.randomBytes(1000 + Math.floor(group / 2) * 517)
      const copies = 2 + (group % 3)
      for (let copy = 0; copy < copies; copy++) write(`Corpus\\d${(group + copy) % folders}\\g${group}-${copy}.bin`, content)
    }
    write('Corpus\\d0\\lonely.bin', crypto.randomBytes(1000)) // the size of group 0, its own content
    write('Corpus\\d1\\empty-a.txt', Buffer.alloc(0))
    write('Corpus\\d2\\empty-b.txt', Buffer.alloc(0))
    app = await startApp(sandbox)
  })

  after(async () => {
    await app?.stop()
    sandbox?.remove()
  })

  let scanned // the answer of the full scan, for the paging test

  test('finds groups of exactly the written copies and streams the first of them', { timeout: 120_000 }, async () => {
    const expected = new Map(expectedGroups(0).map((group) => [key(group), group]))
    assert.equal(expected.size, groupCount)
    const events = await listenEvents(app, 'duplicate-files-groups')
    const scan = await callCommand(app, 'find_duplicate_files', { roots: ['C:\\Corpus'], minimumBytes: 0 })
    // The stream and the answer travel apart: wait for the first push instead of assuming it came first.
    await events.close((received) => received.length >= 1)
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const result = scan.body
    assert.deepEqual(result.roots, ['C:\\Corpus'])
    assert.equal(result.scannedFileCount, written.length)
    assert.equal(result.totalGroupCount, groupCount)
    assert.equal(result.returnedGroupCount, groupCount)
    assert.equal(result.truncated, false)
    assert.equal(
      result.duplicateFileCount,
      [...expected.values()].reduce((sum, group) => sum + group.paths.length, 0),
    )
    // The answer carries the first 40 groups, each one of the computed groups, none twice.
    assert.equal(result.groups.length, 40)
    const answered = new Map(result.groups.map((group) => [key(shape(group)), shape(group)]))
    assert.equal(answered.size, 40)
    for (const [paths, group] of answered) assert.deepEqual(group, expected.get(paths))
    assertResultOrder(result.groups)

    // The stream: the first 16 groups of the answer at once, counters over all 40 pushed.
    assert.ok(events.received.length >= 1)
    const [first] = events.received
    assert.equal(first.operationId, result.scanId)
    assert.equal(first.sequence, 1)
    assert.deepEqual(first.groups, result.groups.slice(0, 16))
    assert.equal(first.foundGroupCount, 40)
    scanned = result
  })

  test('pages through the groups after the first 40', { timeout: 60_000 }, async () => {
    assert.ok(scanned, 'the scan ran')
    const groups = [...scanned.groups]
    let offset = 40
    while (offset !== null) {
      const page = await callCommand(app, 'get_duplicate_file_groups', { scanId: scanned.scanId, offset, limit: 40 })
      assert.equal(page.status, 200, JSON.stringify(page.body))
      assert.equal(page.body.totalCount, groupCount)
      groups.push(...page.body.groups)
      offset = page.body.nextOffset
    }
    assert.equal(groups.length, groupCount)
    const found = new Map(groups.map((group) => [key(shape(group)), shape(group)]))
    assert.deepEqual(found, new Map(expectedGroups(0).map((group) => [key(group), group])))
    assertResultOrder(groups)
  })

  test('takes only files of at least the minimum size', { timeout: 60_000 }, async () => {
    const minimum = 1000 + 10 * 517
    const scan = await callCommand(app, 'find_duplicate_files', { roots: ['C:\\Corpus'], minimumBytes: minimum })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const expected = expectedGroups(minimum)
    assert.equal(scan.body.totalGroupCount, expected.length)
    assert.deepEqual(
      new Map(scan.body.groups.map((group) => [key(shape(group)), shape(group)])),
      new Map(expected.map((group) => [key(group), group])),
    )
  })
})
