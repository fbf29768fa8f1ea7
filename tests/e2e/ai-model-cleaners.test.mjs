// The AI model and archived-session cleaners through the loopback host of the real executable, on
// a sandbox machine with model stores in the profile: the scan lists each store's model entries;
// executing with a source selection deletes exactly those, leaves a model that grew after the scan
// and counts it; a second scan shows the survivors; Ollama keeps its folder and what else it holds;
// a running `ollama` stand-in blocks its rule; old archived sessions go, young ones stay; the
// history names under each rule what it removed. The
// machine shows only the processes whose program lies on its drives: an `ollama` that runs on the
// host outside them (started here, as another suite's stand-in or the user's own would run) is
// not one of its processes and blocks nothing.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { browserSuite, buildDir, callCommand, createSandbox, navigateTo, startApp, until } from './harness.mjs'

const DAY = 86_400_000
const linger = path.join(buildDir, 'tests', 'qf_cmd_linger')

function write(file, bytes, ageMs) {
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, Buffer.alloc(bytes, 7))
  if (ageMs !== undefined) {
    const when = new Date(Date.now() - ageMs)
    fs.utimesSync(file, when, when)
  }
}

/** Every file of the model stores and the sessions with its size, by path relative to the profile. */
function files(root) {
  const listed = new Map()
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name)
      if (entry.isDirectory()) walk(full)
      else listed.set(path.relative(root, full), fs.statSync(full).size)
    }
  }
  for (const top of ['.cache', '.ollama', '.codex']) walk(path.join(root, top))
  return listed
}

describe('AI model and archived-session cleaners', () => {
  const suite = browserSuite()
  let sandbox, app, profile, hostOllama
  const call = (name, args) => callCommand(app, name, args)
  let winProfile
  const host = (windowsPath) => path.join(sandbox.root, 'drives', 'C', ...windowsPath.slice(3).split('\\'))

  before(async () => {
    sandbox = createSandbox()
    const documentPath = path.join(sandbox.root, 'machine.json')
    const document = JSON.parse(fs.readFileSync(documentPath, 'utf8'))
    document.processes = { onlyOnDrives: true }
    fs.writeFileSync(documentPath, JSON.stringify(document, null, 2))
    // An `ollama` of the host, outside every drive of the machine.
    const outside = path.join(sandbox.root, 'host-programs', 'ollama')
    fs.mkdirSync(path.dirname(outside), { recursive: true })
    fs.copyFileSync(linger, outside)
    fs.chmodSync(outside, 0o755)
    hostOllama = spawn(outside, ['sleep', '120', `${outside}.pid`], { stdio: 'ignore' })
    await until(() => fs.existsSync(`${outside}.pid`), 'the host ollama to start')
    winProfile = sandbox.env.USERPROFILE
    profile = host(winProfile)
    const hubHost = path.join(profile, '.cache', 'huggingface', 'hub')
    write(path.join(hubHost, 'models--org--alpha', 'blobs', 'a'), 100)
    write(path.join(hubHost, 'models--org--beta', 'blobs', 'b'), 200)
    write(path.join(hubHost, 'models--org--gamma', 'blobs', 'c'), 300)
    write(path.join(hubHost, 'datasets--org--data', 'd'), 50)
    write(path.join(profile, '.cache', 'whisper', 'base.PT'), 70)
    write(path.join(profile, '.cache', 'whisper', 'base.pt.part'), 70)
    write(path.join(profile, '.ollama', 'models', 'blobs', 'sha256-1'), 400)
    write(path.join(profile, '.ollama', 'models', 'manifests', 'registry', 'library', 'm', 'latest'), 10)
    write(path.join(profile, '.ollama', 'models', 'notes.txt'), 5)
    const sessions = path.join(profile, '.codex', 'archived_sessions')
    write(path.join(sessions, 'rollout-old.jsonl'), 40, 30 * DAY + 1000)
    write(path.join(sessions, 'rollout-young.jsonl'), 60, 29 * DAY)
    app = await startApp(sandbox, { HF_HUB_CACHE: 'relative\\hub' })
  })

  after(async () => {
    hostOllama?.kill('SIGKILL')
    await app?.stop()
    sandbox?.remove()
  })

  test('scan, execute with selections, rescan', { timeout: 120_000 }, async () => {
    const scan = await call('scan_cleanup_candidates', {})
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const byId = Object.fromEntries(scan.body.rules.map((c) => [c.ruleId, c]))
    const sources = (id) => byId[id].sources.map((s) => [s.path, s.bytes, s.fileCount])
    const winHub = `${winProfile}\\.cache\\huggingface\\hub`
    // The relative HF_HUB_CACHE is ignored: the default store is used.
    assert.deepEqual(sources('special.ai-model-hugging-face'), [
      [`${winHub}\\models--org--gamma`, 300, 1],
      [`${winHub}\\models--org--beta`, 200, 1],
      [`${winHub}\\models--org--alpha`, 100, 1],
    ])
    assert.equal(byId['special.ai-model-hugging-face'].status, 'found')
    assert.deepEqual(sources('special.ai-model-whisper'), [[`${winProfile}\\.cache\\whisper\\base.PT`, 70, 1]])
    // One source, the store: its blobs and manifests are measured, and go, together.
    assert.deepEqual(sources('special.ai-model-ollama'), [[`${winProfile}\\.ollama\\models`, 410, 2]])
    assert.equal(byId['special.ai-model-ollama'].requiresAppClose, true)
    assert.equal(byId['special.ai-model-keras'].status, 'notApplicable')
    // The sessions folder is the profile joined with ".codex/archived_sessions" as written.
    assert.deepEqual(sources('special.codex-archived-sessions'), [[`${winProfile}\\.codex/archived_sessions\\rollout-old.jsonl`, 40, 1]])

    // gamma grows by one byte after the scan; its time is put back.
    const gamma = path.join(profile, '.cache', 'huggingface', 'hub', 'models--org--gamma', 'blobs', 'c')
    const { mtime, atime } = fs.statSync(gamma)
    fs.appendFileSync(gamma, Buffer.from([1]))
    fs.utimesSync(gamma, atime, mtime)

    // A selection of one of the store's folders is no source of the scan: refused, nothing goes.
    for (const part of ['blobs', 'manifests']) {
      const refused = await call('execute_cleanup', {
        request: {
          ruleIds: ['special.ai-model-ollama'],
          dryRun: false,
          sourceSelections: [{ ruleId: 'special.ai-model-ollama', mode: 'include', paths: [`${winProfile}\\.ollama\\models\\${part}`] }],
        },
        scanScope: { mode: 'standard' },
        deepCleanupOperationId: `ai-${part}`,
      })
      assert.equal(refused.status, 200, JSON.stringify(refused.body))
      assert.deepEqual(
        refused.body.actions.map((a) => [a.ruleId, a.status, a.reasonCode, a.releasedBytes]),
        [['special.ai-model-ollama', 'failed', 'preflightFailed', 0]],
      )
      assert.ok(fs.existsSync(path.join(profile, '.ollama', 'models', 'blobs', 'sha256-1')))
      assert.ok(fs.existsSync(path.join(profile, '.ollama', 'models', 'manifests', 'registry', 'library', 'm', 'latest')))
    }

    const before = files(profile)
    const run = await call('execute_cleanup', {
      request: {
        ruleIds: ['special.ai-model-hugging-face', 'special.ai-model-ollama', 'special.codex-archived-sessions'],
        dryRun: false,
        sourceSelections: [
          { ruleId: 'special.ai-model-hugging-face', mode: 'include', paths: [`${winHub}\\models--org--alpha`, `${winHub}\\models--org--gamma`] },
        ],
      },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'ai-run',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    assert.deepEqual(
      run.body.actions.map((a) => [a.ruleId, a.status, a.reasonCode, a.bytesExpected, a.releasedBytes, a.affectedItemCount, a.failedItemCount]),
      [
        ['special.ai-model-hugging-face', 'partial', 'itemsSkipped', 400, 100, 1, 1],
        ['special.ai-model-ollama', 'completed', null, 410, 410, 2, 0],
        ['special.codex-archived-sessions', 'completed', null, 40, 40, 1, 0],
      ],
    )
    const afterRun = files(profile)
    const removed = [...before.keys()].filter((name) => !afterRun.has(name)).sort()
    assert.deepEqual(
      removed,
      [
        path.join('.cache', 'huggingface', 'hub', 'models--org--alpha', 'blobs', 'a'),
        path.join('.codex', 'archived_sessions', 'rollout-old.jsonl'),
        path.join('.ollama', 'models', 'blobs', 'sha256-1'),
        path.join('.ollama', 'models', 'manifests', 'registry', 'library', 'm', 'latest'),
      ].sort(),
    )
    for (const [name, size] of afterRun) assert.equal(before.get(name), size, name)
    // Each rule's result names what it removed: the model left alone is not among them.
    const alpha = `${winHub}\\models--org--alpha`
    const session = `${winProfile}\\.codex/archived_sessions\\rollout-old.jsonl`
    assert.deepEqual(
      run.body.actions.map((a) => a.removedItems),
      [[alpha], [`${winProfile}\\.ollama\\models`], [session]],
    )

    // The history lists them under their rules.
    const page = await suite.openPage(app)
    await navigateTo(page, 'history')
    await page.locator('.qf-history__row[data-operation-id="ai-run"] button').click()
    const details = page.locator('.qf-dialog .qf-history__items')
    await details.waitFor()
    const listed = (await details.locator('[data-history="removed-items"]').allTextContents()).map((text) => text.replace(/\s+/g, ' ').trim())
    assert.deepEqual(listed, [alpha, `${winProfile}\\.ollama\\models`, session])
    assert.ok(!(await details.textContent()).includes('models--org--gamma'))
    assert.ok(fs.existsSync(path.join(profile, '.ollama', 'models', 'notes.txt')))
    assert.ok(!fs.existsSync(path.join(profile, '.ollama', 'models', 'blobs')))
    assert.ok(!fs.existsSync(path.join(profile, '.ollama', 'models', 'manifests')))
    assert.ok(!fs.existsSync(path.join(profile, '.cache', 'huggingface', 'hub', 'models--org--alpha')))

    const again = await call('scan_cleanup_candidates', {})
    assert.equal(again.status, 200)
    const rescanned = Object.fromEntries(again.body.rules.map((c) => [c.ruleId, c]))
    assert.deepEqual(
      rescanned['special.ai-model-hugging-face'].sources.map((s) => [s.path, s.bytes]),
      [
        [`${winHub}\\models--org--gamma`, 301],
        [`${winHub}\\models--org--beta`, 200],
      ],
    )
    assert.equal(rescanned['special.ai-model-ollama'].status, 'clean')  // what else the folder holds is not Ollama's
    assert.equal(rescanned['special.codex-archived-sessions'].status, 'clean')
  })

  test('a running ollama blocks its rule', { timeout: 60_000 }, async () => {
    write(path.join(profile, '.ollama', 'models', 'blobs', 'sha256-2'), 20)
    write(path.join(profile, '.ollama', 'models', 'manifests', 'm'), 1)
    const program = path.join(sandbox.root, 'drives', 'C', 'Tools', 'ollama.exe')
    fs.mkdirSync(path.dirname(program), { recursive: true })
    fs.copyFileSync(linger, program)
    fs.chmodSync(program, 0o755)
    const marker = `${program}.pid`
    const child = spawn(program, ['sleep', '60', marker], { stdio: 'ignore' })
    try {
      await until(() => fs.existsSync(marker), 'the ollama stand-in to start')
      const scan = await call('scan_cleanup_candidates', {})
      assert.equal(scan.status, 200)
      const ollama = scan.body.rules.find((c) => c.ruleId === 'special.ai-model-ollama')
      assert.equal(ollama.status, 'requiresClose')
      assert.deepEqual(ollama.runningProcesses, ['Ollama', 'ollama'])
      const run = await call('execute_cleanup', {
        request: { ruleIds: ['special.ai-model-ollama'], dryRun: false },
        scanScope: { mode: 'standard' },
        deepCleanupOperationId: 'ai-blocked',
      })
      assert.equal(run.status, 200, JSON.stringify(run.body))
      const [action] = run.body.actions
      assert.deepEqual(
        [action.status, action.reasonCode, action.releasedBytes, action.failedItemCount, action.runningProcesses],
        ['blocked', 'runningProcesses', 0, 1, ['Ollama', 'ollama']],
      )
      assert.ok(fs.existsSync(path.join(profile, '.ollama', 'models', 'blobs', 'sha256-2')))
    } finally {
      child.kill('SIGKILL')
    }
  })
})
