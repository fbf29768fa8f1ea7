// The start settles a killed change before the user's next change runs, through the real executable
// on a sandbox machine with a history of about 2.4 MB: a startup change disabling twenty Run
// entries (each registry write slowed) is killed (SIGKILL) after a few, the program restarted and
// at once asked to disable the remaining ones. The killed record says exactly the entries it
// disabled, the new one exactly the others: the settling held its operation from before it read
// the history, so the new change waited and the settling judged the machine as the killed change
// left it. Three rounds, each killed at another point.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, editDocument, readDocument, registryKey, startApp, storedRecords, until } from './harness.mjs'

const EXPLORER = 'Software\\Microsoft\\Windows\\CurrentVersion\\Explorer'
const RUN = 'Software\\Microsoft\\Windows\\CurrentVersion\\Run'
const STARTUP_APPROVED = `${EXPLORER}\\StartupApproved\\Run`
const COUNT = 20

/** 99 finished large-file records of 200 long paths each (about 2.4 MB), as earlier runs left them. */
function fillerRecords() {
  return Array.from({ length: 99 }, (_, index) => ({
    schemaVersion: 2,
    operationId: `large-files-filler-${index}`,
    category: 'largeFileCleanup',
    startedAtMs: 1_700_000_000_000 + index,
    finishedAtMs: 1_700_000_000_000 + index,
    outcome: 'completed',
    dryRun: false,
    selectedItemCount: 200,
    affectedItemCount: 200,
    expectedBytes: 200 * 1024,
    releasedBytes: 200 * 1024,
    releasedBytesIsEstimate: false,
    failedItemCount: 0,
    details: {
      type: 'largeFileCleanup',
      payload: {
        items: Array.from({ length: 200 }, (_, item) => ({
          path: `C:\\Users\\alice\\Videos\\Archive ${index}\\Season ${item % 9}\\recording number ${String(item).padStart(4, '0')} of a long series.mkv`,
          status: 'deleted',
        })),
        omittedItemCount: 0,
      },
    },
  }))
}

describe('the start settles a killed change before the next one runs', () => {
  for (const killedAfter of [2, 3, 5]) {
    test(`a startup change killed after ${killedAfter} entries, then the rest disabled at once`, { timeout: 180_000 }, async () => {
      const sandbox = createSandbox()
      const drive = path.join(sandbox.root, 'drives', 'C')
      fs.mkdirSync(path.join(drive, 'Apps'), { recursive: true })
      for (let index = 0; index < COUNT; index += 1) fs.writeFileSync(path.join(drive, 'Apps', `entry${index}.exe`), `program ${index}`)
      const values = Object.fromEntries(
        Array.from({ length: COUNT }, (_, index) => [`Entry${String(index).padStart(2, '0')}`, `"C:\\Apps\\entry${index}.exe" --tray`]),
      )
      editDocument(sandbox, (document) => {
        document.registry = { HKCU: { subkeys: { [RUN]: { values } } } }
        document.faults = ['reg_create_key', 'reg_set_value'].map((operation) => ({
          operation,
          path: `HKEY_CURRENT_USER\\${EXPLORER}`,
          subtree: true,
          code: 0,
          delayMs: 400,
        }))
      })
      const disabledOnDisk = () => Object.keys(registryKey(readDocument(sandbox), 'HKEY_CURRENT_USER', STARTUP_APPROVED)?.values ?? {})
      const disable = async (app, pick) => {
        const scanned = await callCommand(app, 'scan_startup_catalog', {})
        assert.equal(scanned.status, 200, JSON.stringify(scanned.body))
        const entries = scanned.body.artifacts.filter((item) => item.displayName.startsWith('Entry') && pick(item))
        const prepared = await callCommand(app, 'prepare_startup_change', {
          selection: { scanId: scanned.body.scanId, itemIds: entries.map((item) => item.itemId), desiredState: 'disabled' },
        })
        assert.equal(prepared.status, 200, JSON.stringify(prepared.body))
        return { planId: prepared.body.planId, authorizationPrompt: 'Allow' }
      }
      let app = await startApp(sandbox)
      try {
        const execution = await disable(app, () => true)
        callCommand(app, 'execute_startup_change', execution).catch(() => undefined)
        await until(() => disabledOnDisk().length >= killedAfter, `${killedAfter} entries disabled`, 60_000)
        await app.kill()
        const disabledByTheKilled = disabledOnDisk()
        assert.ok(disabledByTheKilled.length < COUNT, 'the change was cut short')
        const [killed] = storedRecords(sandbox).filter((record) => record.category === 'startupManagement')
        assert.ok(killed, 'the killed change is on record')

        // Earlier runs' records make the history about 2.4 MB.
        const [historyFile] = sandbox.findFiles('history.json')
        const history = JSON.parse(fs.readFileSync(historyFile, 'utf8'))
        history.records.push(...fillerRecords())
        fs.writeFileSync(historyFile, JSON.stringify(history))
        assert.ok(fs.statSync(historyFile).size > 2_000_000, `${fs.statSync(historyFile).size} bytes`)

        // At once: the remaining entries.
        app = await startApp(sandbox)
        const rest = await disable(app, (item) => item.configuredState !== 'disabled')
        const answered = await callCommand(app, 'execute_startup_change', rest)
        assert.equal(answered.status, 200, JSON.stringify(answered.body))
        assert.equal(disabledOnDisk().length, COUNT)

        const records = (await callCommand(app, 'list_history', {})).body.filter((record) => record.category === 'startupManagement')
        const settled = records.find((record) => record.operationId === killed.operationId)
        const next = records.find((record) => record.operationId !== killed.operationId)
        assert.equal(settled.outcome, 'interrupted')
        const changedIn = (record) => record.details.payload.items.filter((item) => item.status === 'changed').map((item) => item.displayName)
        assert.deepEqual(changedIn(settled).sort(), disabledByTheKilled.map((value) => value).sort())
        assert.equal(settled.affectedItemCount, disabledByTheKilled.length)
        assert.equal(next.affectedItemCount, COUNT - disabledByTheKilled.length)
        assert.deepEqual(changedIn(next).filter((name) => changedIn(settled).includes(name)), [], 'no entry claimed by both')
      } finally {
        await app.stop()
        sandbox.remove()
      }
    })
  }
})
