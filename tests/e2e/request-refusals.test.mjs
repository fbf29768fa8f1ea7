// Requests that choose nothing, choose one item twice, name what their scan does not hold or give
// the administrator prompt a text it cannot show, through the loopback host of the real executable:
// each is refused for good (invalidInput, not retryable) with the reason the screens explain, and
// nothing on the machine changes.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, editDocument, startApp, writeOnDrive } from './harness.mjs'
import { maintenanceSandbox } from './maintenance-sandbox.mjs'
import { linger } from './uninstall-sandbox.mjs'

const UNINSTALL = 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall'
const RUN = 'Software\\Microsoft\\Windows\\CurrentVersion\\Run'
const ADVANCED = 'Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced'
const DOCUMENTS = 'C:\\Users\\alice\\Documents'

/** A machine with maintenance tools, two registered applications, a Run entry and an Explorer setting. */
function refusalMachine() {
  const { sandbox, driveC } = maintenanceSandbox()
  for (const name of ['One', 'Two']) {
    const uninstaller = path.join(driveC, 'Apps', name, 'uninst.exe')
    fs.mkdirSync(path.dirname(uninstaller), { recursive: true })
    fs.copyFileSync(linger, uninstaller)
    fs.chmodSync(uninstaller, 0o755)
  }
  fs.writeFileSync(path.join(driveC, 'Apps', 'agent.exe'), 'agent')
  const registered = (name) => ({ DisplayName: `Tool ${name}`, EstimatedSize: 3, UninstallString: `"C:\\Apps\\${name}\\uninst.exe" /S` })
  editDocument(sandbox, (document) => {
    document.registry = {
      HKLM: { subkeys: { 'SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion': { values: { CurrentBuildNumber: '22631' } } } },
      HKCU: {
        subkeys: {
          [`${UNINSTALL}\\One`]: { values: registered('One') },
          [`${UNINSTALL}\\Two`]: { values: registered('Two') },
          [RUN]: { values: { Agent: '"C:\\Apps\\agent.exe" --tray' } },
          [ADVANCED]: { values: { HideFileExt: 1 } },
        },
      },
    }
  })
  for (const name of ['a.bin', 'b.bin']) writeOnDrive(sandbox, `${DOCUMENTS}\\${name}`, 'same content')
  return sandbox
}

describe('requests that can never succeed as they are', () => {
  test('are refused for good with their reason, and touch nothing', { timeout: 120_000 }, async () => {
    const sandbox = refusalMachine()
    const app = await startApp(sandbox)
    try {
      const answered = async (name, args) => {
        const answer = await callCommand(app, name, args)
        assert.equal(answer.status, 200, `${name}: ${JSON.stringify(answer.body)}`)
        return answer.body
      }
      const large = (await answered('find_large_files', { path: DOCUMENTS, minimumBytes: 0, refresh: true })).scanId
      const duplicates = (await answered('find_duplicate_files', { roots: [DOCUMENTS], minimumBytes: 0 })).scanId
      const [copy] = (await answered('get_duplicate_file_groups', { scanId: duplicates, offset: 0, limit: 10 })).groups[0].entries
      const candidate = { path: copy.path, expectedBytes: copy.bytes, expectedModifiedAtMs: copy.modifiedAtMs }
      const catalog = await answered('scan_application_uninstall_catalog', {})
      const tool = catalog.candidates.find((each) => each.name === 'Tool One')
      const whole = { applicationId: tool.applicationId, componentIds: tool.components.map((component) => component.componentId) }
      const startup = await answered('scan_startup_catalog', {})
      const settings = (await answered('scan_system_settings', {})).scanId
      const maintenance = (await answered('scan_system_maintenance', {})).scanId
      const startupChange = (itemIds, scanId = startup.scanId) => ({ selection: { scanId, itemIds, desiredState: 'disabled' } })
      const settingsChange = (items) => ({ selection: { scanId: settings, items } })
      const optimized = (settingId) => ({ settingId, target: 'optimized' })
      const maintenanceRun = (taskId, authorizationPrompt) => ({ request: { scanId: maintenance, taskId, authorizationPrompt } })
      const close = (ruleIds) => ({ request: { ruleIds, mode: 'graceful' } })

      const cases = [
        ['large files: nothing selected', 'delete_files_permanently', { scanId: large, selectedPaths: [] }, 'emptySelection'],
        ['large files: one file twice', 'delete_files_permanently',
          { scanId: large, selectedPaths: [`${DOCUMENTS}\\a.bin`, `${DOCUMENTS}\\a.bin`] }, 'repeatedSelection'],
        ['duplicates: nothing selected', 'delete_duplicate_files_permanently', { scanId: duplicates, candidates: [] }, 'emptySelection'],
        ['duplicates: one copy twice', 'delete_duplicate_files_permanently', { scanId: duplicates, candidates: [candidate, candidate] }, 'repeatedSelection'],
        ['uninstall: a component the catalogue does not hold', 'prepare_application_uninstall_batch',
          { selections: [{ applicationId: tool.applicationId, componentIds: ['component-unknown'] }], catalogRevision: catalog.catalogRevision }, 'notInScan'],
        ['uninstall: one application twice', 'prepare_application_uninstall_batch',
          { selections: [whole, whole], catalogRevision: catalog.catalogRevision }, 'repeatedSelection'],
        ['clean-up: a custom scan no longer held', 'execute_cleanup',
          { request: { ruleIds: ['dev.npm-cache'], dryRun: false }, scanScope: { mode: 'custom', rules: [] }, deepCleanupOperationId: 'r' }, 'scanExpired'],
        ['clean-up: a rule the scan does not hold', 'execute_cleanup',
          { request: { ruleIds: ['nope'], dryRun: false }, deepCleanupOperationId: 'r' }, 'notInScan'],
        ['startup: an id no item has', 'prepare_startup_change', startupChange(['nope']), 'notInScan'],
        ['startup: an empty item id', 'prepare_startup_change', startupChange(['']), 'notInScan'],
        ['startup: an empty scan id', 'prepare_startup_change', startupChange(['0'.repeat(64)], ''), 'scanExpired'],
        ['startup: nothing selected', 'prepare_startup_change', startupChange([]), 'emptySelection'],
        ['settings: nothing selected', 'prepare_system_settings_change', settingsChange([]), 'emptySelection'],
        ['settings: a setting the scan does not hold', 'prepare_system_settings_change', settingsChange([optimized('windows.nothing')]), 'notInScan'],
        ['settings: one setting twice', 'prepare_system_settings_change',
          settingsChange([optimized('windows.explorer.show-file-extensions'), optimized('windows.explorer.show-file-extensions')]), 'repeatedSelection'],
        ['duplicates: no folder', 'find_duplicate_files', { roots: [], minimumBytes: 0 }, 'emptySelection'],
        ['duplicates: an empty folder path', 'find_duplicate_files', { roots: [''], minimumBytes: 0 }, 'emptySelection'],
        ['maintenance: a task the catalogue does not have', 'execute_system_maintenance', maintenanceRun('windows.maintenance.nothing', 'ok'), 'notInScan'],
        ['maintenance: a 241-character prompt', 'execute_system_maintenance',
          maintenanceRun('windows.maintenance.dns-cache', 'x'.repeat(241)), 'invalidAuthorizationPrompt'],
        ['close: a rule no catalogue has', 'close_cleanup_applications', close(['nope']), 'notInScan'],
        ['close: no rule', 'close_cleanup_applications', close([]), 'emptySelection'],
      ]
      for (const [name, command, args, reason] of cases) {
        const answer = await callCommand(app, command, args)
        assert.equal(answer.status, 500, `${name}: ${JSON.stringify(answer.body)}`)
        assert.deepEqual(answer.body, { code: 'invalidInput', details: { operation: command, reason }, retryable: false }, name)
      }

      // A well-formed id that names no item of the catalogue is left out of the plan, saying so.
      const unknown = await answered('prepare_startup_change', startupChange(['0'.repeat(64)]))
      assert.deepEqual(unknown.skippedItems.map((item) => [item.itemId, item.reason]), [['0'.repeat(64), 'itemMissing']])
      assert.deepEqual(unknown.items, [])

      const listed = await answered('analyze_path', { path: DOCUMENTS, refresh: true })
      assert.deepEqual(listed.entries.map((entry) => entry.name).sort(), ['a.bin', 'b.bin'])
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })
})
