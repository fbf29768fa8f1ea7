// The application's own files written through the real executable on a sandbox machine when
// something else stands at their names: a FIFO or a link at the log's name is set aside and never
// written to or waited on, a downloaded update replaced by a FIFO or a device link is refused at
// once, and the settings and the history that the user keeps in a dotfiles folder through a link
// are read and written there, the link staying.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { appendHistoryRecords, callCommand, createSandbox, minisignKeys, startApp, startUpdateService } from './harness.mjs'

const OWN = path.join('drives', 'C', 'Users', 'alice', 'AppData', 'Local', 'app.quillfern.desktop')
const ROAMING = path.join('drives', 'C', 'Users', 'alice', 'AppData', 'Roaming', 'app.quillfern.desktop')

async function facility(app, name, args) {
  const answer = await app.post(`shell/${name}`, JSON.stringify(args))
  return { status: answer.status, text: answer.text }
}

describe('what stands at the name of a file the application writes', () => {
  test('a FIFO with an idle reader at the log: the application starts, answers and ends on SIGTERM', { timeout: 90_000 }, async () => {
    const sandbox = createSandbox()
    const logs = path.join(sandbox.root, OWN, 'logs')
    fs.mkdirSync(logs, { recursive: true })
    const log = path.join(logs, 'Quillfern.log')
    execFileSync('mkfifo', [log])
    // A reader that holds the FIFO open and never reads.
    const reader = fs.openSync(log, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK)
    let app
    try {
      app = await startApp(sandbox)
      for (let i = 0; i < 40; i++) {
        const scan = await callCommand(app, 'find_large_files', { path: 'C:\\Users\\alice', minimumBytes: 0, refresh: true })
        assert.equal(scan.status, 200, JSON.stringify(scan.body))
      }
      assert.equal(await app.stop(), 0)
      assert.ok(fs.lstatSync(path.join(logs, 'Quillfern.invalid.log')).isFIFO())
      assert.ok(fs.lstatSync(log).isFile())
      assert.match(fs.readFileSync(log, 'utf8'), /application_started/)
    } finally {
      await app?.stop()
      fs.closeSync(reader)
      sandbox.remove()
    }
  })

  test("the log as a link to the user's notes leaves the notes as they were", { timeout: 60_000 }, async () => {
    const sandbox = createSandbox()
    const logs = path.join(sandbox.root, OWN, 'logs')
    fs.mkdirSync(logs, { recursive: true })
    const notes = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'Documents', 'notes.txt')
    fs.writeFileSync(notes, 'my notes\n')
    fs.symlinkSync(notes, path.join(logs, 'Quillfern.log'))
    const app = await startApp(sandbox)
    try {
      assert.equal((await callCommand(app, 'list_history', {})).status, 200)
      assert.equal(await app.stop(), 0)
      assert.equal(fs.readFileSync(notes, 'utf8'), 'my notes\n')
      assert.equal(fs.readlinkSync(path.join(logs, 'Quillfern.invalid.log')), notes)
      assert.match(fs.readFileSync(path.join(logs, 'Quillfern.log'), 'utf8'), /application_started/)
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })

  test('a downloaded update replaced by a FIFO or a link to /dev/zero: the install answers an error', { timeout: 90_000 }, async () => {
    const sandbox = createSandbox()
    const installer = crypto.randomBytes(200_000)
    const keys = minisignKeys()
    const updates = await startUpdateService({ version: '9.9.9', signature: keys.sign(installer), installer })
    const app = await startApp(sandbox, { QUILLFERN_UPDATE_BASE_URL: updates.base, QUILLFERN_UPDATE_PUBKEY: keys.publicKey })
    const downloaded = path.join(sandbox.root, OWN, 'cache', 'updates', 'Quillfern_9.9.9_x64-setup.exe')
    try {
      for (const replace of [() => execFileSync('mkfifo', [downloaded]), () => fs.symlinkSync('/dev/zero', downloaded)]) {
        assert.equal((await facility(app, 'updater.check', { locale: 'en-US' })).status, 200)
        const download = await facility(app, 'updater.download', {})
        assert.equal(download.status, 200, download.text)
        fs.rmSync(downloaded)
        replace()
        const install = await facility(app, 'updater.install', {})
        assert.equal(install.status, 400, install.text)
        assert.match(install.text, /the downloaded update is no longer the verified file: the downloaded update cannot be read/)
      }
      assert.equal(await app.stop(), 0)
    } finally {
      await app.stop()
      await updates.close()
      sandbox.remove()
    }
  })

  test("links and second names of the user's files at the application's own names: no user file is created, written or made private", { timeout: 60_000 }, async () => {
    const sandbox = createSandbox()
    const home = path.join(sandbox.root, 'home')
    const runtime = path.join(sandbox.root, OWN, 'runtime')
    const logs = path.join(sandbox.root, OWN, 'logs')
    for (const folder of [runtime, logs, path.join(sandbox.root, ROAMING), path.join(home, 'dotfiles')]) fs.mkdirSync(folder, { recursive: true })
    const userFile = (name, content) => {
      const file = path.join(home, name)
      fs.writeFileSync(file, content)
      fs.chmodSync(file, 0o644)
      return file
    }
    const notes = userFile('notes.txt', 'my notes\n')
    const diary = userFile('diary.txt', 'dear diary\n')
    const settings = userFile(path.join('dotfiles', 'settings.json'), JSON.stringify({ settings: { theme: 'dark' } }))
    const made = path.join(home, 'made.txt')
    fs.symlinkSync(notes, path.join(runtime, 'history.lock'))
    fs.symlinkSync(made, path.join(runtime, 'operation-kind-cleanup.lock'))
    fs.linkSync(diary, path.join(logs, 'Quillfern.log'))
    fs.symlinkSync(settings, path.join(sandbox.root, ROAMING, 'settings.json'))
    const app = await startApp(sandbox)
    try {
      // The link at the history lock is kept aside as it stands and the history is read.
      const listed = await callCommand(app, 'list_history', {})
      assert.equal(listed.status, 200, JSON.stringify(listed.body))
      const saved = await facility(app, 'store.save', { file: 'settings.json', data: { settings: { theme: 'light' } } })
      assert.equal(saved.status, 200, saved.text)
      assert.equal(await app.stop(), 0)

      const modeOf = (file) => fs.statSync(file).mode & 0o777
      assert.equal(fs.readFileSync(notes, 'utf8'), 'my notes\n')
      assert.equal(modeOf(notes), 0o644)
      assert.ok(!fs.existsSync(made), 'nothing is created where a dangling link leads')
      assert.equal(fs.readFileSync(diary, 'utf8'), 'dear diary\n')
      assert.equal(modeOf(diary), 0o644)
      assert.match(fs.readFileSync(path.join(logs, 'Quillfern.log'), 'utf8'), /application_started/)
      assert.deepEqual(JSON.parse(fs.readFileSync(settings, 'utf8')), { settings: { theme: 'light' } })
      assert.equal(modeOf(settings), 0o644, "the user's settings file keeps its mode")
      assert.equal(fs.readlinkSync(path.join(runtime, 'history.invalid.lock')), notes)
      assert.ok(fs.lstatSync(path.join(runtime, 'history.lock')).isFile())
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })

  test('a link, a dangling link or a folder at the instance lock and the operation locks: kept aside, and the application starts and works', { timeout: 90_000 }, async () => {
    const sandbox = createSandbox()
    const runtime = path.join(sandbox.root, OWN, 'runtime')
    const home = path.join(sandbox.root, 'home')
    fs.mkdirSync(runtime, { recursive: true })
    const notes = path.join(home, 'notes.txt')
    fs.writeFileSync(notes, 'my notes\n')
    fs.chmodSync(notes, 0o644)
    const made = path.join(home, 'made.txt')
    const planted = [
      ['instance', () => fs.symlinkSync(made, path.join(runtime, 'instance.lock'))],
      ['operation-kind-cleanup_scan', () => fs.mkdirSync(path.join(runtime, 'operation-kind-cleanup_scan.lock', 'inside'), { recursive: true })],
      ['operation-kind-permanent_delete', () => fs.symlinkSync(notes, path.join(runtime, 'operation-kind-permanent_delete.lock'))],
      ['operation-resource-filesystem_mutation', () => fs.symlinkSync(made, path.join(runtime, 'operation-resource-filesystem_mutation.lock'))],
    ]
    for (const [, plant] of planted) plant()
    fs.symlinkSync(notes, path.join(sandbox.root, 'machine.json.lock'))
    fs.writeFileSync(path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'Documents', 'old.bin'), 'old')
    const app = await startApp(sandbox)
    try {
      const scan = await callCommand(app, 'scan_cleanup_candidates', {})
      assert.equal(scan.status, 200, JSON.stringify(scan.body))
      const analysis = await callCommand(app, 'analyze_path', { path: 'C:\\Users\\alice\\Documents', refresh: true })
      assert.equal(analysis.status, 200, JSON.stringify(analysis.body))
      const deleted = await callCommand(app, 'delete_analysis_entry_permanently', {
        scanId: analysis.body.scanId,
        selectedPath: 'C:\\Users\\alice\\Documents\\old.bin',
      })
      assert.equal(deleted.status, 200, JSON.stringify(deleted.body))
      assert.equal(await app.stop(), 0)

      for (const [name] of planted) {
        assert.ok(fs.lstatSync(path.join(runtime, `${name}.lock`)).isFile(), `${name}.lock is a lock file of the application's`)
        fs.lstatSync(path.join(runtime, `${name}.invalid.lock`))  // what stood there is kept aside
      }
      assert.equal(fs.readlinkSync(path.join(runtime, 'instance.invalid.lock')), made)
      assert.ok(fs.statSync(path.join(runtime, 'operation-kind-cleanup_scan.invalid.lock', 'inside')).isDirectory())
      assert.equal(fs.readlinkSync(path.join(runtime, 'operation-kind-permanent_delete.invalid.lock')), notes)
      assert.equal(fs.readFileSync(notes, 'utf8'), 'my notes\n')
      assert.equal(fs.statSync(notes).mode & 0o777, 0o644)
      assert.ok(!fs.existsSync(made), 'nothing is created where a dangling link leads')
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })

  test('settings.json and history.json kept in a dotfiles folder through links are read and written there', { timeout: 60_000 }, async () => {
    const sandbox = createSandbox()
    const dotfiles = path.join(sandbox.root, 'home', 'dotfiles')
    fs.mkdirSync(dotfiles)
    const keptSettings = path.join(dotfiles, 'quillfern-settings.json')
    const keptHistory = path.join(dotfiles, 'quillfern-history.json')
    const settings = { settings: { language: 'ja-JP', theme: 'dark' } }
    fs.writeFileSync(keptSettings, JSON.stringify(settings))
    fs.writeFileSync(keptHistory, JSON.stringify({ schemaVersion: 3, records: [] }))
    const settingsLink = path.join(sandbox.root, ROAMING, 'settings.json')
    const historyLink = path.join(sandbox.root, OWN, 'data', 'history.json')
    for (const [target, link] of [[keptSettings, settingsLink], [keptHistory, historyLink]]) {
      fs.mkdirSync(path.dirname(link), { recursive: true })
      fs.symlinkSync(target, link)
    }
    const app = await startApp(sandbox)
    try {
      const loaded = await facility(app, 'store.load', { file: 'settings.json' })
      assert.equal(loaded.status, 200, loaded.text)
      assert.deepEqual(JSON.parse(loaded.text), settings)
      const changed = { settings: { language: 'en-US', theme: 'light' } }
      assert.equal((await facility(app, 'store.save', { file: 'settings.json', data: changed })).status, 200)
      assert.deepEqual(JSON.parse(fs.readFileSync(keptSettings, 'utf8')), changed)
      assert.equal(fs.readlinkSync(settingsLink), keptSettings)

      await appendHistoryRecords(path.join(sandbox.root, OWN), 'kept', 2)
      const listed = await callCommand(app, 'list_history', {})
      assert.equal(listed.status, 200, JSON.stringify(listed.body))
      assert.deepEqual(listed.body.map((record) => record.operationId), ['kept-1', 'kept-0'])
      assert.deepEqual(JSON.parse(fs.readFileSync(keptHistory, 'utf8')).records, listed.body)
      assert.equal((await callCommand(app, 'clear_history', {})).status, 200)
      assert.deepEqual((await callCommand(app, 'list_history', {})).body, [])
      assert.deepEqual(JSON.parse(fs.readFileSync(keptHistory, 'utf8')).records, [])
      assert.equal(fs.readlinkSync(historyLink), keptHistory)
      assert.deepEqual(fs.readdirSync(dotfiles).sort(), ['quillfern-history.json', 'quillfern-settings.json'])
      assert.ok(!fs.existsSync(path.join(sandbox.root, OWN, 'data', 'history.invalid.json')))
      assert.ok(!fs.existsSync(path.join(sandbox.root, ROAMING, 'settings.invalid.json')))
    } finally {
      assert.equal(await app.stop(), 0)
      sandbox.remove()
    }
  })
})
