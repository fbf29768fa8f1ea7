// Closing the applications that block clean-up rules, through the loopback host of the real
// executable: stand-ins run under the executable names two rules require to be stopped; the one
// that honours a close request ends, the one that ignores it is listed as remaining, and the
// result is one object as the clean-up screen receives it.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { buildDir, callCommand, createSandbox, editDocument, startApp, until } from './harness.mjs'
import { installStandIn, UNINSTALL } from './uninstall-sandbox.mjs'

const linger = path.join(buildDir, 'tests', 'qf_cmd_linger')

/** Starts a copy of the lingering stand-in named `name` that exits on a close request or ignores it. */
async function startStandIn(sandbox, name, reaction) {
  const folder = path.join(sandbox.root, 'drives', 'C', 'Tools')
  fs.mkdirSync(folder, { recursive: true })
  const program = path.join(folder, name)
  fs.copyFileSync(linger, program)
  fs.chmodSync(program, 0o755)
  const marker = `${program}.pid`
  const child = spawn(program, ['close', reaction, '60', marker], { stdio: 'ignore' })
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })))
  await until(() => fs.existsSync(marker), `${name} to start`)
  return { child, exited }
}

describe('closing the applications that block clean-up rules', () => {
  test('ends a stand-in that honours the close and lists one that ignores it', { timeout: 60_000 }, async () => {
    const sandbox = createSandbox()
    const documentPath = path.join(sandbox.root, 'machine.json')
    const document = JSON.parse(fs.readFileSync(documentPath, 'utf8'))
    document.processes = { windowedExecutables: ['devenv.exe', 'ChatGPT.exe'] }
    fs.writeFileSync(documentPath, JSON.stringify(document, null, 2))
    const honours = await startStandIn(sandbox, 'devenv.exe', 'exit')
    const ignores = await startStandIn(sandbox, 'ChatGPT.exe', 'ignore')
    const app = await startApp(sandbox)
    try {
      const answer = await callCommand(app, 'close_cleanup_applications', {
        request: { ruleIds: ['dev.visual-studio-cache', 'app.chatgpt-cache'], mode: 'graceful' },
      })
      assert.equal(answer.status, 200, JSON.stringify(answer.body))
      const result = answer.body
      assert.equal(Array.isArray(result), false)
      assert.deepEqual(Object.keys(result), [
        'mode',
        'matchedProcessCount',
        'requestedProcessCount',
        'remainingProcessCount',
        'failedTargetCount',
        'targets',
        'elapsedMs',
      ])
      assert.equal(result.mode, 'graceful')
      assert.deepEqual(
        result.targets.map(({ targetId, status, matchedProcessCount, requestedProcessCount, remainingProcesses }) => ({
          targetId,
          status,
          matchedProcessCount,
          requestedProcessCount,
          remainingProcesses,
        })),
        [
          { targetId: 'dev.visual-studio-cache', status: 'completed', matchedProcessCount: 1, requestedProcessCount: 1, remainingProcesses: [] },
          { targetId: 'app.chatgpt-cache', status: 'completed', matchedProcessCount: 1, requestedProcessCount: 1, remainingProcesses: ['ChatGPT.exe'] },
        ],
      )
      assert.equal(result.remainingProcessCount, 1)
      assert.equal(result.failedTargetCount, 0)
      assert.deepEqual(await honours.exited, { code: 0, signal: null })
      assert.equal(ignores.child.exitCode, null, 'the stand-in that ignores the close still runs')
    } finally {
      ignores.child.kill('SIGKILL')
      honours.child.kill('SIGKILL')
      await app.stop()
      sandbox.remove()
    }
  })
})

/** Starts a copy of the lingering stand-in at `windowsPath` on C:, ignoring a close request. */
async function startProgramAt(sandbox, windowsPath) {
  const program = path.join(sandbox.root, 'drives', 'C', ...windowsPath.replace(/^C:\\/, '').split('\\'))
  fs.mkdirSync(path.dirname(program), { recursive: true })
  fs.copyFileSync(linger, program)
  fs.chmodSync(program, 0o755)
  const marker = `${program}.pid`
  const child = spawn(program, ['close', 'ignore', '60', marker], { stdio: 'ignore' })
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })))
  await until(() => fs.existsSync(marker), `${windowsPath} to start`)
  return { child, exited }
}

describe('closing applications from the uninstall catalogue', () => {
  test('closes only an application\'s own programs', { timeout: 60_000 }, async () => {
    const sandbox = createSandbox()
    installStandIn(sandbox, 'C:\\Apps\\ChatSetup\\uninst.exe')
    const entries = {
      // Installed "into" Program Files: its name matches nothing there.
      Chat: { DisplayName: 'Chat', InstallLocation: 'C:\\Program Files', UninstallString: '"C:\\Apps\\ChatSetup\\uninst.exe" /S' },
      OtherChat: { DisplayName: 'Other Chat', InstallLocation: 'C:\\Program Files\\Other', DisplayIcon: 'C:\\Program Files\\Other\\Chat.exe' },
      // Its icon is the Windows shell's program; a plug-in's is its host's.
      ShellExtension: { DisplayName: 'Shell Extension', DisplayIcon: 'C:\\Windows\\explorer.exe' },
      Plugin: { DisplayName: 'Host Plugin', InstallLocation: 'C:\\Program Files\\Host\\Plugins\\Pack', DisplayIcon: 'C:\\Program Files\\Host\\host.exe,0' },
      Host: { DisplayName: 'Host', InstallLocation: 'C:\\Program Files\\Host', DisplayIcon: 'C:\\Program Files\\Host\\host.exe' },
      // Matched by its name in its own folder.
      Editor: { DisplayName: 'Editor', InstallLocation: 'C:\\Program Files\\Editor' },
    }
    editDocument(sandbox, (document) => {
      document.registry = { HKCU: { subkeys: Object.fromEntries(Object.entries(entries).map(([key, values]) => [`${UNINSTALL}\\${key}`, { values }])) } }
    })
    fs.mkdirSync(path.join(sandbox.root, 'drives', 'C', 'Program Files', 'Host', 'Plugins', 'Pack'), { recursive: true })
    const other = await startProgramAt(sandbox, 'C:\\Program Files\\Other\\Chat.exe')
    const shell = await startProgramAt(sandbox, 'C:\\Windows\\explorer.exe')
    const host = await startProgramAt(sandbox, 'C:\\Program Files\\Host\\host.exe')
    const editor = await startProgramAt(sandbox, 'C:\\Program Files\\Editor\\Editor.exe')
    const app = await startApp(sandbox)
    try {
      const scan = await callCommand(app, 'scan_application_uninstall_catalog', {})
      assert.equal(scan.status, 200, JSON.stringify(scan.body))
      const byName = Object.fromEntries(scan.body.candidates.map((candidate) => [candidate.name, candidate]))
      assert.deepEqual(
        Object.fromEntries(Object.entries(byName).map(([name, candidate]) => [name, candidate.runningProcesses])),
        { Chat: [], Editor: ['Editor'], Host: ['host.exe'], 'Host Plugin': [], 'Other Chat': ['Chat.exe'], 'Shell Extension': [] },
      )
      // Another program of its name does not hold its uninstall back.
      assert.equal(byName.Chat.capability, 'ready')

      // Nothing of Chat's runs, so nothing is closed for it.
      const refused = await callCommand(app, 'close_application_uninstall_applications', {
        request: { applicationIds: [byName.Chat.applicationId], mode: 'force' },
        catalogRevision: scan.body.catalogRevision,
      })
      assert.equal(refused.status, 500)
      assert.equal(refused.body.code, 'invalidInput')

      const closed = await callCommand(app, 'close_application_uninstall_applications', {
        request: { applicationIds: [byName.Editor.applicationId, byName.Host.applicationId], mode: 'force' },
        catalogRevision: scan.body.catalogRevision,
      })
      assert.equal(closed.status, 200, JSON.stringify(closed.body))
      assert.deepEqual(closed.body.closeResult.targets.map((target) => [target.status, target.matchedProcessCount, target.remainingProcesses]), [
        ['completed', 1, []],
        ['completed', 1, []],
      ])
      assert.deepEqual(await editor.exited, { code: null, signal: 'SIGKILL' })
      assert.deepEqual(await host.exited, { code: null, signal: 'SIGKILL' })
      assert.equal(other.child.exitCode, null, 'the other application\'s Chat.exe still runs')
      assert.equal(other.child.signalCode, null)
      assert.equal(shell.child.exitCode, null, 'the Windows shell still runs')
      assert.equal(shell.child.signalCode, null)
    } finally {
      for (const started of [other, shell, host, editor]) started.child.kill('SIGKILL')
      await app.stop()
      sandbox.remove()
    }
  })
})
