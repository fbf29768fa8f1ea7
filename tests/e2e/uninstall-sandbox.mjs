// The sandbox machine of the uninstall end-to-end tests: three registered applications — a
// machine-wide Windows Installer product (MachineTool), a per-user one (User Tool) and a per-user
// registered uninstaller (Registered Tool, a copy of the lingering stand-in) — and MachineTool's
// program started so that it ignores a close request (only a forced close ends it). For executing,
// the uninstallers can be made to play their part, and the shell to draw application icons.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { buildDir, callCommand, createSandbox, editDocument, until } from './harness.mjs'

export const linger = path.join(buildDir, 'tests', 'qf_cmd_linger')
export const standIn = path.join(buildDir, 'tests', 'qf_cmd_standin')
export const UNINSTALL = 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall'
export const MACHINE_PRODUCT = '{11111111-2222-3333-4444-555555555555}'
export const USER_PRODUCT = '{66666666-7777-8888-9999-AAAAAAAAAAAA}'
export const SID = 'S-1-5-21-1000'

/** The three applications; `windowed` marks MachineTool.exe as a program with a window, `publisher` names its publisher. */
export function seededMachine({ windowed = false, publisher } = {}) {
  const sandbox = createSandbox()
  const drive = path.join(sandbox.root, 'drives', 'C')
  fs.mkdirSync(path.join(drive, 'Apps', 'MachineTool'), { recursive: true })
  const uninstaller = path.join(drive, 'Apps', 'Registered', 'uninst.exe')
  fs.mkdirSync(path.dirname(uninstaller), { recursive: true })
  fs.copyFileSync(linger, uninstaller)
  fs.chmodSync(uninstaller, 0o755)
  editDocument(sandbox, (document) => {
    if (windowed) document.processes = { windowedExecutables: ['MachineTool.exe'] }
    document.installer = {
      currentUserSid: SID,
      products: [
        { productCode: MACHINE_PRODUCT, context: 'machine', state: 5 },
        { productCode: USER_PRODUCT, context: 'userUnmanaged', userSid: SID, state: 5 },
      ],
    }
    const machineTool = { DisplayName: 'MachineTool', WindowsInstaller: 1, EstimatedSize: 10, DisplayIcon: 'C:\\Apps\\MachineTool\\MachineTool.exe' }
    if (publisher) machineTool.Publisher = publisher
    document.registry = {
      HKLM: { subkeys: { [`${UNINSTALL}\\${MACHINE_PRODUCT}`]: { values: machineTool } } },
      HKCU: {
        subkeys: {
          [`${UNINSTALL}\\${USER_PRODUCT}`]: { values: { DisplayName: 'User Tool', WindowsInstaller: 1, EstimatedSize: 2 } },
          [`${UNINSTALL}\\Registered`]: {
            values: { DisplayName: 'Registered Tool', EstimatedSize: 3, UninstallString: '"C:\\Apps\\Registered\\uninst.exe" /S' },
          },
        },
      },
    }
  })
  return sandbox
}

/** MachineTool.exe running, ignoring a close request: only a forced close ends it. */
export async function startMachineTool(sandbox) {
  const program = path.join(sandbox.root, 'drives', 'C', 'Apps', 'MachineTool', 'MachineTool.exe')
  fs.copyFileSync(linger, program)
  fs.chmodSync(program, 0o755)
  const marker = path.join(sandbox.root, 'machine-tool.pid')
  const child = spawn(program, ['close', 'ignore', '60', marker], { stdio: 'ignore' })
  await until(() => fs.existsSync(marker), 'MachineTool.exe to start')
  return child
}

/** A copy of the multi-call stand-in at `windowsPath` on C:. */
export function installStandIn(sandbox, windowsPath) {
  const host = path.join(sandbox.root, 'drives', 'C', ...windowsPath.replace(/^C:\\/, '').split('\\'))
  fs.mkdirSync(path.dirname(host), { recursive: true })
  fs.copyFileSync(standIn, host)
  fs.chmodSync(host, 0o755)
}

/**
 * Uninstallers that do what they are asked, as copies of the multi-call stand-in: msiexec.exe (started
 * elevated, the prompt accepted) removes MachineTool's product and key; Registered Tool's uninstaller
 * removes its own key after `delayMs`. Windows PowerShell draws application icons, executables in green.
 */
export function installUninstallers(sandbox, { delayMs = 0 } = {}) {
  installStandIn(sandbox, 'C:\\Apps\\Registered\\uninst.exe')
  installStandIn(sandbox, 'C:\\Windows\\System32\\msiexec.exe')
  installStandIn(sandbox, 'C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe')
  editDocument(sandbox, (document) => {
    document.elevation = { prompt: 'accept' }
    document.icons = { folder: { fill: '#F2B705FF', size: 32 }, file: { fill: '#9AA5B1FF', size: 32 }, types: { '.exe': { fill: '#16A34AFF', size: 32 } } }
    document.packages = {
      commands: {
        'uninst.exe': [{ arguments: ['/S'], exitCode: 0, delayMs, effects: { deleteRegistryKeys: [`HKEY_CURRENT_USER\\${UNINSTALL}\\Registered`] } }],
        'msiexec.exe': [
          {
            arguments: ['/x', MACHINE_PRODUCT, '/qn', '/norestart'],
            exitCode: 0,
            effects: { removeInstallerProducts: [MACHINE_PRODUCT], deleteRegistryKeys: [`HKEY_LOCAL_MACHINE\\${UNINSTALL}\\${MACHINE_PRODUCT}`] },
          },
        ],
      },
    }
  })
}

/**
 * A sandbox machine with `count` per-user registered applications named `${label} 00`, `${label} 01`
 * and so on, each with its own uninstaller (a copy of the multi-call stand-in at
 * C:\\Apps\\App<index>\\remove<index>.exe) that removes the application's key after `delayMs`.
 */
export function removableApplications(count, label, { delayMs = 0 } = {}) {
  const sandbox = createSandbox()
  const subkeys = {}
  const commands = {}
  for (let index = 0; index < count; index += 1) {
    const name = `remove${index}.exe`
    installStandIn(sandbox, `C:\\Apps\\App${index}\\${name}`)
    subkeys[`${UNINSTALL}\\App${index}`] = {
      values: { DisplayName: `${label} ${String(index).padStart(2, '0')}`, EstimatedSize: 4, UninstallString: `"C:\\Apps\\App${index}\\${name}" /S` },
    }
    commands[name] = [{ arguments: ['/S'], exitCode: 0, delayMs, effects: { deleteRegistryKeys: [`HKEY_CURRENT_USER\\${UNINSTALL}\\App${index}`] } }]
  }
  editDocument(sandbox, (document) => {
    document.registry = { HKCU: { subkeys } }
    document.packages = { commands }
  })
  return sandbox
}

/** Scans the catalogue of `app` and prepares an uninstall of every application in it, whole; answers both answers' bodies. */
export async function prepareEveryApplication(app) {
  const catalog = await callCommand(app, 'scan_application_uninstall_catalog', {})
  assert.equal(catalog.status, 200, JSON.stringify(catalog.body))
  const prepared = await callCommand(app, 'prepare_application_uninstall_batch', {
    selections: catalog.body.candidates.map((candidate) => ({
      applicationId: candidate.applicationId,
      componentIds: candidate.components.map((c) => c.componentId),
    })),
    catalogRevision: catalog.body.catalogRevision,
  })
  assert.equal(prepared.status, 200, JSON.stringify(prepared.body))
  return { catalog: catalog.body, prepared: prepared.body }
}

/** The name of the `index`-th of many applications: a few families, numbered, so that names differ only at the end. */
export const manyName = (index) => `${['Xenon Agent', 'Acme Studio Professional Edition', 'Blue'][index % 3]} ${String(index).padStart(4, '0')}`

/**
 * `count` per-user registered applications, each with its program (for its icon), its uninstaller
 * and an install date, and Windows PowerShell to draw the icons.
 */
export function addManyApplications(sandbox, count) {
  installStandIn(sandbox, 'C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe')
  const drive = path.join(sandbox.root, 'drives', 'C')
  const subkeys = {}
  for (let index = 0; index < count; index += 1) {
    const folder = path.join(drive, 'Apps', `App${index}`)
    fs.mkdirSync(folder, { recursive: true })
    fs.writeFileSync(path.join(folder, 'app.exe'), 'x')
    fs.writeFileSync(path.join(folder, 'uninst.exe'), 'x')
    subkeys[`${UNINSTALL}\\App${index}`] = {
      values: {
        DisplayName: manyName(index),
        Publisher: `Publisher ${index % 17}`,
        DisplayVersion: `1.${index % 10}`,
        EstimatedSize: 1024 + ((index * 7919) % 500_000),
        InstallDate: `2024${String((index % 12) + 1).padStart(2, '0')}${String((index % 28) + 1).padStart(2, '0')}`,
        DisplayIcon: `C:\\Apps\\App${index}\\app.exe`,
        UninstallString: `"C:\\Apps\\App${index}\\uninst.exe" /S`,
      },
    }
  }
  editDocument(sandbox, (document) => {
    document.icons = { folder: { fill: '#F2B705FF', size: 32 }, file: { fill: '#9AA5B1FF', size: 32 }, types: { '.exe': { fill: '#16A34AFF', size: 32 } } }
    document.registry = document.registry ?? {}
    document.registry.HKCU = document.registry.HKCU ?? { subkeys: {} }
    document.registry.HKCU.subkeys = { ...(document.registry.HKCU.subkeys ?? {}), ...subkeys }
  })
}
