// File and application icons through the real executable: get_file_icons and get_application_icons
// over the loopback host on a sandbox machine whose shell icons and associations are set in its
// machine document, with the multi-call stand-in as the machine's Windows PowerShell; and the disk
// analysis list in headless Chromium showing the icons of its files and folders.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { browserSuite, buildDir, callCommand, chooseStorageFolder, navigateTo, saveArtifact, standInCalls, until, writeRandom } from './harness.mjs'

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])

const ICONS = {
  folder: { fill: '#F2B705FF', size: 32 },
  file: { fill: '#9AA5B1FF', size: 32 },
  types: {
    '.txt': { fill: '#3B82F6FF', size: 32 },
    '.pdf': { fill: '#DC2626FF', size: 32 },
    '.exe': { fill: '#16A34AFF', size: 32 },
    '.ico': { fill: '#9333EAFF', size: 32 },
  },
}

function driveC(sandbox, windowsPath) {
  return path.join(sandbox.root, 'drives', 'C', ...windowsPath.replace(/^C:\\/, '').split('\\'))
}

function writeFile(sandbox, windowsPath, content = 'x') {
  const host = driveC(sandbox, windowsPath)
  fs.mkdirSync(path.dirname(host), { recursive: true })
  fs.writeFileSync(host, content)
}

/** Adds sections to the machine document the running application reads. */
function updateDocument(sandbox, change) {
  const file = path.join(sandbox.root, 'machine.json')
  const document = JSON.parse(fs.readFileSync(file, 'utf8'))
  change(document)
  fs.writeFileSync(file, JSON.stringify(document, null, 2))
}

function installPowerShell(sandbox) {
  const target = driveC(sandbox, 'C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe')
  fs.mkdirSync(path.dirname(target), { recursive: true })
  fs.copyFileSync(path.join(buildDir, 'tests', 'qf_cmd_standin'), target)
  fs.chmodSync(target, 0o755)
}

/** How often the stand-in ran as powershell.exe (its call record beside the machine document). */
function scriptRuns(sandbox) {
  return standInCalls(sandbox).filter((call) => call.program === 'powershell.exe').length
}

function pngOf(dataUrl) {
  assert.match(dataUrl, /^data:image\/png;base64,[A-Za-z0-9+/]+=*$/)
  const bytes = Buffer.from(dataUrl.slice('data:image/png;base64,'.length), 'base64')
  assert.deepEqual(bytes.subarray(0, 8), PNG_SIGNATURE)
  return bytes
}

describe('icons', () => {
  const suite = browserSuite()

  test('file icons: 130 requests answer 128 assignments that share their assets by icon key', { timeout: 90_000 }, async () => {
    const { sandbox, app } = await suite.application()
    updateDocument(sandbox, (document) => (document.icons = ICONS))
    writeFile(sandbox, 'C:\\Users\\alice\\Documents\\setup.exe', 'MZ')
    const requests = []
    for (let index = 0; index < 126; index += 1)
      requests.push({ path: `C:\\Users\\alice\\Documents\\note${index}.${index % 2 ? 'TXT' : 'txt'}`, kind: 'file', mode: 'automatic' })
    requests.push(['C:\\Users\\alice\\Documents', 'directory', 'generic'])
    requests.push({ path: 'C:\\Users\\alice\\Documents\\setup.exe', kind: 'file', mode: 'automatic' })
    requests.push({ path: 'C:\\Users\\alice\\Documents\\late.pdf', kind: 'file', mode: 'automatic' })
    requests.push({ path: 'C:\\Users\\alice\\Documents\\later.pdf', kind: 'file', mode: 'automatic' })

    const first = await callCommand(app, 'get_file_icons', { requests })
    assert.equal(first.status, 200, JSON.stringify(first.body))
    assert.deepEqual(Object.keys(first.body), ['assignments', 'assets'])
    assert.equal(first.body.assignments.length, 128)
    assert.ok(!first.body.assignments.some((item) => item.path.endsWith('.pdf')), 'the last two requests are not taken')
    const keys = first.body.assets.map((asset) => asset.iconKey).sort()
    assert.equal(keys.length, 3)
    assert.deepEqual(keys.slice(0, 2), ['ext:txt', 'kind:folder'])
    assert.match(keys[2], /^path:[0-9a-f]{64}$/)
    for (const asset of first.body.assets) assert.deepEqual(Object.keys(asset), ['iconKey', 'dataUrl'])
    for (const assignment of first.body.assignments) {
      assert.deepEqual(Object.keys(assignment), ['path', 'kind', 'mode', 'iconKey'])
      assert.ok(keys.includes(assignment.iconKey))
    }
    assert.equal(first.body.assignments.filter((item) => item.iconKey === 'ext:txt').length, 126)
    await app.waitForOutput('file_icons_loaded requested=128 identities=3 assignments=128 assets=3 cache_hits=0 system_lookups=3')

    const again = await callCommand(app, 'get_file_icons', { requests })
    assert.deepEqual(again.body, first.body)
    await app.waitForOutput('file_icons_loaded requested=128 identities=3 assignments=128 assets=3 cache_hits=3 system_lookups=0')
    assert.equal(sandbox.findFiles('.maintenance-v1').length, 1)

    const refused = await app.post('ipc/get_file_icons', JSON.stringify({ requests: [{ path: 'C:\\a', kind: 'folder', mode: 'path' }] }))
    assert.equal(refused.status, 400)
  })

  test('application icons: an install folder, an executable and a package logo come back as PNG data URLs, then from the cache', { timeout: 90_000 }, async () => {
    const { sandbox, app } = await suite.application()
    updateDocument(sandbox, (document) => (document.icons = ICONS))
    installPowerShell(sandbox)
    writeFile(sandbox, 'C:\\Program Files\\Tool\\tool.exe', 'MZ')
    writeFile(sandbox, 'C:\\Program Files\\Tool\\tool.ico', 'ico')
    writeFile(sandbox, 'C:\\Program Files\\Editor\\editor.exe', 'MZ')
    const pkg = 'C:\\Program Files\\WindowsApps\\Contoso.Notes_1.0.0.0_x64__8wekyb3d8bbwe'
    writeFile(sandbox, `${pkg}\\AppxManifest.xml`, '<uap:VisualElements BackgroundColor="#0078D4" />')
    // A real PNG for the logo variant: the stand-in decodes it.
    writeFile(sandbox, `${pkg}\\Assets\\Square44x44Logo.targetsize-256.png`, tinyPng())
    const paths = ['C:\\Program Files\\Tool', 'C:\\Program Files\\Editor\\editor.exe', `${pkg}\\Assets\\Square44x44Logo.png`, 'C:\\Nowhere\\x.exe']

    const first = await callCommand(app, 'get_application_icons', { paths })
    assert.equal(first.status, 200, JSON.stringify(first.body))
    assert.deepEqual(first.body.map((item) => item.path), paths.slice(0, 3))
    for (const item of first.body) pngOf(item.dataUrl)
    assert.equal(scriptRuns(sandbox), 1)
    await app.waitForOutput('application_icons_loaded requested=4 resolved=3 cache_hits=0 decoded=3')

    const second = await callCommand(app, 'get_application_icons', { paths })
    assert.deepEqual(second.body, first.body)
    assert.equal(scriptRuns(sandbox), 1, 'everything cached: no process')
    await app.waitForOutput('application_icons_loaded requested=4 resolved=3 cache_hits=3 decoded=0')
  })

  test('the analysis list shows the system icons of its files and folders', { timeout: 90_000 }, async () => {
    const { sandbox, app } = await suite.application()
    updateDocument(sandbox, (document) => (document.icons = ICONS))
    const folder = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'Documents', 'mixed')
    writeRandom(path.join(folder, 'report.pdf'), 64 * 1024)
    writeRandom(path.join(folder, 'notes.txt'), 48 * 1024)
    writeRandom(path.join(folder, 'setup.exe'), 32 * 1024)
    writeRandom(path.join(folder, 'README'), 16 * 1024)
    writeRandom(path.join(folder, 'photos', 'a.bin'), 128 * 1024)

    const page = await suite.openPage(app)
    await navigateTo(page, 'analysis')
    await chooseStorageFolder(page, 'C:\\Users\\alice\\Documents\\mixed')
    await page.locator('[data-action="analyze"]').click()
    await page.locator('[data-view="table"]').click()
    const rows = page.locator('.qf-analysis__row')
    await until(async () => (await rows.count()) === 5, 'five rows')
    await until(async () => (await page.locator('.qf-analysis__row img[data-file-icon="image"]').count()) === 5, 'an icon in every row')
    for (const name of ['report.pdf', 'notes.txt', 'setup.exe', 'README', 'photos']) {
      const source = await page.locator(`.qf-analysis__row[data-path$="\\\\${name}"] img[data-file-icon="image"]`).getAttribute('src')
      pngOf(source)
    }
    const folderIcon = await page.locator('.qf-analysis__row[data-kind="directory"] img').getAttribute('src')
    const fileIcon = await page.locator('.qf-analysis__row[data-path$="\\\\notes.txt"] img').getAttribute('src')
    assert.notEqual(folderIcon, fileIcon)
    saveArtifact('analysis-file-icons.png', await page.screenshot())
  })
})

function tinyPng() {
  // 1 x 1 opaque blue pixel.
  return Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64')
}
