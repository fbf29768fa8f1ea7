// The feedback dialog end to end: headless Chromium on the real executable's loopback host, with a
// loopback feedback service of the test's own. Files are attached through the file picker and
// staged at once, one is removed again, a first send that the service refuses is retried with the
// same request id, and the reference of the accepted report can be copied.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { browserSuite, commandRefusal, editDocument, enUS, expectPageErrors, navigateTo, saveArtifact, startServer, until } from './harness.mjs'

// A 1x1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
)

/** The parts of a multipart/form-data body: name, file name, content type and bytes, in order. */
function formParts(request) {
  const boundary = /boundary=([^;]+)/.exec(request.headers['content-type'])?.[1]
  assert.ok(boundary, 'a multipart body')
  const text = request.body.toString('latin1')
  return text
    .split(`--${boundary}`)
    .slice(1, -1)
    .map((raw) => {
      const part = raw.slice(2, -2)
      const split = part.indexOf('\r\n\r\n')
      const head = part.slice(0, split)
      return {
        name: /name="([^"]*)"/.exec(head)?.[1],
        fileName: /filename="([^"]*)"/.exec(head)?.[1] ?? null,
        type: /Content-Type: (.*)/.exec(head)?.[1] ?? null,
        bytes: Buffer.from(part.slice(split + 4), 'latin1'),
      }
    })
}

/** The files in every session folder of the application's "feedback-drafts" folder below `root`. */
function draftFiles(root) {
  const found = []
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      if (!entry.isDirectory()) continue
      const full = path.join(dir, entry.name)
      if (entry.name !== 'feedback-drafts') walk(full)
      else for (const session of fs.readdirSync(full)) found.push(...fs.readdirSync(path.join(full, session)))
    }
  }
  walk(root)
  return found
}

describe('feedback', () => {
  const suite = browserSuite()

  test('attach, remove, send, retry with the same id, copy the reference', { timeout: 90_000 }, async () => {
    let answers = 0
    const service = await startServer((request) => {
      if (request.method !== 'POST' || request.url !== '/api/v1/feedbacks') return { status: 404 }
      answers += 1
      if (answers === 1) return { status: 503, body: 'busy' }
      return {
        status: 201,
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ success: true, data: { id: 'FB-2026-0042', createdAt: '2026-12-15T01:02:03Z' } }),
      }
    })
    try {
      const { app, sandbox } = await suite.application({ env: { QUILLFERN_FEEDBACK_BASE_URL: service.base } })
      // The version numbers Windows reports, beside the display texts that are not the version.
      editDocument(sandbox, (document) => {
        const hklm = ((document.registry ??= {}).HKLM ??= {})
        ;(hklm.subkeys ??= {})['SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion'] = {
          values: {
            ProductName: 'Windows 10 Pro',
            DisplayVersion: '23H2',
            CurrentMajorVersionNumber: 10,
            CurrentMinorVersionNumber: 0,
            CurrentBuildNumber: '22631',
          },
        }
      })
      const page = await suite.openPage(app)
      // The service refuses the first send on purpose: the browser notes the refusal and the dialog logs it.
      expectPageErrors(page, commandRefusal('submit_feedback'), /\[feedback\] submission_failed/)
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(app.url).origin })
      await navigateTo(page, 'settings')
      await page.locator('[data-setting="feedback"] button').click()
      const panel = page.locator('.qf-dialog')
      await panel.locator('textarea').fill('The scan screen could say more about what it found.')
      await panel.locator('select').selectOption('suggestion')

      await panel.locator('input[type="file"]').setInputFiles([
        { name: 'screen.png', mimeType: 'image/png', buffer: PNG },
        { name: 'Quillfern.log', mimeType: '', buffer: Buffer.from('[2026-12-15][01:00:00][app][INFO] started\n') },
        { name: 'remove me.txt', mimeType: 'text/plain', buffer: Buffer.from('not wanted\n') },
      ])
      const items = panel.locator('.qf-feedback__attachments li')
      await until(async () => (await items.count()) === 3, 'three attachments staged')
      const drafts = () => draftFiles(sandbox.root)
      assert.equal(drafts().length, 3, 'one draft file per attachment')
      await items.filter({ hasText: 'remove me.txt' }).getByRole('button', { name: enUS.settings.feedbackDialog.removeAttachment }).click()
      await until(async () => (await items.count()) === 2, 'the attachment removed')
      await until(async () => drafts().length === 2, 'its draft file deleted')

      // The service refuses the first send: the dialog says so and keeps everything for a retry.
      await panel.locator('[data-action="submit-feedback"]').click()
      const failure = panel.locator('.qf-feedback__submit-error')
      await failure.waitFor()
      assert.equal((await failure.textContent()).trim(), enUS.errors.operationFailed)
      assert.equal(await items.count(), 2)
      await app.waitForOutput('feedback_submission_rejected request_id=')
      await app.waitForOutput('command_failed operation=submit_feedback error=feedback_server_rejected')
      saveArtifact('feedback-refused-with-attachments.png', await page.screenshot())

      await panel.locator('[data-action="submit-feedback"]').click()
      const done = panel.locator('.qf-feedback__done')
      await done.waitFor()
      assert.match(await done.textContent(), /FB-2026-0042/)
      assert.equal(await items.count(), 0)
      await until(async () => drafts().length === 0, 'the sent drafts deleted')

      assert.equal(service.requests.length, 2)
      const [first, second] = service.requests.map(formParts)
      const firstPayload = JSON.parse(first[0].bytes.toString('utf8'))
      const payload = JSON.parse(second[0].bytes.toString('utf8'))
      assert.equal(payload.requestId, firstPayload.requestId, 'a retry sends the same request id')
      assert.deepEqual(
        { ...payload, requestId: undefined },
        {
          schemaVersion: 1,
          requestId: undefined,
          category: 'suggestion',
          content: 'The scan screen could say more about what it found.',
          email: null,
          platform: 'windows',
          architecture: 'x86_64',
          appVersion: payload.appVersion,
          osVersion: '10.0.22631',
          locale: 'en-US',
        },
      )
      assert.deepEqual(
        second.map(({ name, fileName, type }) => ({ name, fileName, type })),
        [
          { name: 'payload', fileName: null, type: 'application/json' },
          { name: 'attachment', fileName: 'screen.png', type: 'image/png' },
          { name: 'attachment', fileName: 'Quillfern.log', type: 'text/plain' },
          { name: 'diagnosticLog', fileName: 'Quillfern-diagnostics.zip', type: 'application/zip' },
        ],
      )
      assert.deepEqual(second[1].bytes, PNG)
      assert.ok(second[3].bytes.subarray(0, 4).equals(Buffer.from('PK\x03\x04', 'latin1')), 'a ZIP archive of the logs')
      await app.waitForOutput('feedback_submission_completed request_id=')

      // The reference can be copied.
      await done.getByRole('button', { name: enUS.common.copy }).click()
      await done.getByRole('button', { name: enUS.common.copied }).waitFor()
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'FB-2026-0042')
      saveArtifact('feedback-submitted.png', await page.screenshot())
    } finally {
      await service.close()
    }
  })
})
