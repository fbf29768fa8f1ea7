// What the startup end-to-end tests put on a sandbox machine's drive C: program files, Shell Link
// files of the startup folders and the PowerShell stand-in that answers the packaged-task query;
// and the plan that turns off the machine's Run entry "Agent", which needs the elevated helper.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { buildDir, callCommand, hostPath } from './harness.mjs'

/** A Shell Link file: the header, a LinkInfo with an ANSI local path and Unicode argument text. */
export function shellLink(targetPath, argumentsText) {
  const header = Buffer.alloc(0x4c)
  header.writeUInt32LE(0x4c, 0)
  Buffer.from('0114020000000000c000000000000046', 'hex').copy(header, 4)
  header.writeUInt32LE(0x2 | 0x20 | 0x80, 0x14) // LinkInfo, arguments, Unicode
  header.writeUInt32LE(1, 0x3c)
  const volume = Buffer.alloc(17)
  volume.writeUInt32LE(17, 0)
  volume.writeUInt32LE(3, 4)
  volume.writeUInt32LE(16, 12)
  const local = Buffer.from(`${targetPath}\0\0`, 'latin1')
  const info = Buffer.alloc(0x1c)
  info.writeUInt32LE(0x1c + volume.length + local.length, 0)
  info.writeUInt32LE(0x1c, 4)
  info.writeUInt32LE(1, 8)
  info.writeUInt32LE(0x1c, 12)
  info.writeUInt32LE(0x1c + volume.length, 16)
  info.writeUInt32LE(0x1c + volume.length + targetPath.length + 1, 24)
  const count = Buffer.alloc(2)
  count.writeUInt16LE(argumentsText.length, 0)
  return Buffer.concat([header, info, volume, local, count, Buffer.from(argumentsText, 'utf16le'), Buffer.alloc(4)])
}

/** The command stand-in as Windows PowerShell, so the packaged startup-task query gets its scripted answer. */
export function installPowerShell(sandbox) {
  const target = hostPath(sandbox, 'C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe')
  fs.mkdirSync(path.dirname(target), { recursive: true })
  fs.copyFileSync(path.join(buildDir, 'tests', 'qf_cmd_standin'), target)
  fs.chmodSync(target, 0o755)
}

/** Scans and prepares turning off the enabled Run entry "Agent" of the machine; answers it and the plan. */
export async function planToDisableAgent(app) {
  const scanned = await callCommand(app, 'scan_startup_catalog', {})
  assert.equal(scanned.status, 200, JSON.stringify(scanned.body))
  const agent = scanned.body.artifacts.find((item) => item.displayName === 'Agent')
  assert.equal(agent.configuredState, 'enabled')
  const prepared = await callCommand(app, 'prepare_startup_change', {
    selection: { scanId: scanned.body.scanId, itemIds: [agent.itemId], desiredState: 'disabled' },
  })
  assert.equal(prepared.status, 200, JSON.stringify(prepared.body))
  assert.equal(prepared.body.items.length, 1, JSON.stringify(prepared.body))
  assert.equal(prepared.body.items[0].requiresElevation, true)
  return { agent, plan: prepared.body }
}
