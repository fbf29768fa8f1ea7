// rustup on a sandbox machine: the multi-call stand-in at the profile's .cargo\bin (the PATH the
// application is started with), answering `toolchain list -v` from a list the test writes, no
// overrides, and `toolchain uninstall NAME` by dropping that toolchain's line from the list.
import fs from 'node:fs'
import path from 'node:path'
import { buildDir, editDocument, standInCalls } from './harness.mjs'

const standIn = path.join(buildDir, 'tests', 'qf_cmd_standin')
export const RUSTUP_TOOLCHAINS = 'C:\\Users\\alice\\.rustup\\toolchains'
export const RUSTUP_LIST = 'C:\\rustup-fixture\\toolchains.txt'
/** The environment the application is started with, so that its inventory finds rustup. */
export const RUSTUP_PATH = { PATH: 'C:\\Users\\alice\\.cargo\\bin' }

export function installRustup(sandbox) {
  const rustup = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', '.cargo', 'bin', 'rustup.exe')
  fs.mkdirSync(path.dirname(rustup), { recursive: true })
  fs.copyFileSync(standIn, rustup)
  fs.chmodSync(rustup, 0o755)
  editDocument(sandbox, (document) => {
    // The application inventory (where rustup is found on the PATH) needs the uninstall registry to exist.
    const uninstall = { subkeys: { 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall': {} } }
    document.registry = { HKLM: uninstall, HKCU: uninstall }
    document.packages = {
      commands: {
        'rustup.exe': [
          { arguments: ['toolchain', 'list', '-v'], stdoutFile: RUSTUP_LIST },
          { arguments: ['override', 'list'], stdout: 'no overrides\n' },
          { arguments: ['toolchain', 'uninstall', null], dropListedLine: { file: RUSTUP_LIST, argument: 2 } },
        ],
      },
    }
  })
}

/** The toolchains rustup was asked to uninstall, in order. */
export function rustupUninstalls(sandbox) {
  return standInCalls(sandbox)
    .filter((call) => call.program === 'rustup.exe' && call.arguments[1] === 'uninstall')
    .map((call) => call.arguments[2])
}
