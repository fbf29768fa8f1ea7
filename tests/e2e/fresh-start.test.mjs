// The first start of a new user: no machine document and no Windows variables, only a fresh HOME.
// The application runs on the default machine (C: is "/") and keeps its files in the user's XDG folders.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { after, afterEach, before, describe, test } from 'node:test'
import { buildDir, launchBrowser, startApp } from './harness.mjs'

/** A folder for the user's HOME on the host's root file system, so that its Windows form is on C:. */
function freshRoot() {
  const rootDevice = fs.statSync('/').dev
  for (const base of [os.tmpdir(), buildDir]) {
    if (fs.existsSync(base) && fs.statSync(base).dev === rootDevice) {
      return fs.realpathSync(fs.mkdtempSync(path.join(base, 'quillfern-fresh-')))
    }
  }
  return null
}

describe('the first start on a fresh machine', () => {
  let browser, root, app

  before(async () => {
    browser = await launchBrowser()
  })
  afterEach(() => browser.assertNoPageErrors())
  after(async () => {
    await app?.stop()
    await browser?.close()
    if (root) fs.rmSync(root, { recursive: true, force: true })
  })

  test('starts the loopback host without a display, loads the UI and analyses the home folder', { timeout: 90_000 }, async (t) => {
    root = freshRoot()
    if (!root) return t.skip('no temporary folder on the root file system')
    const home = path.join(root, 'home')
    const tmp = path.join(root, 'tmp')
    fs.mkdirSync(path.join(home, 'Documents'), { recursive: true })
    fs.mkdirSync(tmp)
    fs.writeFileSync(path.join(home, 'Documents', 'note.txt'), 'hello')

    // Nothing names a machine, a display or a Windows folder; the update service is left out.
    const env = {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      LANG: 'C.UTF-8',
      HOME: home,
      TMPDIR: tmp,
      QUILLFERN_UPDATE_BASE_URL: '',
      QUILLFERN_FEEDBACK_BASE_URL: '',
    }
    app = await startApp({ root, env })
    assert.match(app.url, /^http:\/\/127\.0\.0\.1:\d+\/#token=/)

    const page = await browser.context.newPage()
    await page.goto(app.url)
    await page.locator('#app .qf-app-shell').waitFor()
    await app.waitForOutput('main_window_shown')

    const homeOnC = `C:${home.replaceAll('/', '\\')}`
    const answer = await app.post('ipc/analyze_path', JSON.stringify({ path: homeOnC, refresh: true }))
    assert.equal(answer.status, 200, answer.text)
    const result = JSON.parse(answer.text)
    const documents = result.entries.find((entry) => entry.name === 'Documents')
    assert.ok(documents, `Documents among ${result.entries.map((entry) => entry.name).join(', ')}`)
    assert.equal(documents.fileCount, 1)

    // The application's own files are in the user's XDG data and config folders.
    const data = path.join(home, '.local', 'share', 'app.quillfern.desktop')
    assert.ok(fs.existsSync(path.join(data, 'logs', 'Quillfern.log')), 'the log file is in the XDG data folder')
    assert.deepEqual(fs.readdirSync(root).sort(), ['home', 'tmp'])
    await page.close()
  })
})
