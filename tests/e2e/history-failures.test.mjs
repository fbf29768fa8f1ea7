// The history's failures told as they are, in headless Chromium against the real executable in
// loopback mode. The application runs in a mount namespace of its own where its data folder is a
// read-only bind mount (sessions run as root, so only a read-only mount stops a write), while the
// test still writes the folder from outside:
// - a large-file deletion works, and its warning says the record could not be written, not that
//   another task kept the history busy;
// - a record opened while another program holds the history keeps saying so while it is asked
//   again, never falling back to "Loading…";
// - a record opened once the history can no longer be read says in its dialog that it could not be
//   read, with no "could not be saved" toast.
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import {
  appendHistoryRecords,
  browserSuite,
  callCommand,
  chooseStorageFolder,
  commandRefusal,
  createSandbox,
  enUS,
  executable,
  expectPageErrors,
  holdHistoryLock,
  navigateTo,
  saveArtifact,
  startApp,
  until,
  writeRandom,
} from './harness.mjs'

const reason = (() => {
  if (process.getuid?.() !== 0) return 'needs root (a read-only bind mount in a mount namespace of its own)'
  for (const tool of ['unshare', 'nsenter']) {
    try {
      execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' })
    } catch {
      return `${tool} is not installed`
    }
  }
  return ''
})()

const squeeze = (text) => text.replace(/\s+/g, ' ').trim()

/** `folder` read-only inside a mount namespace held by a sleeping process; answers the holder. */
async function readOnlyInNamespace(folder) {
  const holder = spawn(
    'unshare',
    ['-m', 'sh', '-c', 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && echo mounted && exec sleep 3600', folder],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  )
  let output = ''
  holder.stdout.on('data', (chunk) => (output += chunk))
  holder.stderr.on('data', (chunk) => (output += chunk))
  await until(() => output.includes('mounted') || holder.exitCode !== null, 'the read-only mount')
  if (!output.includes('mounted')) return { reason: `a read-only bind mount cannot be made here: ${output.trim()}` }
  return { holder }
}

describe('the history when it cannot be written, is held, or cannot be read', { skip: reason || false }, () => {
  const suite = browserSuite()

  test('each failure is said as what it is', { timeout: 240_000 }, async (t) => {
    const sandbox = createSandbox()
    suite.cleanups.push(async () => sandbox.remove())
    // A first start makes the application's folders; its history gets two large-file records.
    const first = await startApp(sandbox)
    assert.equal((await callCommand(first, 'list_history', {})).status, 200)
    assert.equal(await first.stop(), 0)
    const [lock] = sandbox.findFiles('history.lock')
    const storageRoot = path.dirname(path.dirname(lock))
    const data = path.join(storageRoot, 'data')
    assert.ok(fs.statSync(data).isDirectory())
    await appendHistoryRecords(storageRoot, 'earlier', 2)

    const mounted = await readOnlyInNamespace(data)
    if (mounted.reason) {
      t.skip(mounted.reason)
      return
    }
    suite.cleanups.push(async () => mounted.holder.kill('SIGKILL'))
    const program = path.join(sandbox.root, 'in-namespace.sh')
    fs.writeFileSync(program, `#!/bin/sh\nexec nsenter -t ${mounted.holder.pid} -m -- ${JSON.stringify(executable)}\n`, { mode: 0o755 })
    const app = await startApp(sandbox, {}, { program })
    suite.cleanups.push(async () => {
      await app.stop()
    })
    const page = await suite.openPage(app)
    // The history's busy and unreadable answers reach the page as failed requests.
    expectPageErrors(page, commandRefusal('list_history'))

    // 1. A large-file deletion with the history not writable: the file goes, and the warning says the
    // record could not be written (not that another task held the history) and that the change was made.
    const folder = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'Downloads', 'big')
    fs.mkdirSync(folder, { recursive: true })
    writeRandom(path.join(folder, 'movie.mkv'), 101 * 1024 * 1024)
    await navigateTo(page, 'large-files')
    await chooseStorageFolder(page, 'C:\\Users\\alice\\Downloads\\big')
    await page.locator('[data-action="find"]').click()
    const row = page.locator('.qf-large-files__row[data-path$="movie.mkv"]')
    await row.waitFor({ timeout: 60_000 })
    await row.locator('input[type="checkbox"]').check()
    await page.locator('[data-action="delete-selected"]').click()
    await page.locator('.qf-dialog [data-action="confirm"]').click()
    const warning = page.locator('.qf-toast[data-toast-id="history-not-recorded"]')
    await warning.waitFor({ timeout: 60_000 })
    const said = squeeze(await warning.textContent())
    assert.ok(said.includes(enUS.history.notRecorded.notWrittenChanged), said)
    assert.ok(!said.includes('busy'), said)
    assert.ok(!fs.existsSync(path.join(folder, 'movie.mkv')))
    saveArtifact('history-not-written-toast.png', await page.screenshot())

    // 2. A record opened while another program holds the history: the busy note stays through the
    // retries (every 3 s), and no sample shows "Loading…" in its place.
    await navigateTo(page, 'history')
    const rows = page.locator('.qf-history__row[data-category="largeFileCleanup"]')
    await rows.first().waitFor({ timeout: 30_000 })
    const release = await holdHistoryLock(storageRoot)
    let busySamples = 0
    let loadingSamples = 0
    try {
      await rows.first().locator('button').click()
      const dialog = page.locator('.qf-dialog')
      await dialog.locator('[data-history="record-busy"]').waitFor({ timeout: 60_000 })
      saveArtifact('history-record-busy.png', await page.screenshot())
      for (let sample = 0; sample < 40; sample++) {
        if ((await dialog.locator('[data-history="record-busy"]').count()) > 0) busySamples++
        if ((await dialog.locator('[data-history="loading-items"]').count()) > 0) loadingSamples++
        await new Promise((resolve) => setTimeout(resolve, 250))
      }
    } finally {
      await release()
    }
    assert.equal(loadingSamples, 0, `"Loading…" shown in ${loadingSamples} of 40 samples`)
    assert.equal(busySamples, 40)
    // Once the history frees, the items show without a click.
    await page.locator('.qf-dialog .qf-history__items li').first().waitFor({ timeout: 30_000 })
    await page.keyboard.press('Escape')

    // 3. The history can no longer be read (damaged, and it cannot be moved aside on a read-only
    // folder). A record opened from the list says in its dialog that it could not be read; no toast
    // says that data could not be saved.
    fs.writeFileSync(path.join(data, 'history.json'), '{ not a history')
    await rows.first().locator('button').click()
    const unreadable = page.locator('.qf-dialog [data-history="record-unreadable"]')
    await unreadable.waitFor({ timeout: 60_000 })
    assert.ok(squeeze(await unreadable.textContent()).startsWith(enUS.history.recordUnreadable))
    assert.equal(await page.locator('.qf-toast[data-toast-id="application-error"]').count(), 0)
    saveArtifact('history-record-unreadable.png', await page.screenshot())
    await page.keyboard.press('Escape')
  })
})
