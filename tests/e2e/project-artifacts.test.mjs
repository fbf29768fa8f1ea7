// Project artifacts through the loopback host of the real executable on a sandbox machine: a
// standard clean-up scan lists the artifact directories of the projects under the user profile as
// project candidates, an execution of those rules deletes exactly those directories, and the run
// is in the history; a directory replaced after the scan is refused. An output folder holding files
// its project's repository tracks (a Composer vendor folder a plugin ships, a CMake build folder of
// scripts) is neither offered nor cleaned, edits in it kept, while untracked output goes; so is one
// holding a repository with work of its own (a dependency cloned and patched) or behind a
// repository that cannot be read (a worktree whose main repository moved), while a clone as
// fetched goes with its build folder; and a standard scan's limit counts only projects that have
// output, so two rounds clean 110 projects.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { appSuite, writeFiles } from './harness.mjs'

describe('project artifacts in clean-up', () => {
  const suite = appSuite()
  const { call } = suite
  /** Writes the files under the profile and returns their total length and count. */
  const write = (files) => writeFiles(suite.profile, files)

  test('a scan lists the artifact directories and an execution deletes only them', { timeout: 90_000 }, async () => {
    const { profile } = suite
    write({ 'code/web/package.json': '{}', 'code/web/src/index.js': 'export {}', 'code/tool/pyproject.toml': '[project]' })
    const node = write({
      'code/web/node_modules/left-pad/index.js': 'module.exports = 1',
      'code/web/node_modules/left-pad/package.json': '{"name":"left-pad"}',
      'code/web/node_modules/.bin/tool': '#!',
    })
    const python = write({ 'code/tool/__pycache__/main.cpython-312.pyc': 'x'.repeat(300) })
    write({ 'code/tool/main.py': 'print(1)', 'code/tool/docs/__pycache__.txt': 'not a cache' })

    const scan = await call('scan_cleanup_candidates', {})
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const projects = scan.body.rules.filter((rule) => rule.group === 'project')
    assert.ok(projects.length > 0)
    // The project candidates follow the catalogue rules.
    const firstProject = scan.body.rules.findIndex((rule) => rule.group === 'project')
    assert.ok(scan.body.rules.slice(firstProject).every((rule) => rule.group === 'project'))
    const found = projects.filter((rule) => rule.sourceCount > 0)
    const summary = (rule) => [rule.ruleId, rule.status, rule.selectable, rule.bytes, rule.fileCount, rule.sources.map((s) => s.path)]
    assert.deepEqual(found.map(summary), [
      ['project.node-build-artifacts', 'found', true, node.bytes, node.files, ['C:\\Users\\alice\\code\\web\\node_modules']],
      ['project.python-build-artifacts', 'found', true, python.bytes, python.files, ['C:\\Users\\alice\\code\\tool\\__pycache__']],
    ])
    assert.ok(projects.filter((rule) => rule.sourceCount === 0).every((rule) => rule.status === 'clean' && !rule.selectable))

    const ruleIds = found.map((rule) => rule.ruleId)
    const run = await call('execute_cleanup', {
      request: { ruleIds, dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'run-projects',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    assert.deepEqual(
      run.body.actions.map((a) => [a.ruleId, a.actionKind, a.status, a.reasonCode, a.bytesExpected, a.releasedBytes, a.affectedItemCount, a.failedItemCount]),
      [
        ['project.node-build-artifacts', 'delete', 'completed', null, node.bytes, node.bytes, node.files, 0],
        ['project.python-build-artifacts', 'delete', 'completed', null, python.bytes, python.bytes, python.files, 0],
      ],
    )
    assert.equal(fs.existsSync(path.join(profile, 'code', 'web', 'node_modules')), false)
    assert.equal(fs.existsSync(path.join(profile, 'code', 'tool', '__pycache__')), false)
    // Everything else of both projects is untouched.
    const kept = {
      'code/web/package.json': '{}',
      'code/web/src/index.js': 'export {}',
      'code/tool/pyproject.toml': '[project]',
      'code/tool/main.py': 'print(1)',
      'code/tool/docs/__pycache__.txt': 'not a cache',
    }
    for (const [relative, content] of Object.entries(kept))
      assert.equal(fs.readFileSync(path.join(profile, ...relative.split('/')), 'utf8'), content, relative)
    assert.deepEqual(fs.readdirSync(path.join(profile, 'code', 'web')).sort(), ['package.json', 'src'])
    assert.deepEqual(fs.readdirSync(path.join(profile, 'code', 'tool')).sort(), ['docs', 'main.py', 'pyproject.toml'])

    const history = await call('list_history', {})
    assert.equal(history.status, 200)
    assert.deepEqual(history.body.map((r) => [r.operationId, r.category, r.dryRun, r.outcome]), [['run-projects', 'deepCleanup', false, 'completed']])
    assert.deepEqual(history.body[0], run.body.record)
  })

  test('sources replaced after the scan are refused and the rest of the run goes on', { timeout: 90_000 }, async () => {
    const { profile } = suite
    write({ 'code/site/package.json': '{}', 'code/site/node_modules/pad/index.js': 'module.exports = 2', 'code/site/node_modules/pad/package.json': '{}' })
    write({ 'code/lib/pyproject.toml': '[project]' })
    const python = write({ 'code/lib/__pycache__/m.pyc': 'y'.repeat(200) })
    const chrome = 'AppData/Local/Google/Chrome/User Data/Default'
    write({ [`${chrome}/Cache/Cache_Data/f_000001`]: 'c'.repeat(500) })
    const code = write({ [`${chrome}/Code Cache/js/index`]: 'j'.repeat(70) })

    const scan = await call('scan_cleanup_candidates', {})
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const listed = (id) => scan.body.rules.find((rule) => rule.ruleId === id).sources.map((source) => source.path)
    assert.deepEqual(listed('project.node-build-artifacts'), ['C:\\Users\\alice\\code\\site\\node_modules'])
    assert.ok(listed('browser.chrome-cache').includes(`C:\\Users\\alice\\${chrome.replaceAll('/', '\\')}\\Cache\\Cache_Data`))

    // After the scan the folders are replaced: removed and made again with the user's own files.
    const replace = (relative, name, content) => {
      const folder = path.join(profile, ...relative.split('/'))
      fs.rmSync(folder, { recursive: true })
      fs.mkdirSync(folder)
      fs.writeFileSync(path.join(folder, name), content)
    }
    replace('code/site/node_modules', 'My Thesis.docx', 'three years of work')
    replace(`${chrome}/Cache/Cache_Data`, 'Holiday.jpg', 'a photo')

    const run = await call('execute_cleanup', {
      request: { ruleIds: ['browser.chrome-cache', 'project.node-build-artifacts', 'project.python-build-artifacts'], dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'run-replaced',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    assert.deepEqual(
      run.body.actions.map((a) => [a.ruleId, a.status, a.reasonCode, a.releasedBytes, a.failedItemCount]),
      [
        ['browser.chrome-cache', 'partial', 'itemsSkipped', code.bytes, 1],
        ['project.node-build-artifacts', 'failed', 'itemsSkipped', 0, 1],
        ['project.python-build-artifacts', 'completed', null, python.bytes, 0],
      ],
    )
    assert.equal(fs.readFileSync(path.join(profile, 'code', 'site', 'node_modules', 'My Thesis.docx'), 'utf8'), 'three years of work')
    assert.equal(fs.readFileSync(path.join(profile, ...chrome.split('/'), 'Cache', 'Cache_Data', 'Holiday.jpg'), 'utf8'), 'a photo')
    assert.equal(fs.existsSync(path.join(profile, 'code', 'lib', '__pycache__')), false)
    assert.equal(fs.existsSync(path.join(profile, ...chrome.split('/'), 'Code Cache', 'js', 'index')), false)
    assert.equal(fs.readFileSync(path.join(profile, 'code', 'site', 'package.json'), 'utf8'), '{}')
  })
})

describe('project output in working repositories', () => {
  const suite = appSuite()
  const { call } = suite
  const git = (project, ...args) =>
    execFileSync('git', ['-C', path.join(suite.profile, 'code', project), '-c', 'user.name=t', '-c', 'user.email=t@example.com', ...args], {
      encoding: 'utf8',
    })
  const write = (files) => writeFiles(path.join(suite.profile, 'code'), files)

  test('an output folder holding tracked files is neither offered nor cleaned; untracked output is', { timeout: 120_000 }, async () => {
    const { profile } = suite
    // A plugin that ships its Composer vendor folder, and a CMake project whose build folder holds
    // scripts; both committed, then edited and not committed.
    write({
      'plugin/composer.json': '{}',
      'plugin/plugin.php': '<?php',
      'plugin/vendor/autoload.php': '<?php // generated',
      'plugin/vendor/composer/installed.json': '[]',
      'fw/CMakeLists.txt': 'project(fw)',
      'fw/build/ci.sh': '#!/bin/sh',
      'fw/build/toolchain-arm.cmake': 'set(X 1)',
      'fw/.gitignore': 'cmake-build-debug/\nbuild/CMakeCache.txt\n',
    })
    for (const project of ['plugin', 'fw']) {
      git(project, 'init', '-q')
      git(project, 'add', '-A')
      git(project, 'commit', '-q', '-m', 'first')
    }
    write({ 'plugin/vendor/autoload.php': '<?php // patched by hand', 'fw/build/ci.sh': '#!/bin/sh\nmake test' })
    // Untracked output: CMake's cache in the tracked build folder, and a separate build tree.
    write({ 'fw/build/CMakeCache.txt': 'CMAKE_BUILD_TYPE=Debug', 'fw/cmake-build-debug/fw.o': 'o'.repeat(400) })

    const scan = await call('scan_cleanup_candidates', {})
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const sources = (id) => scan.body.rules.find((rule) => rule.ruleId === id).sources.map((source) => source.path)
    assert.deepEqual(sources('project.composer-build-artifacts'), [])
    assert.deepEqual(sources('project.cmake-build-artifacts'), ['C:\\Users\\alice\\code\\fw\\cmake-build-debug'])

    const run = await call('execute_cleanup', {
      request: { ruleIds: ['project.composer-build-artifacts', 'project.cmake-build-artifacts'], dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'run-repositories',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    assert.deepEqual(
      run.body.actions.map((a) => [a.ruleId, a.status, a.releasedBytes, a.failedItemCount]),
      [
        ['project.composer-build-artifacts', 'completed', 0, 0],
        ['project.cmake-build-artifacts', 'completed', 400, 0],
      ],
    )
    assert.equal(fs.existsSync(path.join(profile, 'code', 'fw', 'cmake-build-debug')), false)
    // Nothing tracked is gone, and the edits are there.
    assert.equal(git('plugin', 'status', '--porcelain'), ' M vendor/autoload.php\n')
    assert.equal(git('fw', 'status', '--porcelain'), ' M build/ci.sh\n')
    assert.equal(fs.readFileSync(path.join(profile, 'code', 'plugin', 'vendor', 'autoload.php'), 'utf8'), '<?php // patched by hand')
    assert.equal(fs.readFileSync(path.join(profile, 'code', 'fw', 'build', 'CMakeCache.txt'), 'utf8'), 'CMAKE_BUILD_TYPE=Debug')
  })
})

describe('project output holding a repository of the user', () => {
  const suite = appSuite()
  const { call } = suite
  const git = (folder, ...args) =>
    execFileSync('git', ['-C', folder, '-c', 'user.name=t', '-c', 'user.email=t@example.com', '-c', 'init.defaultBranch=main', ...args], {
      encoding: 'utf8',
    })

  test('a clone with work of its own and an orphaned worktree keep their output folders; a clone as fetched goes', { timeout: 120_000 }, async () => {
    const code = path.join(suite.profile, 'code')
    const write = (files) => writeFiles(code, files)
    // The library the projects depend on, in a repository of its own.
    const remote = path.join(suite.sandbox.root, 'remote', 'util.git')
    const seed = path.join(suite.sandbox.root, 'remote', 'seed')
    writeFiles(seed, { 'src/Util.php': '<?php // 1.0', 'README.md': 'util' })
    git(seed, 'init', '-q')
    git(seed, 'add', '-A')
    git(seed, 'commit', '-q', '-m', 'release')
    git(seed, 'tag', 'v1.0')
    execFileSync('git', ['clone', '-q', '--bare', seed, remote])
    const clone = (folder) => execFileSync('git', ['clone', '-q', `file://${remote}`, folder])

    // A Composer project whose dependency was installed from source and patched: one commit not
    // pushed, one edit not committed.
    write({ 'shop/composer.json': '{}', 'shop/.gitignore': '/vendor/\n', 'shop/vendor/autoload.php': '<?php // generated' })
    git(path.join(code, 'shop'), 'init', '-q')
    const util = path.join(code, 'shop', 'vendor', 'acme', 'util')
    clone(util)
    write({ 'shop/vendor/acme/util/src/Util.php': '<?php // fixed' })
    git(util, 'commit', '-q', '-am', 'fix the rounding')
    write({ 'shop/vendor/acme/util/README.md': 'util, patched' })
    // A CMake project whose configure step fetched the library into its build folder, at a tag.
    write({ 'engine/CMakeLists.txt': 'project(engine)' })
    const build = write({ 'engine/build/CMakeCache.txt': 'CMAKE_BUILD_TYPE=Debug', 'engine/build/engine.o': 'o'.repeat(300) })
    const fetched = path.join(code, 'engine', 'build', '_deps', 'util-src')
    clone(fetched)
    git(fetched, 'checkout', '-q', 'v1.0')
    // A worktree of a CMake project committing its toolchain file, edited there; its main
    // repository was moved away.
    write({ 'fw/CMakeLists.txt': 'project(fw)', 'fw/build/toolchain-arm.cmake': 'set(ARCH arm)' })
    git(path.join(code, 'fw'), 'init', '-q')
    git(path.join(code, 'fw'), 'add', '-A')
    git(path.join(code, 'fw'), 'commit', '-q', '-m', 'first')
    git(path.join(code, 'fw'), 'worktree', 'add', '-q', path.join(code, 'fw-arm'))
    write({ 'fw-arm/build/toolchain-arm.cmake': 'set(ARCH arm64)', 'fw-arm/build/CMakeCache.txt': 'x' })
    fs.renameSync(path.join(code, 'fw'), path.join(suite.sandbox.root, 'moved-fw'))

    const scan = await call('scan_cleanup_candidates', {})
    assert.equal(scan.status, 200, JSON.stringify(scan.body))
    const sources = (id) => scan.body.rules.find((rule) => rule.ruleId === id).sources.map((source) => source.path)
    assert.deepEqual(sources('project.composer-build-artifacts'), [])
    assert.deepEqual(sources('project.cmake-build-artifacts'), ['C:\\Users\\alice\\code\\engine\\build'])
    // The scan says why each folder is left.
    assert.match(suite.app.stdout, /project_artifact_withheld reason=repositoryWork path=vendor#\S+ repository=util#\S+ work=changes,unpushedCommits/)
    assert.match(suite.app.stdout, /project_artifact_withheld reason=repositoryUnreadable path=build#/)

    const run = await call('execute_cleanup', {
      request: { ruleIds: ['project.composer-build-artifacts', 'project.cmake-build-artifacts'], dryRun: false },
      scanScope: { mode: 'standard' },
      deepCleanupOperationId: 'run-own-work',
    })
    assert.equal(run.status, 200, JSON.stringify(run.body))
    const fetchedBytes = scan.body.rules.find((rule) => rule.ruleId === 'project.cmake-build-artifacts').bytes
    assert.ok(fetchedBytes > build.bytes)
    assert.deepEqual(
      run.body.actions.map((a) => [a.ruleId, a.status, a.releasedBytes, a.failedItemCount]),
      [
        ['project.composer-build-artifacts', 'completed', 0, 0],
        ['project.cmake-build-artifacts', 'completed', fetchedBytes, 0],
      ],
    )
    assert.equal(fs.existsSync(path.join(code, 'engine', 'build')), false)
    // The patched clone keeps its commit and its edit; the worktree its tracked file and edit.
    assert.equal(git(util, 'log', '-1', '--format=%s'), 'fix the rounding\n')
    assert.equal(git(util, 'status', '--porcelain'), ' M README.md\n')
    assert.equal(fs.readFileSync(path.join(code, 'shop', 'vendor', 'autoload.php'), 'utf8'), '<?php // generated')
    assert.equal(fs.readFileSync(path.join(code, 'fw-arm', 'build', 'toolchain-arm.cmake'), 'utf8'), 'set(ARCH arm64)')
    assert.equal(fs.readFileSync(path.join(code, 'fw-arm', 'build', 'CMakeCache.txt'), 'utf8'), 'x')
  })
})

describe('more projects than one scan offers', () => {
  const suite = appSuite()
  const { call } = suite

  test('two rounds leave no node_modules in 110 projects', { timeout: 240_000 }, async () => {
    const projects = Array.from({ length: 110 }, (_, i) => path.join(suite.profile, 'code', `p${String(i).padStart(3, '0')}`))
    for (const project of projects) writeFiles(project, { 'package.json': '{}', 'node_modules/m/index.js': 'x' })
    const offered = []
    for (const round of [1, 2]) {
      const scan = await call('scan_cleanup_candidates', {})
      assert.equal(scan.status, 200, JSON.stringify(scan.body))
      const node = scan.body.rules.find((rule) => rule.ruleId === 'project.node-build-artifacts')
      offered.push([node.sources.length, node.projectsNotOffered ?? 0])
      const run = await call('execute_cleanup', {
        request: { ruleIds: ['project.node-build-artifacts'], dryRun: false },
        scanScope: { mode: 'standard' },
        deepCleanupOperationId: `run-round-${round}`,
      })
      assert.equal(run.status, 200, JSON.stringify(run.body))
      assert.equal(run.body.actions[0].status, 'completed', JSON.stringify(run.body.actions))
    }
    assert.deepEqual(offered, [[96, 14], [14, 0]])
    assert.deepEqual(projects.filter((project) => fs.existsSync(path.join(project, 'node_modules'))), [])
  })
})
