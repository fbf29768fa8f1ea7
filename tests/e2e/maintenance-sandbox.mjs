// The sandbox machine the maintenance tests share: the Windows tools as copies of the multi-call
// stand-in (never links) and the answers the machine document gives them (the real executable goes
// on the C: drive, where "runas" starts it as the elevated helper, through the harness's installProgram).
import fs from 'node:fs'
import path from 'node:path'
import { buildDir, createSandbox, standInCalls } from './harness.mjs'

const standIn = path.join(buildDir, 'tests', 'qf_cmd_standin')

export const SERVICES = ['WSearch', 'bits', 'cryptsvc', 'wuauserv', 'Spooler', 'Audiosrv', 'W32Time']
export const TOOLS = [
  'System32/sc.exe',
  'System32/ipconfig.exe',
  'System32/w32tm.exe',
  'System32/lodctr.exe',
  'System32/dism.exe',
  'System32/sfc.exe',
  'System32/chkdsk.exe',
  'System32/wsreset.exe',
  'System32/wbem/winmgmt.exe',
  'System32/WindowsPowerShell/v1.0/powershell.exe',
]
/** The arguments of a privileged step: its script travels Base64-encoded. */
export const ENCODED = ['-NoProfile', '-NonInteractive', '-ExecutionPolicy', 'Bypass', '-EncodedCommand', null]
export const FLUSH_DNS = [{ arguments: ['/flushdns'], stdout: 'Successfully flushed the DNS Resolver Cache.\r\n', exitCode: 0 }]

/** `sc.exe query` answers: each service running; with `unknownFails`, any other service is 1060. */
export function scAnswers(services, { unknownFails = true } = {}) {
  const answers = services.map((service) => ({
    arguments: ['query', service],
    stdout: `SERVICE_NAME: ${service}\r\n        STATE              : 4  RUNNING\r\n`,
    exitCode: 0,
  }))
  if (unknownFails) answers.push({ stdout: '[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n', exitCode: 1060 })
  return answers
}

/**
 * A sandbox with the tools (less `withoutTools`) and the stand-in answers `commands`; with `elevation`
 * the document's elevation section. `calls()` reads what the stand-ins were asked, `shellRequests()`
 * the launches the emulated shell recorded.
 */
export function maintenanceSandbox({ withoutTools = [], commands = {}, elevation } = {}) {
  const sandbox = createSandbox()
  const driveC = path.join(sandbox.root, 'drives', 'C')
  for (const tool of TOOLS) {
    if (withoutTools.includes(tool)) continue
    const target = path.join(driveC, 'Windows', tool)
    fs.mkdirSync(path.dirname(target), { recursive: true })
    fs.copyFileSync(standIn, target)
    fs.chmodSync(target, 0o755)
  }
  const documentPath = sandbox.env.QUILLFERN_EMULATED_MACHINE
  const document = JSON.parse(fs.readFileSync(documentPath, 'utf8'))
  if (elevation) document.elevation = elevation
  document.packages = { commands }
  fs.writeFileSync(documentPath, JSON.stringify(document, null, 2))
  const shellRequests = () => JSON.parse(fs.readFileSync(documentPath, 'utf8')).shell?.requests ?? []
  const calls = () => standInCalls(sandbox)
  return { sandbox, driveC, calls, shellRequests }
}
