// Deletions at full speed that end with their process, through the real executable on sandbox
// machines: a custom clean-up rule over 1,500 files in one folder and over 3,000 files in 30
// folders, and 1,500 duplicate copies, each deletion killed (SIGKILL) at three points chosen by how
// many items have left the disk. The next start settles each record from the deletion journal and
// the disk: it counts as affected exactly the files that left the disk (a folder the rule emptied
// and removed is no item, as in a completed run), as released exactly their bytes, and each listed
// copy "deleted" when it is gone and "notDeleted" when it is there.
//
// Then deletions that remove whole folders or purge through a handler or the elevated helper, each
// delete slowed and the program killed part-way: a duplicate folder group, a Hugging Face model, the
// internet cache and Windows.old through the helper. The settled record releases exactly what left
// the disk.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, customRule, installProgram, settledDeletionRecord, startApp, storedRecords, until } from './harness.mjs'

const COUNT = 1500
// Kill points: the share of the items gone when the program is ended.
const KILL_POINTS = [0.1, 0.5, 0.9]
// Where the custom rule's files are: all in its root, or spread over folders below it.
const LAYOUTS = [
  { name: 'in one folder', folders: 0, count: COUNT },
  { name: 'in 30 folders', folders: 30, count: 3000 },
]

const driveOf = (sandbox) => path.join(sandbox.root, 'drives', 'C')
const plainNames = (folder) => fs.readdirSync(folder).filter((name) => !name.startsWith('.'))
/**
 * The files below `folder` ("sub/name" below a subfolder) with their sizes; with `staged`, those in
 * the program's staging folders too. Folders and files that go while they are listed are skipped.
 */
function walkFiles(folder, staged = false, prefix = '') {
  let entries
  try {
    entries = fs.readdirSync(folder, { withFileTypes: true })
  } catch (error) {
    if (error.code === 'ENOENT' || error.code === 'ENOTDIR') return []
    throw error
  }
  return entries.flatMap((entry) => {
    if (!staged && entry.name.startsWith('.quillfern-')) return []
    const relative = prefix ? `${prefix}/${entry.name}` : entry.name
    if (entry.isDirectory()) return walkFiles(path.join(folder, entry.name), staged, relative)
    if (!entry.isFile()) return []
    try {
      return [[relative, fs.statSync(path.join(folder, entry.name)).size]]
    } catch (error) {
      if (error.code === 'ENOENT') return []
      throw error
    }
  })
}
/** The files below `folder`, none of the program's own. */
const filesBelow = (folder) => walkFiles(folder).map(([name]) => name)
const sizeOf = (index) => 4096 * (1 + (index % 3))

/**
 * Sends `command` without waiting for its answer and ends the program with SIGKILL as soon as
 * `gone` of the `count` items in `folder` have left it. Answers whether the kill came before the
 * deletion had answered.
 */
async function killWhenGone(app, command, args, folder, count, gone, list = plainNames) {
  let answered = false
  callCommand(app, command, args)
    .then(() => (answered = true))
    .catch(() => undefined)
  while (count - list(folder).length < gone && !answered) await new Promise((resolve) => setImmediate(resolve))
  const cut = !answered
  await app.kill()
  return cut
}

/** After a restart: the only record of `category`, once the start has settled it. */
const settledRecord = (app, category) => settledDeletionRecord(app, (each) => each.category === category, `the ${category} record to be settled`)

/** What left `folder` of `names`: the names left, those gone and their bytes. */
function goneFrom(folder, names, list = plainNames) {
  assert.deepEqual(fs.readdirSync(folder).filter((name) => name.startsWith('.quillfern-delete-')), [])
  const left = new Set(list(folder))
  const gone = names.filter((name) => !left.has(name))
  return { left, gone, bytes: gone.reduce((sum, name) => sum + sizeOf(Number(name.match(/(\d+)\.[a-z]+$/)[1])), 0) }
}

/** Every group of a duplicate scan, page after page. */
async function everyGroup(app, scan) {
  const groups = [...scan.groups]
  let offset = groups.length < scan.totalGroupCount ? groups.length : null
  while (offset !== null) {
    const page = await callCommand(app, 'get_duplicate_file_groups', { scanId: scan.scanId, offset, limit: 500 })
    assert.equal(page.status, 200, JSON.stringify(page.body))
    groups.push(...page.body.groups)
    offset = page.body.nextOffset
  }
  return groups
}

describe('a deletion killed at full speed is settled from what left the disk', () => {
  for (const share of KILL_POINTS) {
    for (const layout of LAYOUTS) {
      test(`a custom rule over files ${layout.name}, killed once ${share * 100}% are gone`, { timeout: 240_000 }, async (t) => {
        const sandbox = createSandbox()
        const folder = path.join(driveOf(sandbox), 'Data', 'junk')
        fs.mkdirSync(folder, { recursive: true })
        const names = Array.from({ length: layout.count }, (_, index) => {
          const name = `f${String(index).padStart(4, '0')}.tmp`
          return layout.folders === 0 ? name : `d${String(index % layout.folders).padStart(2, '0')}/${name}`
        })
        for (const [index, name] of names.entries()) {
          fs.mkdirSync(path.dirname(path.join(folder, name)), { recursive: true })
          fs.writeFileSync(path.join(folder, name), Buffer.alloc(sizeOf(index), index % 251))
        }
        let app = await startApp(sandbox)
        try {
          const rule = customRule(['C:\\Data\\junk'], ['*.tmp'])
          const scan = await callCommand(app, 'scan_cleanup_candidates', { scanScope: { mode: 'custom', rules: [rule] } })
          assert.equal(scan.status, 200, JSON.stringify(scan.body))
          const run = {
            request: { ruleIds: ['custom.mine'], dryRun: false },
            scanScope: { mode: 'custom', rules: [rule], scanId: scan.body.customScanId },
            deepCleanupOperationId: 'run-killed',
          }
          const cut = await killWhenGone(app, 'execute_cleanup', run, folder, layout.count, Math.round(layout.count * share), filesBelow)
          app = await startApp(sandbox)
          const record = await settledRecord(app, 'deepCleanup')
          const { gone, bytes } = goneFrom(folder, names, filesBelow)
          const foldersGone = layout.folders - fs.readdirSync(folder).filter((name) => name.startsWith('d')).length
          t.diagnostic(`${gone.length} of ${layout.count} gone (${foldersGone} folders), ${cut ? 'killed part-way' : 'ended before the kill'}`)
          assert.equal(record.outcome, cut ? 'interrupted' : 'completed')
          assert.equal(record.affectedItemCount, gone.length, `${gone.length} gone`)
          assert.equal(record.releasedBytes, bytes)
          const [action] = record.details.payload.cleanup.actions
          assert.deepEqual([action.ruleId, action.affectedItemCount, action.releasedBytes], ['custom.mine', gone.length, bytes])
        } finally {
          await app.stop()
          sandbox.remove()
        }
      })
    }

    test(`duplicate copies, killed once ${share * 100}% are gone`, { timeout: 240_000 }, async (t) => {
      const sandbox = createSandbox()
      const names = Array.from({ length: COUNT }, (_, index) => `photo${String(index).padStart(4, '0')}.jpg`)
      for (const side of ['kept', 'copies']) {
        const folder = path.join(driveOf(sandbox), 'Dups', side)
        fs.mkdirSync(folder, { recursive: true })
        names.forEach((name, index) => fs.writeFileSync(path.join(folder, name), Buffer.alloc(sizeOf(index), `photo ${index} `)))
      }
      // The two folders differ, so that the copies stay file groups of their own.
      fs.writeFileSync(path.join(driveOf(sandbox), 'Dups', 'kept', 'notes.txt'), 'only here')
      fs.writeFileSync(path.join(driveOf(sandbox), 'Dups', 'copies', 'list.txt'), 'only there')
      const copies = path.join(driveOf(sandbox), 'Dups', 'copies')
      let app = await startApp(sandbox)
      try {
        const scan = await callCommand(app, 'find_duplicate_files', { roots: ['C:\\Dups'], minimumBytes: 1 })
        assert.equal(scan.status, 200, JSON.stringify(scan.body))
        const groups = await everyGroup(app, scan.body)
        assert.equal(groups.length, COUNT)
        const candidates = groups.map((group) => {
          const entry = group.entries.find((each) => each.path.startsWith('C:\\Dups\\copies\\'))
          return { path: entry.path, expectedBytes: entry.bytes, expectedModifiedAtMs: entry.modifiedAtMs }
        })
        const cut = await killWhenGone(
          app,
          'delete_duplicate_files_permanently',
          { scanId: scan.body.scanId, candidates },
          copies,
          COUNT + 1,
          Math.round(COUNT * share),
        )
        app = await startApp(sandbox)
        const record = await settledRecord(app, 'duplicateFileCleanup')
        const { left, gone, bytes } = goneFrom(copies, names)
        t.diagnostic(`${gone.length} of ${COUNT} gone, ${cut ? 'killed part-way' : 'ended before the kill'}`)
        assert.equal(record.outcome, cut ? 'interrupted' : 'completed')
        assert.equal(record.selectedItemCount, COUNT)
        assert.equal(record.affectedItemCount, gone.length, `${gone.length} gone`)
        assert.equal(record.releasedBytes, bytes)
        assert.equal(record.failedItemCount, 0)
        for (const item of record.details.payload.items) {
          const name = item.path.slice('C:\\Dups\\copies\\'.length)
          assert.equal(item.status, left.has(name) ? 'notDeleted' : 'deleted', item.path)
        }
        assert.equal(plainNames(path.join(driveOf(sandbox), 'Dups', 'kept')).length, COUNT + 1)
      } finally {
        await app.stop()
        sandbox.remove()
      }
    })
  }
})

const VOLUME_CACHES = 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VolumeCaches'
const slowed = (folder, delayMs) =>
  ['delete_file', 'delete_by_handle'].map((operation) => ({ operation, path: folder, subtree: true, code: 0, delayMs }))
/** The files below `folder` with their sizes (relative path -> bytes). */
const sizesBelow = (folder) => new Map(walkFiles(folder))
/** Of `before` (sizesBelow), the bytes of the files no longer below `folder`. */
const bytesGone = (folder, before) => {
  const left = fs.existsSync(folder) ? new Set(filesBelow(folder)) : new Set()
  return [...before].reduce((sum, [name, bytes]) => (left.has(name) ? sum : sum + bytes), 0)
}
/** The bytes of every file below `folder`, those in the program's staging folders included. */
const bytesAnywhere = (folder) => walkFiles(folder, true).reduce((sum, [, bytes]) => sum + bytes, 0)
/** Registers the emulated clean-up handler `name` over `folder` on the sandbox machine, with `elevation` when given. */
function addHandler(sandbox, name, clsid, folder, elevation) {
  const documentPath = path.join(sandbox.root, 'machine.json')
  const document = JSON.parse(fs.readFileSync(documentPath, 'utf8'))
  document.registry = { HKLM: { subkeys: { [`${VOLUME_CACHES}\\${name}`]: { values: { '': clsid } } } } }
  document.volumeCacheHandlers = { classes: { [clsid]: { folder } } }
  if (elevation) document.elevation = elevation
  fs.writeFileSync(documentPath, JSON.stringify(document, null, 2))
}
/** Whether the stored running clean-up run `operationId` has put `bytes` on record for its rule under way. */
const runRecorded = (sandbox, operationId, bytes) => {
  const record = storedRecords(sandbox).find((each) => each.operationId === operationId && each.outcome === 'running')
  const actions = record?.details?.payload?.cleanup?.actions ?? []
  return actions.some((action) => action.releasedBytes >= bytes)
}

// Each case: the sandbox's slowed folder, the items written there, the command, and the share of
// the bytes gone at which the program is killed. A run that purges keeps no journal of its items:
// its progress is on record as it goes, and the kill comes once the record has what is gone (each
// delete is slowed far beyond a progress write).
const WHOLE_AND_PURGED = [
  {
    name: 'a duplicate folder group',
    category: 'duplicateFileCleanup',
    slowedFolder: 'C:\\Dups',
    delayMs: 60,
    share: 0.5,
    prepare(sandbox) {
      const root = path.join(driveOf(sandbox), 'Dups')
      for (let copy = 0; copy < 10; copy += 1)
        for (let index = 0; index < 8; index += 1)
          writeFileIn(path.join(root, `copy${copy}`, `part${index}.bin`), Buffer.alloc(1000 + index * 37, `part ${index} `))
      return { watched: root }
    },
    async run(app) {
      const scan = await callCommand(app, 'find_duplicate_files', { roots: ['C:\\Dups'], minimumBytes: 1 })
      assert.equal(scan.status, 200, JSON.stringify(scan.body))
      const group = scan.body.groups.find((each) => each.kind === 'directory')
      assert.equal(group.entries.length, 10)
      const candidates = group.entries
        .filter((entry) => entry.path !== 'C:\\Dups\\copy0')
        .map((entry) => ({ path: entry.path, expectedBytes: entry.bytes, expectedModifiedAtMs: entry.modifiedAtMs }))
      return ['delete_duplicate_files_permanently', { scanId: scan.body.scanId, candidates }]
    },
  },
  {
    name: 'a Hugging Face model',
    category: 'deepCleanup',
    operationId: 'killed-model',
    slowedFolder: 'C:\\Users\\alice\\.cache\\huggingface\\hub',
    delayMs: 60,
    share: 0.4,
    prepare(sandbox) {
      const hub = path.join(driveOf(sandbox), 'Users', 'alice', '.cache', 'huggingface', 'hub')
      for (let index = 0; index < 40; index += 1)
        writeFileIn(path.join(hub, 'models--org--big', 'blobs', `blob${index}`), Buffer.alloc(4000 + index * 13, index))
      return { watched: hub }
    },
    async run(app) {
      const scan = await callCommand(app, 'scan_cleanup_candidates', {})
      assert.equal(scan.status, 200, JSON.stringify(scan.body))
      return ['execute_cleanup', cleanupOf('special.ai-model-hugging-face', 'killed-model')]
    },
  },
  {
    name: 'the internet cache',
    category: 'deepCleanup',
    operationId: 'killed-cache',
    purges: true,
    slowedFolder: 'C:\\Users\\alice\\AppData\\Local\\Microsoft\\Windows\\INetCache',
    delayMs: 500,
    share: 0.3,
    prepare(sandbox) {
      const cache = 'C:\\Users\\alice\\AppData\\Local\\Microsoft\\Windows\\INetCache'
      addHandler(sandbox, 'Internet Cache Files', '{0C5D0F3A-0000-4000-8000-000000000003}', cache)
      const folder = path.join(driveOf(sandbox), ...cache.slice(3).split('\\'))
      for (let index = 0; index < 20; index += 1) writeFileIn(path.join(folder, 'IE', `entry${index}.dat`), Buffer.alloc(90_000 + index, 7))
      return { watched: folder }
    },
    async run(app) {
      const scan = await callCommand(app, 'scan_cleanup_candidates', {})
      assert.equal(scan.status, 200, JSON.stringify(scan.body))
      return ['execute_cleanup', cleanupOf('special.windows-internet-cache', 'killed-cache')]
    },
  },
  {
    name: 'Windows.old through the elevated helper',
    category: 'deepCleanup',
    operationId: 'killed-old',
    purges: true,
    slowedFolder: 'C:\\Windows.old',
    delayMs: 800,
    share: 0.3,
    prepare(sandbox) {
      addHandler(sandbox, 'Previous Installations', '{0C5D0F3A-0000-4000-8000-000000000001}', 'C:\\Windows.old', {
        administrator: true,
        prompt: 'accept',
      })
      const old = path.join(driveOf(sandbox), 'Windows.old')
      for (const name of ['a.bin', 'b.bin', 'c.bin', 'd.bin', 'e.bin', 'f.bin']) writeFileIn(path.join(old, name), Buffer.alloc(300_000, 3))
      return { watched: old, program: installProgram(driveOf(sandbox), 'quillfern.exe') }
    },
    async run(app) {
      const scan = await callCommand(app, 'scan_cleanup_candidates', {})
      assert.equal(scan.status, 200, JSON.stringify(scan.body))
      const rescan = await callCommand(app, 'scan_windows_previous_installations_with_privileges', {})
      assert.equal(rescan.status, 200, JSON.stringify(rescan.body))
      return ['execute_cleanup', cleanupOf('special.windows-previous-installations', 'killed-old')]
    },
    // The helper ends with the program, as a kill of both leaves it.
    afterKill(sandbox) {
      const document = JSON.parse(fs.readFileSync(path.join(sandbox.root, 'machine.json'), 'utf8'))
      for (const request of document.shell?.requests ?? []) {
        try {
          if (request.processId) process.kill(request.processId, 'SIGKILL')
        } catch {
          // ended with the program
        }
      }
    },
  },
]

function writeFileIn(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, content)
}

const cleanupOf = (ruleId, operationId) => ({
  request: { ruleIds: [ruleId], dryRun: false },
  scanScope: { mode: 'standard' },
  deepCleanupOperationId: operationId,
})

describe('a whole folder or a purge killed part-way is settled from what left the disk', () => {
  for (const each of WHOLE_AND_PURGED) {
    test(each.name, { timeout: 180_000 }, async (t) => {
      const sandbox = createSandbox({ faults: slowed(each.slowedFolder, each.delayMs) })
      const { watched, program } = each.prepare(sandbox)
      const before = sizesBelow(watched)
      const total = [...before.values()].reduce((sum, bytes) => sum + bytes, 0)
      let app = await startApp(sandbox, {}, program ? { program } : {})
      try {
        const [command, args] = await each.run(app)
        let answered = false
        callCommand(app, command, args)
          .then(() => (answered = true))
          .catch(() => undefined)
        // Gone from the disk: a folder staged whole is still there until its files go.
        await until(
          () =>
            answered ||
            (total - bytesAnywhere(watched) >= total * each.share &&
              (!each.purges || runRecorded(sandbox, each.operationId, total - bytesAnywhere(watched)))),
          `${each.share * 100}% gone`,
          120_000,
        )
        assert.equal(answered, false, 'the deletion ended before the kill')
        await app.kill()
        each.afterKill?.(sandbox)
        app = await startApp(sandbox, {}, program ? { program } : {})
        const record = await settledDeletionRecord(app, (record) =>
          each.operationId ? record.operationId === each.operationId : record.category === each.category,
        )
        const gone = bytesGone(watched, before)
        assert.equal(total - bytesAnywhere(watched), gone, 'nothing is left staged')
        t.diagnostic(`${gone} of ${total} bytes gone`)
        assert.ok(gone > 0 && gone < total, `${gone} of ${total} gone`)
        assert.equal(record.outcome, 'interrupted')
        assert.equal(record.releasedBytes, gone)
      } finally {
        await app.stop()
        sandbox.remove()
      }
    })
  }
})
