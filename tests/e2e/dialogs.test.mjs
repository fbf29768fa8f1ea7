// The dialogs in headless Chromium against the real executable in loopback mode: for every dialog,
// where the focus starts (a destructive confirmation on its safe choice), that Tab and Shift+Tab stay
// inside while the page behind is inert, that Escape closes it from anywhere (focus on the page's
// body included), and that the focus returns to the control that opened it. Also the feedback
// dialog without a configured feedback service: it says so before anything is written, never shows a
// report as sent, and shows the issue page's address where this window cannot open it.
import assert from 'node:assert/strict'
import path from 'node:path'
import { describe, test } from 'node:test'
import {
  appendHistoryRecords,
  browserSuite,
  chooseStorageFolder,
  enUS,
  navigateTo,
  saveArtifact,
  until,
  writeRandom,
} from './harness.mjs'

const MIB = 1024 * 1024

/** What the page's focus is on: the dialog it is in (by title), and the element's own marks. */
function focusState(page) {
  return page.evaluate(() => {
    const active = document.activeElement
    const dialog = active?.closest('[role="dialog"]')
    return {
      inDialog: dialog ? dialog.getAttribute('aria-label') : null,
      action: active?.dataset?.action ?? null,
      marker: active?.dataset?.opener ?? null,
      tag: active?.tagName ?? null,
    }
  })
}

/**
 * The dialogs: how each one is opened (a control the test marks as the opener first), and the
 * action of the element that must have the focus first (null: anything inside the dialog).
 */
const dialogs = [
  {
    name: 'feedback',
    title: enUS.settings.feedbackDialog.title,
    async open(page) {
      await navigateTo(page, 'settings')
      return page.locator('[data-setting="feedback"] button')
    },
    initial: null,
  },
  {
    name: 'about',
    title: null,
    async open(page) {
      await navigateTo(page, 'settings')
      return page.locator('[data-setting="about"] button').first()
    },
    initial: null,
  },
  {
    name: 'clean-up volumes',
    title: null,
    async open(page) {
      await navigateTo(page, 'cleanup')
      await page.locator('[data-action="scan-scope"]').click()
      return page.locator('[data-scope="volumes"]')
    },
    initial: null,
    // The opener sits in a menu that closes when the dialog opens: focus goes back to the menu's button.
    returnsTo: 'scan-scope',
  },
  {
    name: 'clear history (destructive)',
    title: enUS.history.confirmClear.title,
    async open(page, context) {
      await appendHistoryRecords(await context.storageRoot(), 'dialog-test', 2)
      await navigateTo(page, 'history')
      const clear = page.locator('[data-action="clear-history"]')
      await until(async () => clear.isEnabled(), 'records to clear')
      return clear
    },
    initial: 'cancel',
  },
  {
    name: 'delete large files (destructive)',
    title: enUS.largeFiles.confirmDelete.title,
    async open(page, context) {
      writeRandom(path.join(context.driveC, 'Users', 'alice', 'Downloads', 'big.iso'), 110 * MIB)
      await navigateTo(page, 'large-files')
      await chooseStorageFolder(page, 'C:\\Users\\alice\\Downloads')
      await page.locator('[data-action="find"]').click()
      const row = page.locator('.qf-large-files__row[data-path$="\\\\big.iso"]')
      await row.waitFor({ timeout: 60_000 })
      return row.locator('[data-action="delete"]')
    },
    initial: 'cancel',
  },
]

describe('dialogs and the keyboard', () => {
  const suite = browserSuite()

  test('every dialog keeps the focus, closes on Escape from anywhere and gives the focus back', { timeout: 240_000 }, async () => {
    const { sandbox, app } = await suite.application()
    const driveC = path.join(sandbox.root, 'drives', 'C')
    const context = {
      driveC,
      // The first listing creates the lock file beside the data folder: that is the storage root.
      async storageRoot() {
        await app.post('ipc/list_history', '{}')
        return path.dirname(path.dirname(sandbox.findFiles('history.lock')[0]))
      },
    }
    const page = await suite.openPage(app)
    const table = []

    for (const dialog of dialogs) {
      const opener = await dialog.open(page, context)
      await opener.evaluate((element) => (element.dataset.opener = 'yes'))
      await opener.focus()
      await page.keyboard.press('Enter')
      const panel = page.locator('[role="dialog"][aria-modal="true"]').last()
      await panel.waitFor()
      await until(async () => (await focusState(page)).inDialog !== null, `${dialog.name}: focus inside`)
      const title = await panel.getAttribute('aria-label')
      if (dialog.title) assert.equal(title, dialog.title, dialog.name)
      const first = await focusState(page)
      if (dialog.initial) assert.equal(first.action, dialog.initial, `${dialog.name}: the safe choice has the focus`)

      // The page behind is inert while the dialog is open.
      assert.equal(await page.locator('#app .qf-app-shell').evaluate((shell) => shell.inert), true, `${dialog.name}: inert page`)

      // Tab and Shift+Tab wrap inside the dialog.
      let stayed = true
      for (let step = 0; step < 25; step += 1) {
        await page.keyboard.press(step % 5 === 4 ? 'Shift+Tab' : 'Tab')
        if ((await focusState(page)).inDialog !== title) stayed = false
      }
      assert.ok(stayed, `${dialog.name}: Tab stays inside`)
      saveArtifact(`dialog-${dialog.name.replace(/\W+/g, '-')}.png`, await page.screenshot())

      // Focus knocked out to the page's body (as after a failed action); Escape still closes it.
      await page.evaluate(() => document.activeElement?.blur())
      await page.keyboard.press('Escape')
      await panel.waitFor({ state: 'detached' })
      assert.equal(await page.locator('#app .qf-app-shell').evaluate((shell) => shell.inert), false, `${dialog.name}: page live again`)
      const after = await focusState(page)
      if (dialog.returnsTo) assert.equal(after.action, dialog.returnsTo, `${dialog.name}: focus back on the menu's button`)
      else assert.equal(after.marker, 'yes', `${dialog.name}: focus back on its opener`)
      table.push({ dialog: dialog.name, initialFocus: first.action ?? first.tag, tabStaysInside: stayed, escapeFromBody: 'closed', focusReturnedTo: after.marker ? 'opener' : after.action ?? after.tag })
      await opener.evaluate((element) => delete element.dataset.opener).catch(() => undefined)
    }
    console.log('dialog focus and Escape:')
    console.table(table)
  })

  test('the feedback dialog without a configured feedback service says so before anything is written, and where to go', { timeout: 60_000 }, async () => {
    const { app } = await suite.application()
    const page = await suite.openPage(app)
    await navigateTo(page, 'settings')
    await page.locator('[data-setting="feedback"] button').click()
    const panel = page.locator('.qf-dialog')
    // Said at once, before the user writes: Send is not offered.
    const note = panel.locator('[data-feedback="not-configured"]')
    await note.waitFor()
    assert.equal((await note.textContent()).trim(), enUS.settings.feedbackDialog.notConfigured)
    assert.equal(await panel.locator('[data-action="submit-feedback"]').isDisabled(), true, 'nothing can be sent')
    await panel.locator('textarea').fill('The scan screen could say more about what it found.')
    assert.equal(await panel.locator('[data-action="submit-feedback"]').isDisabled(), true, 'not even once written')
    assert.equal(await panel.locator('.qf-feedback__done').count(), 0, 'nothing claims the report was sent')
    // The issue page: this browser tab cannot have links opened for it, so its address is shown.
    await panel.getByRole('button', { name: enUS.settings.feedbackDialog.issueLink }).click()
    const address = panel.locator('[data-feedback="unopened-link"]')
    await address.waitFor()
    assert.match(await address.textContent(), /^\s*This window cannot open links\. Open this address in your browser: https:\/\/\S+\/issues\s*$/)
    assert.equal(await panel.locator('.qf-feedback__submit-error').count(), 0, 'no "Operation failed… Try again"')
    saveArtifact('feedback-not-configured.png', await page.screenshot())
    // Escape still closes it.
    await page.keyboard.press('Escape')
    await panel.waitFor({ state: 'detached' })
  })
})
