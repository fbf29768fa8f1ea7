// The application's own files read through the real executable on a sandbox machine when something
// other than a file stands in their place: a FIFO or a link to an endless device in place of the
// history or of the list of running uninstallers is answered at once, as a damaged or missing file,
// instead of hanging the command or filling the memory.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { callCommand, createSandbox, editDocument, startApp } from './harness.mjs'
import { installStandIn, UNINSTALL } from './uninstall-sandbox.mjs'

const OWN = path.join('drives', 'C', 'Users', 'alice', 'AppData', 'Local', 'app.quillfern.desktop')

describe('what stands in place of an own file', () => {
  test('a FIFO or a link to /dev/zero as the history is kept aside and the history goes on', { timeout: 60_000 }, async () => {
    const sandbox = createSandbox()
    const data = path.join(sandbox.root, OWN, 'data')
    fs.mkdirSync(data, { recursive: true })
    const history = path.join(data, 'history.json')
    execFileSync('mkfifo', [history])
    const app = await startApp(sandbox)
    try {
      const first = await callCommand(app, 'list_history', {})
      assert.equal(first.status, 200, JSON.stringify(first.body))
      assert.deepEqual(first.body, [])
      assert.ok(fs.lstatSync(path.join(data, 'history.invalid.json')).isFIFO())

      fs.symlinkSync('/dev/zero', history)
      const second = await callCommand(app, 'list_history', {})
      assert.equal(second.status, 200, JSON.stringify(second.body))
      assert.deepEqual(second.body, [])
      // The plain kept-aside name is taken by the FIFO: the link takes the next one.
      assert.equal(fs.readlinkSync(path.join(data, 'history.invalid.2.json')), '/dev/zero')
      assert.ok(!fs.existsSync(history))
    } finally {
      await app.stop()
      sandbox.remove()
    }
  })

  test('a FIFO as the list of running uninstallers does not hold up preparing an uninstall', { timeout: 60_000 }, async () => {
    const sandbox = createSandbox()
    installStandIn(sandbox, 'C:\\Apps\\Tool\\uninst.exe')
    editDocument(sandbox, (document) => {
      document.registry = {
        HKCU: {
          subkeys: {
            [`${UNINSTALL}\\Tool`]: { values: { DisplayName: 'Some Tool', EstimatedSize: 5, UninstallString: '"C:\\Apps\\Tool\\uninst.exe" /S' } },
          },
        },
      }
    })
    const runtime = path.join(sandbox.root, OWN, 'runtime')
    fs.mkdirSync(runtime, { recursive: true })
    execFileSync('mkfifo', [path.join(runtime, 'running-uninstallers.json')])
    const app = await startApp(sandbox)
    try {
      const catalog = await callCommand(app, 'scan_application_uninstall_catalog', {})
      assert.equal(catalog.status, 200, JSON.stringify(catalog.body))
      const tool = catalog.body.candidates.find((candidate) => candidate.name === 'Some Tool')
      assert.ok(tool, 'Some Tool in the catalogue')
      const prepared = await callCommand(app, 'prepare_application_uninstall_batch', {
        selections: [{ applicationId: tool.applicationId, componentIds: tool.components.map((component) => component.componentId) }],
        catalogRevision: catalog.body.catalogRevision,
      })
      assert.equal(prepared.status, 200, JSON.stringify(prepared.body))
    } finally {
      assert.equal(await app.stop(), 0)
      sandbox.remove()
    }
  })
})
