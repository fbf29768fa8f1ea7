// Repositories inside build output and cache roots, through the real executable in loopback mode:
// a commit counts by where it came from (a local tag is no proof it was fetched), a repository is
// judged with its linked worktrees and bare ones as any other, and a cache root is judged at any
// depth. A clone at a tag it fetched is still cleaned; a real `cargo fetch` checkout edited and
// committed in keeps the cargo rule's root, and the clean-up screen and the history say why, with a
// screenshot of the screen.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { appSuite, browserSuite, callCommand, enUS, saveArtifact, until, writeFiles } from './harness.mjs'

const git = (folder, ...args) =>
  execFileSync(
    'git',
    ['-C', folder, '-c', 'user.name=t', '-c', 'user.email=t@example.com', '-c', 'init.defaultBranch=main', '-c', 'advice.detachedHead=false', ...args],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] },
  )

// A library in a bare repository of its own: v1.0.0 tagged on its first commit, one more after it.
function makeRemote(root) {
  const remote = path.join(root, 'remote', 'util.git')
  const seed = path.join(root, 'remote', 'seed')
  writeFiles(seed, {
    'Cargo.toml': '[package]\nname = "util"\nversion = "1.0.0"\nedition = "2021"\n',
    'src/lib.rs': 'pub fn round(x: f64) -> f64 { x }\n',
  })
  git(seed, 'init', '-q')
  git(seed, 'add', '-A')
  git(seed, 'commit', '-q', '-m', 'release')
  git(seed, 'tag', 'v1.0.0')
  writeFiles(seed, { 'README.md': 'util' })
  git(seed, 'add', '-A')
  git(seed, 'commit', '-q', '-m', 'readme')
  execFileSync('git', ['clone', '-q', '--bare', seed, remote])
  return remote
}

const commitFix = (folder) => {
  writeFiles(folder, { 'src/lib.rs': 'pub fn round(x: f64) -> f64 { x.round() }\n' })
  git(folder, 'commit', '-q', '-am', 'fix the rounding')
}

describe('repositories inside project output', () => {
  const suite = appSuite()
  const { call } = suite

  test('are judged by where their commits came from, with every worktree; a clone at a fetched tag still goes', { timeout: 180_000 }, async () => {
    const code = path.join(suite.profile, 'code')
    const remote = makeRemote(suite.sandbox.root)
    const clone = (folder, ...options) => execFileSync('git', ['clone', '-q', ...options, `file://${remote}`, folder], { stdio: 'ignore' })

    // A Composer clone at v1.0.0: a fix committed, tagged v1.0.0-patched, v1.0.0 checked out again.
    writeFiles(code, { 'shop/composer.json': '{}', 'shop/vendor/autoload.php': '<?php' })
    const util = path.join(code, 'shop', 'vendor', 'acme', 'util')
    clone(util)
    git(util, 'checkout', '-q', 'v1.0.0')
    commitFix(util)
    git(util, 'tag', 'v1.0.0-patched')
    git(util, 'checkout', '-q', 'v1.0.0')
    // A node clone with a tagged local commit on its branch, the branch back at the remote's.
    writeFiles(code, { 'web/package.json': '{}', 'web/node_modules/pad/index.js': 'x' })
    const x = path.join(code, 'web', 'node_modules', 'x')
    clone(x)
    commitFix(x)
    git(x, 'tag', 'mine')
    git(x, 'reset', '-q', '--hard', 'origin/main')
    // A linked worktree elsewhere with a commit reachable only from its own HEAD.
    writeFiles(code, { 'api/composer.json': '{}', 'api/vendor/autoload.php': '<?php' })
    const lib = path.join(code, 'api', 'vendor', 'acme', 'util')
    clone(lib)
    const hot = path.join(code, 'wt-hot')
    git(lib, 'worktree', 'add', '-q', '--detach', hot, 'v1.0.0')
    commitFix(hot)
    // A bare repository in node_modules with a branch no remote holds.
    writeFiles(code, { 'tool/package.json': '{}', 'tool/node_modules/pad/index.js': 'x' })
    const bare = path.join(code, 'tool', 'node_modules', 'x.git')
    fs.mkdirSync(bare, { recursive: true })
    git(bare, 'init', '-q', '--bare')
    git(util, 'push', '-q', bare, 'v1.0.0-patched:refs/heads/patched')
    // A CMake build folder holding what FetchContent cloned, shallow, at a tag.
    writeFiles(code, { 'engine/CMakeLists.txt': 'project(engine)', 'engine/build/CMakeCache.txt': 'x', 'engine/build/engine.o': 'o'.repeat(300) })
    const fetched = path.join(code, 'engine', 'build', '_deps', 'util-src')
    clone(fetched, '--depth', '1', '--branch', 'v1.0.0')

    const scan = await call('scan_cleanup_candidates', {})
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const sources = (id) => scan.body.rules.find((rule) => rule.ruleId === id).sources.map((source) => source.path)
    assert.deepEqual(sources('project.composer-build-artifacts'), [])
    assert.deepEqual(sources('project.node-build-artifacts'), [])
    assert.deepEqual(sources('project.cmake-build-artifacts'), ['C:\\Users\\alice\\code\\engine\\build'])
    assert.match(suite.app.stdout, /project_artifact_withheld reason=repositoryWork path=vendor#\S+ repository=util#\S+ work=unpushedCommits\n/)
    assert.match(suite.app.stdout, /project_artifact_withheld reason=repositoryWork path=vendor#\S+ repository=util#\S+ work=unpushedCommits,outsideWorktrees/)
    assert.match(suite.app.stdout, /project_artifact_withheld reason=repositoryWork path=node_modules#\S+ repository=x\.git#\S+ work=unpushedCommits/)
    assert.match(suite.app.stdout, /project_artifact_withheld reason=repositoryWork path=node_modules#\S+ repository=x#\S+ work=unpushedCommits/)

    const ruleIds = ['project.composer-build-artifacts', 'project.node-build-artifacts', 'project.cmake-build-artifacts']
    const run = await call('execute_cleanup', { request: { ruleIds, dryRun: false }, scanScope: { mode: 'standard' }, deepCleanupOperationId: 'run-repos' })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    assert.equal(fs.existsSync(path.join(code, 'engine', 'build')), false)
    for (const kept of [util, x, lib, bare, path.join(code, 'web', 'node_modules', 'pad')]) assert.ok(fs.existsSync(kept), kept)
    assert.equal(git(util, 'log', '-1', '--format=%s', 'v1.0.0-patched'), 'fix the rounding\n')
    assert.equal(git(x, 'log', '-1', '--format=%s', 'mine'), 'fix the rounding\n')
    assert.equal(git(hot, 'log', '-1', '--format=%s'), 'fix the rounding\n')
    assert.equal(git(bare, 'log', '-1', '--format=%s', 'patched'), 'fix the rounding\n')
  })
})

// The checkout layout cargo writes for a `git =` dependency: a bare database fetched into, and a
// checkout reset to the commit with cargo's empty marker. Used only where cargo cannot run here.
function cargoLayout(cargoHome, remote) {
  const database = path.join(cargoHome, 'git', 'db', 'util-0a1b2c3d4e5f6a7b')
  fs.mkdirSync(database, { recursive: true })
  git(database, 'init', '-q', '--bare')
  git(database, 'fetch', '-q', `file://${remote}`, '+refs/tags/v1.0.0:refs/remotes/origin/tags/v1.0.0')
  const revision = git(database, 'rev-parse', '--short=7', 'refs/remotes/origin/tags/v1.0.0').trim()
  const checkout = path.join(cargoHome, 'git', 'checkouts', 'util-0a1b2c3d4e5f6a7b', revision)
  fs.mkdirSync(checkout, { recursive: true })
  git(checkout, 'init', '-q')
  git(checkout, 'fetch', '-q', database, 'refs/remotes/origin/tags/v1.0.0')
  git(checkout, 'reset', '-q', '--hard', 'FETCH_HEAD')
  fs.writeFileSync(path.join(checkout, '.cargo-ok'), '')
}

// Fetches the dependency with the real cargo, offline (the dependency is a file:// URL); false when
// cargo cannot run on this machine.
function cargoFetch(root, cargoHome, remote) {
  const project = path.join(root, 'app')
  writeFiles(project, {
    'Cargo.toml': `[package]\nname = "app"\nversion = "0.1.0"\nedition = "2021"\n\n[dependencies]\nutil = { git = "file://${remote}", tag = "v1.0.0" }\n`,
    'src/main.rs': 'fn main() {}\n',
  })
  try {
    execFileSync('cargo', ['fetch', '--manifest-path', path.join(project, 'Cargo.toml')], {
      env: { ...process.env, CARGO_HOME: cargoHome, CARGO_NET_OFFLINE: 'false' },
      stdio: 'ignore',
      timeout: 120_000,
    })
    return true
  } catch {
    return false
  }
}

describe('a cache root holding a repository with the user\'s work', () => {
  const suite = browserSuite()

  test('keeps the cargo rule out with its reason on the screen and in the history', { timeout: 300_000 }, async () => {
    const { sandbox, app } = await suite.application()
    const profile = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice')
    const cargoHome = path.join(profile, '.cargo')
    const remote = makeRemote(sandbox.root)
    const realCargo = cargoFetch(sandbox.root, cargoHome, remote)
    if (!realCargo) cargoLayout(cargoHome, remote)
    const [dep] = fs.readdirSync(path.join(cargoHome, 'git', 'checkouts'))
    const [revision] = fs.readdirSync(path.join(cargoHome, 'git', 'checkouts', dep))
    const checkout = path.join(cargoHome, 'git', 'checkouts', dep, revision)
    assert.ok(fs.existsSync(path.join(checkout, '.cargo-ok')), `a checkout as ${realCargo ? 'cargo' : 'the layout'} left it`)

    // As cargo left it, the cache is the tool's.
    const fresh = await callCommand(app, 'scan_cleanup_candidates', {})
    assert.equal(fresh.status, 200, JSON.stringify(fresh.body))
    const freshRule = fresh.body.rules.find((rule) => rule.ruleId === 'dev.cargo-cache')
    assert.equal(freshRule.selectable, true, JSON.stringify(freshRule))
    assert.equal(freshRule.withheld, undefined)

    // The developer fixes the dependency where cargo builds it from, commits, and edits on.
    commitFix(checkout)
    writeFiles(checkout, { 'README.md': 'patched' })
    const page = await suite.openPage(app)
    await page.locator('[data-action="scan"]').click()
    await page.locator('[data-cleanup="summary"]').waitFor({ timeout: 120_000 })
    await until(async () => !(await page.locator('[data-action="scan"]').isDisabled()), 'the scan to end', 120_000)
    const row = page.locator('.qf-cleanup-rule[data-rule-id="dev.cargo-cache"]')
    const repository = `C:\\Users\\alice\\.cargo\\git\\checkouts\\${dep}\\${revision}`
    const work = `${enUS.cleanupRules.repositoryWork.changes} and ${enUS.cleanupRules.repositoryWork.unpushedCommits}`
    const reason = enUS.cleanupRules.withheld.repositoryWork.replace('{path}', repository).replace('{work}', work)
    assert.equal((await row.locator('[data-withheld]').textContent()).trim(), reason)
    assert.equal(await row.locator('input[type="checkbox"], [role="checkbox"]').first().isDisabled(), true)
    saveArtifact('cleanup-rule-withheld-by-repository.png', await page.screenshot({ fullPage: true }))

    const run = await callCommand(app, 'execute_cleanup', {
      request: { ruleIds: ['dev.cargo-cache'], dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'run-cargo',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    const [action] = run.body.actions
    assert.equal(action.reasonCode, 'preflightFailed')
    assert.deepEqual(action.withheld, { reason: 'repositoryWork', repository, work: ['changes', 'unpushedCommits'] })
    assert.equal(git(checkout, 'log', '-1', '--format=%s'), 'fix the rounding\n')
    assert.equal(git(checkout, 'status', '--porcelain'), '?? .cargo-ok\n?? README.md\n')
    assert.ok(fs.existsSync(path.join(checkout, 'src', 'lib.rs')))
  })
})

describe('an AI model store holding repositories', () => {
  const suite = appSuite()
  const { call } = suite

  test('offers clones as they were fetched and keeps the models that are the user\'s work, at the scan and at the execution', { timeout: 180_000 }, async () => {
    const hub = path.join(suite.profile, '.cache', 'huggingface', 'hub')
    const winHub = 'C:\\Users\\alice\\.cache\\huggingface\\hub'
    const remote = makeRemote(suite.sandbox.root)
    const clone = (name) => execFileSync('git', ['clone', '-q', `file://${remote}`, path.join(hub, name)], { stdio: 'ignore' })
    // A model cloned with git as it was fetched; one tuned and committed in; one in the cache's own layout.
    clone('models--acme--fetched')
    clone('models--acme--tuned')
    commitFix(path.join(hub, 'models--acme--tuned'))
    writeFiles(hub, { 'models--acme--plain/blobs/0a1b': 'w'.repeat(4096), 'models--acme--plain/refs/main': '0a1b' })

    const scan = await call('scan_cleanup_candidates', {})
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const rule = scan.body.rules.find((candidate) => candidate.ruleId === 'special.ai-model-hugging-face')
    assert.deepEqual(rule.sources.map((source) => source.path).sort(), [`${winHub}\\models--acme--fetched`, `${winHub}\\models--acme--plain`])
    assert.deepEqual(rule.withheld, { reason: 'repositoryWork', repository: `${winHub}\\models--acme--tuned`, work: ['unpushedCommits'] })
    assert.match(suite.app.stdout, /ai_model_candidate_withheld provider_id=special\.ai-model-hugging-face path=models--acme--tuned#\S+ reason=/)

    // After the scan the store becomes a repository that tracks one of the models offered.
    git(hub, 'init', '-q')
    git(hub, 'add', 'models--acme--plain')
    git(hub, 'commit', '-q', '-m', 'models')
    const run = await call('execute_cleanup', {
      request: { ruleIds: ['special.ai-model-hugging-face'], dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'run-models',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    const [action] = run.body.actions
    assert.equal(action.status, 'partial', JSON.stringify(action))
    assert.equal(action.reasonCode, 'itemsSkipped')
    assert.deepEqual(action.withheld, { reason: 'trackedByRepository', repository: `${winHub}\\models--acme--plain`, work: [] })
    assert.deepEqual(action.removedItems, [`${winHub}\\models--acme--fetched`])
    assert.equal(fs.existsSync(path.join(hub, 'models--acme--fetched')), false)
    assert.ok(fs.existsSync(path.join(hub, 'models--acme--plain', 'blobs', '0a1b')))
    assert.equal(git(path.join(hub, 'models--acme--tuned'), 'log', '-1', '--format=%s'), 'fix the rounding\n')
  })
})
