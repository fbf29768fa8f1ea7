// The default machine a new user gets (no machine document, no Windows variables: C: is "/", the
// profile is HOME) through the loopback host of the real executable: the standard clean-up scan
// answers and stays out of the user's documents, the uninstall catalogue scans an empty inventory, and the temp rule cleans the user's own temporary
// folder, never another user's file in it.
//
// C: is the host's real "/" here, so nothing is executed before the test has checked that every
// place it would clean lies inside its temporary HOME.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { after, describe, test } from 'node:test'
import { callCommand, defaultMachineEnv, freshHostRoot, startApp } from './harness.mjs'

const DAY_MS = 24 * 60 * 60 * 1000
const OTHER_USER = 54321

const onC = (hostPath) => `C:${hostPath.replaceAll('/', '\\')}`
const inside = (windowsPath, folder) => windowsPath.toLowerCase().startsWith(`${folder.toLowerCase()}\\`)

function writeOld(file, content, uid) {
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, content)
  if (uid !== undefined) fs.chownSync(file, uid, fs.statSync(file).gid)
  const when = new Date(Date.now() - 10 * DAY_MS)
  fs.utimesSync(file, when, when)
}

describe('the default machine with a clean HOME', () => {
  let root, app

  after(async () => {
    await app?.stop()
    if (root) fs.rmSync(root, { recursive: true, force: true })
  })

  test('scans without error, leaves the documents alone and cleans only the user\'s own temporary files', { timeout: 120_000 }, async (t) => {
    root = freshHostRoot('quillfern-default-')
    if (!root) return t.skip('no temporary folder on the root file system')
    const home = path.join(root, 'home')
    const homeOnC = onC(home)
    fs.mkdirSync(path.join(home, 'Documents'), { recursive: true })
    writeOld(path.join(home, 'Documents', 'thesis.txt'), 'my thesis')

    // Nothing names a machine, a display, a Windows folder or a temporary folder.
    const env = defaultMachineEnv(home, { QUILLFERN_SHELL_HOST: 'loopback' })
    app = await startApp({ root, env })

    const scan = async () => {
      const answer = await callCommand(app, 'scan_cleanup_candidates', { scanScope: { mode: 'standard' } })
      assert.equal(answer.status, 200, JSON.stringify(answer.body))
      return answer.body
    }
    const first = await scan()
    assert.ok(Array.isArray(first.rules) && first.rules.length > 0, JSON.stringify(first).slice(0, 500))
    // The registry has the keys every Windows installation has: the developer-toolchain rules find
    // their tools absent instead of reporting an unreadable inventory.
    for (const ruleId of ['special.rust-toolchains', 'special.conda-cache', 'special.docker-build-cache']) {
      const rule = first.rules.find((each) => each.ruleId === ruleId)
      assert.ok(rule, `${ruleId} is in the catalogue`)
      assert.notEqual(rule.status, 'limited', JSON.stringify(rule).slice(0, 300))
    }

    // The uninstall catalogue reads the empty Uninstall keys: a complete, empty inventory.
    const catalogue = await callCommand(app, 'scan_application_uninstall_catalog', {})
    assert.equal(catalogue.status, 200, JSON.stringify(catalogue.body))
    assert.equal(catalogue.body.inventoryComplete, true, JSON.stringify(catalogue.body).slice(0, 500))
    assert.equal(catalogue.body.catalogActionable, true)
    assert.deepEqual(catalogue.body.candidates, [])
    const listed = (result) => result.rules.flatMap((rule) => rule.sources.map((source) => [rule.ruleId, source.path]))
    for (const [ruleId, source] of listed(first)) {
      assert.ok(!inside(source, `${homeOnC}\\Documents`), `${ruleId} lists ${source}`)
    }

    // The user's temporary folder is a private folder in the user's cache folder (no TMPDIR here),
    // never the shared /tmp.
    const temp = path.join(home, '.cache', 'quillfern-temp')
    const tempStat = fs.lstatSync(temp)
    assert.ok(tempStat.isDirectory())
    assert.equal(tempStat.mode & 0o077, 0)
    const mine = path.join(temp, 'mine.tmp')
    const theirs = path.join(temp, 'theirs.tmp')
    const asRoot = process.getuid() === 0
    writeOld(mine, 'mine')
    if (asRoot) writeOld(theirs, 'theirs', OTHER_USER)

    const second = await scan()
    const tempRule = second.rules.find((rule) => rule.ruleId === 'system.user-temp')
    assert.ok(tempRule, 'the temp rule is in the catalogue')
    const tempSources = tempRule.sources.map((source) => source.path)
    assert.ok(tempSources.some((source) => source.toLowerCase() === `${onC(mine)}`.toLowerCase()), tempSources.join(', '))
    // Before anything runs: every place the temp rule would clean lies inside the temporary HOME.
    for (const source of tempSources) assert.ok(inside(source, homeOnC), `the temp rule would clean ${source}`)
    for (const [ruleId, source] of listed(second)) {
      assert.ok(!inside(source, `${homeOnC}\\Documents`), `${ruleId} lists ${source}`)
    }

    const run = await callCommand(app, 'execute_cleanup', {
      request: { ruleIds: ['system.user-temp'], dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'default-machine-temp',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    assert.deepEqual(run.body.actions.map((action) => action.ruleId), ['system.user-temp'])
    assert.equal(fs.existsSync(mine), false, 'the user\'s own old temporary file goes')
    if (asRoot) {
      assert.equal(fs.readFileSync(theirs, 'utf8'), 'theirs', 'another user\'s file stays')
      assert.equal(fs.statSync(theirs).uid, OTHER_USER)
    }
    assert.equal(fs.readFileSync(path.join(home, 'Documents', 'thesis.txt'), 'utf8'), 'my thesis')
    assert.deepEqual(fs.readdirSync(root), ['home'])
  })
})

// Systems whose /home is a link to /var/home, and users whose XDG data folder is a link: the
// application starts, keeps its files where the links lead and records there.
describe('the default machine with HOME reached through a link', () => {
  let root, app

  after(async () => {
    await app?.stop()
    if (root) fs.rmSync(root, { recursive: true, force: true })
  })

  test('starts and keeps its files at the final place of the linked folders', { timeout: 60_000 }, async (t) => {
    root = freshHostRoot('quillfern-linked-home-')
    if (!root) return t.skip('no temporary folder on the root file system')
    const realHome = path.join(root, 'var', 'home', 'bob')
    const realData = path.join(root, 'var', 'data')
    fs.mkdirSync(realHome, { recursive: true })
    fs.mkdirSync(realData, { recursive: true })
    fs.symlinkSync(path.join(root, 'var', 'home'), path.join(root, 'home'))
    fs.symlinkSync(realData, path.join(realHome, 'data-link'))
    const home = path.join(root, 'home', 'bob')

    const cases = [
      { label: 'HOME behind a linked folder', env: {}, data: path.join(realHome, '.local', 'share') },
      { label: 'a linked XDG data folder', env: { XDG_DATA_HOME: path.join(home, 'data-link') }, data: realData },
    ]
    for (const c of cases) {
      app = await startApp({ root, env: defaultMachineEnv(home, { QUILLFERN_SHELL_HOST: 'loopback', ...c.env }) })
      const history = await callCommand(app, 'list_history', {})
      assert.equal(history.status, 200, `${c.label}: ${JSON.stringify(history.body)}`)
      const own = path.join(c.data, 'app.quillfern.desktop')
      assert.ok(fs.lstatSync(own).isDirectory(), `${c.label}: the application's folder is at ${own}`)
      assert.ok(fs.readdirSync(path.join(own, 'logs')).length > 0, `${c.label}: the log is written there`)
      await app.stop()
      app = undefined
    }
  })
})

// A user whose documents folder has the name the user's language gave it (xdg-user-dirs writes
// "$HOME/Dokumente" in a German session) and whose TMPDIR points there: the temp rule may not
// own the documents under that name any more than under the English one.
describe('the default machine with a temporary folder set to the user\'s documents', () => {
  let root, app

  after(async () => {
    await app?.stop()
    if (root) fs.rmSync(root, { recursive: true, force: true })
  })

  for (const documents of ['Dokumente', 'Documents']) {
    test(`TMPDIR=~/${documents}: the temp rule leaves the documents`, { timeout: 120_000 }, async (t) => {
      root = freshHostRoot('quillfern-localised-')
      if (!root) return t.skip('no temporary folder on the root file system')
      const home = path.join(root, 'home')
      const folder = path.join(home, documents)
      fs.mkdirSync(folder, { recursive: true, mode: 0o700 })
      fs.chmodSync(folder, 0o700)
      fs.mkdirSync(path.join(home, '.config'), { recursive: true })
      fs.writeFileSync(path.join(home, '.config', 'user-dirs.dirs'), `# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR="$HOME/${documents}"\n`)
      const thesis = path.join(folder, 'diplomarbeit.docx')
      writeOld(thesis, 'my thesis')

      app = await startApp({ root, env: defaultMachineEnv(home, { QUILLFERN_SHELL_HOST: 'loopback', TMPDIR: folder }) })
      const scan = await callCommand(app, 'scan_cleanup_candidates', { scanScope: { mode: 'standard' } })
      assert.equal(scan.status, 200, JSON.stringify(scan.body))
      const tempRule = scan.body.rules.find((rule) => rule.ruleId === 'system.user-temp')
      assert.ok(tempRule, 'the temp rule is in the catalogue')
      assert.deepEqual(tempRule.sources, [], JSON.stringify(tempRule))

      const run = await callCommand(app, 'execute_cleanup', {
        request: { ruleIds: ['system.user-temp'], dryRun: false },
        scanScope: { mode: 'standard' },
        deepCleanupOperationId: `documents-as-temp-${documents}`,
      })
      assert.equal(run.status, 200, JSON.stringify(run.body))
      assert.notEqual(run.body.actions[0].status, 'completed', JSON.stringify(run.body.actions))
      assert.equal(run.body.actions[0].affectedItemCount, 0, JSON.stringify(run.body.actions))
      assert.equal(fs.readFileSync(thesis, 'utf8'), 'my thesis')
      await app.stop()
      app = undefined
      fs.rmSync(root, { recursive: true, force: true })
      root = undefined
    })
  }
})

// A user whose templates folder has the name the user's language gave it ("$HOME/Vorlagen") and
// whose TMPDIR points there: the templates are the user's shell folder like the documents, and the
// temp rule leaves them.
describe('the default machine with a temporary folder set to the user\'s templates', () => {
  let root, app

  after(async () => {
    await app?.stop()
    if (root) fs.rmSync(root, { recursive: true, force: true })
  })

  test('TMPDIR=~/Vorlagen: the temp rule leaves the templates', { timeout: 120_000 }, async (t) => {
    root = freshHostRoot('quillfern-templates-')
    if (!root) return t.skip('no temporary folder on the root file system')
    const home = path.join(root, 'home')
    const folder = path.join(home, 'Vorlagen')
    fs.mkdirSync(folder, { recursive: true, mode: 0o700 })
    fs.chmodSync(folder, 0o700)
    fs.mkdirSync(path.join(home, '.config'), { recursive: true })
    fs.writeFileSync(path.join(home, '.config', 'user-dirs.dirs'), '# written by xdg-user-dirs-update\nXDG_TEMPLATES_DIR="$HOME/Vorlagen"\n')
    const letter = path.join(folder, 'letter.ott')
    writeOld(letter, 'my letter')

    app = await startApp({ root, env: defaultMachineEnv(home, { QUILLFERN_SHELL_HOST: 'loopback', TMPDIR: folder }) })
    const scan = await callCommand(app, 'scan_cleanup_candidates', { scanScope: { mode: 'standard' } })
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const tempRule = scan.body.rules.find((rule) => rule.ruleId === 'system.user-temp')
    assert.deepEqual(tempRule?.sources, [], JSON.stringify(tempRule))
    const run = await callCommand(app, 'execute_cleanup', {
      request: { ruleIds: ['system.user-temp'], dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'templates-as-temp',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    assert.equal(run.body.actions[0].affectedItemCount, 0, JSON.stringify(run.body.actions))
    assert.equal(fs.readFileSync(letter, 'utf8'), 'my letter')
  })
})
