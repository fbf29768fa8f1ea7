// A program belongs to the registration that names it, through the loopback host of the real
// executable: each row registers two applications whose folders and programs overlap, runs their
// programs (copies of the lingering stand-in that ignore a close request), reads the uninstall
// catalogue and closes by force. The application that names a program shows it running and closes
// it; the other one neither shows it nor ends it, and still closes its own program.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { buildDir, callCommand, createSandbox, editDocument, startApp, until } from './harness.mjs'
import { installStandIn, UNINSTALL } from './uninstall-sandbox.mjs'

const linger = path.join(buildDir, 'tests', 'qf_cmd_linger')
const CONTOSO = 'C:\\Program Files\\Contoso'
const HOST = 'C:\\Program Files\\Host'
const PHOTO = 'C:\\Program Files\\Acme Photo'

const hostPath = (sandbox, windowsPath) => path.join(sandbox.root, 'drives', 'C', ...windowsPath.replace(/^C:\\/, '').split('\\'))

/** A copy of the lingering stand-in running at `windowsPath` on C:, ignoring a close request. */
async function startProgramAt(sandbox, windowsPath) {
  const program = hostPath(sandbox, windowsPath)
  fs.mkdirSync(path.dirname(program), { recursive: true })
  fs.copyFileSync(linger, program)
  fs.chmodSync(program, 0o755)
  const marker = `${program}.pid`
  const child = spawn(program, ['close', 'ignore', '60', marker], { stdio: 'ignore' })
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })))
  await until(() => fs.existsSync(marker), `${windowsPath} to start`)
  return { child, exited, running: () => child.exitCode === null && child.signalCode === null }
}

// Each row: the registrations (subkey → values), the folders that exist, the programs that run,
// what the catalogue shows running per application, and per application closed (in order) the
// programs that end.
const rows = [
  {
    name: 'a suite folder above an application known by its icon alone',
    registrations: {
      Suite: { DisplayName: 'Contoso Suite', InstallLocation: CONTOSO },
      Chat: { DisplayName: 'Contoso Chat', DisplayIcon: `${CONTOSO}\\Chat\\chat.exe` },
    },
    folders: [CONTOSO],
    programs: [`${CONTOSO}\\Chat\\chat.exe`, `${CONTOSO}\\Contoso Suite.exe`],
    running: { 'Contoso Suite': ['Contoso Suite'], 'Contoso Chat': ['chat.exe'] },
    closes: [
      ['Contoso Suite', [`${CONTOSO}\\Contoso Suite.exe`]],
      ['Contoso Chat', [`${CONTOSO}\\Chat\\chat.exe`]],
    ],
  },
  {
    name: 'a language pack installed into the folder of a host known by its icon',
    registrations: {
      Host: { DisplayName: 'Host', DisplayIcon: `${HOST}\\host.exe` },
      HostLanguagePack: { DisplayName: 'Host Language Pack', InstallLocation: HOST },
    },
    folders: [HOST],
    programs: [`${HOST}\\host.exe`],
    running: { Host: ['host.exe'], 'Host Language Pack': [] },
    closes: [['Host', [`${HOST}\\host.exe`]]],
  },
  {
    name: 'a suite whose key is named after a program another registration names',
    registrations: {
      Teams: { DisplayName: 'Contoso Suite', InstallLocation: CONTOSO },
      TeamsClassic: { DisplayName: 'Teams Classic', DisplayIcon: `${CONTOSO}\\Teams\\Teams.exe` },
    },
    folders: [CONTOSO],
    programs: [`${CONTOSO}\\Teams\\Teams.exe`, `${CONTOSO}\\Contoso Suite.exe`],
    running: { 'Contoso Suite': ['Contoso Suite'], 'Teams Classic': ['Teams.exe'] },
    closes: [
      ['Contoso Suite', [`${CONTOSO}\\Contoso Suite.exe`]],
      ['Teams Classic', [`${CONTOSO}\\Teams\\Teams.exe`]],
    ],
  },
  {
    name: 'a plug-in whose icon is its host\'s program',
    registrations: {
      AcmePhoto: { DisplayName: 'Acme Photo', DisplayIcon: `${PHOTO}\\photo.exe` },
      AcmePhotoRaw: { DisplayName: 'Acme Photo RAW Plugin', InstallLocation: `${PHOTO}\\Plugins\\RAW`, DisplayIcon: `${PHOTO}\\photo.exe` },
    },
    folders: [`${PHOTO}\\Plugins\\RAW`],
    programs: [`${PHOTO}\\photo.exe`],
    running: { 'Acme Photo': ['photo.exe'], 'Acme Photo RAW Plugin': [] },
    closes: [['Acme Photo', [`${PHOTO}\\photo.exe`]]],
  },
]

describe('a program belongs to the registration that names it', () => {
  for (const row of rows) {
    test(row.name, { timeout: 90_000 }, async () => {
      const sandbox = createSandbox()
      // Each with an uninstaller of its own, so that only running holds its uninstall back.
      for (const key of Object.keys(row.registrations)) installStandIn(sandbox, `C:\\Uninstallers\\${key}.exe`)
      editDocument(sandbox, (document) => {
        const subkeys = Object.entries(row.registrations).map(([key, values]) => [
          `${UNINSTALL}\\${key}`,
          { values: { ...values, UninstallString: `"C:\\Uninstallers\\${key}.exe" /S` } },
        ])
        document.registry = { HKCU: { subkeys: Object.fromEntries(subkeys) } }
      })
      for (const folder of row.folders) fs.mkdirSync(hostPath(sandbox, folder), { recursive: true })
      const started = {}
      for (const program of row.programs) started[program] = await startProgramAt(sandbox, program)
      const app = await startApp(sandbox)
      try {
        const scan = await callCommand(app, 'scan_application_uninstall_catalog', {})
        assert.equal(scan.status, 200, JSON.stringify(scan.body))
        const byName = Object.fromEntries(scan.body.candidates.map((candidate) => [candidate.name, candidate]))
        assert.deepEqual(Object.fromEntries(Object.entries(byName).map(([name, candidate]) => [name, candidate.runningProcesses])), row.running)
        // A running application's uninstall waits for it to close; the other is ready.
        for (const [name, processes] of Object.entries(row.running))
          assert.equal(byName[name].capability, processes.length > 0 ? 'applicationRunning' : 'ready', name)

        // Nothing of the other application's runs: it cannot be closed from the catalogue.
        for (const [name, processes] of Object.entries(row.running)) {
          if (processes.length > 0) continue
          const refused = await callCommand(app, 'close_application_uninstall_applications', {
            request: { applicationIds: [byName[name].applicationId], mode: 'force' },
            catalogRevision: scan.body.catalogRevision,
          })
          assert.equal(refused.status, 500, JSON.stringify(refused.body))
          assert.equal(refused.body.code, 'invalidInput')
        }

        // Each application closed ends its own programs and nothing else.
        const ended = new Set()
        for (const [name, programs] of row.closes) {
          const closed = await callCommand(app, 'close_application_uninstall_applications', {
            request: { applicationIds: [byName[name].applicationId], mode: 'force' },
            catalogRevision: scan.body.catalogRevision,
          })
          assert.equal(closed.status, 200, JSON.stringify(closed.body))
          assert.deepEqual(
            closed.body.closeResult.targets.map((target) => [target.status, target.matchedProcessCount, target.remainingProcesses]),
            [['completed', programs.length, []]],
            name,
          )
          for (const program of programs) {
            assert.deepEqual(await started[program].exited, { code: null, signal: 'SIGKILL' }, program)
            ended.add(program)
          }
          for (const program of row.programs)
            if (!ended.has(program)) assert.ok(started[program].running(), `${program} still runs after closing ${name}`)
        }
      } finally {
        for (const program of Object.values(started)) program.child.kill('SIGKILL')
        await app.stop()
        sandbox.remove()
      }
    })
  }
})
