// Closing the applications that block clean-up rules, through the loopback host of the real
// executable: stand-ins run under the executable names two rules require to be stopped; the one
// that honours a close request ends, the one that ignores it is listed as remaining, and the
// result is one object as the clean-up screen receives it.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { buildDir, callCommand, createSandbox, startApp, until } from './harness.mjs'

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
