// Folders the guards never delete, on the analysis screen in headless Chromium against the real
// executable in loopback mode, in en-US and ja-JP: the Windows folder, Program Files and the folder
// that holds the profile are marked protected with the reason and offer no deletion, so that no
// confirmation is asked for what would be refused; the profile's Documents folder may be deleted,
// and its confirmation names it as the user's Documents folder. Screenshots of both.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { browserSuite, chooseStorageFolder, enUS, inLanguage, jaJP, navigateTo, saveArtifact } from './harness.mjs'

const MESSAGES = { 'en-US': enUS, 'ja-JP': jaJP }
const squeeze = (text) => text.replace(/\s+/g, ' ').trim()

describe('protected folders on the analysis screen', () => {
  const suite = browserSuite()

  for (const language of ['en-US', 'ja-JP']) {
    test(`say so before any confirmation, and the Documents folder is named as such (${language})`, { timeout: 180_000 }, async () => {
      const texts = MESSAGES[language]
      const { sandbox, app } = await suite.application()
      const driveC = path.join(sandbox.root, 'drives', 'C')
      for (const file of ['Windows/System32/kernel.dll', 'Program Files/Tool/tool.exe', 'Users/alice/Documents/report.txt', 'Data/old/file.bin']) {
        fs.mkdirSync(path.dirname(path.join(driveC, file)), { recursive: true })
        fs.writeFileSync(path.join(driveC, file), Buffer.alloc(64 * 1024, 1))
      }
      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      await navigateTo(page, 'analysis')
      const row = (windowsPath) => page.locator(`.qf-analysis__row[data-path="${windowsPath.replaceAll('\\', '\\\\')}"]`)

      async function analyse(folder) {
        await chooseStorageFolder(page, folder)
        await page.locator('[data-action="analyze"]').click()
        await page.locator('[data-analysis="total"]').waitFor({ timeout: 60_000 })
        await page.locator('[data-view="table"]').click()
      }

      await analyse('C:\\')
      for (const folder of ['C:\\Windows', 'C:\\Program Files', 'C:\\Users']) {
        await row(folder).waitFor()
        assert.equal(squeeze(await row(folder).locator('[data-analysis="protected"]').textContent()), texts.analysis.protected.badge, folder)
        assert.equal(await row(folder).locator('[data-analysis="protected"]').getAttribute('title'), texts.analysis.protected.reason)
        const remove = row(folder).locator('[data-action="delete"]')
        assert.equal(await remove.isDisabled(), true, folder)
        assert.equal(await remove.getAttribute('aria-label'), texts.analysis.protected.reason)
      }
      // A plain folder of the user's stays deletable, unmarked.
      assert.equal(await row('C:\\Data').locator('[data-analysis="protected"]').count(), 0)
      assert.equal(await row('C:\\Data').locator('[data-action="delete"]').isDisabled(), false)
      saveArtifact(`analysis-protected-${language}.png`, await page.screenshot())

      await analyse('C:\\Users\\alice')
      const documents = row('C:\\Users\\alice\\Documents')
      await documents.waitFor()
      assert.equal(await documents.locator('[data-analysis="protected"]').count(), 0)
      await documents.locator('[data-action="delete"]').click()
      const dialog = page.locator('[role="dialog"]')
      await dialog.waitFor()
      const said = squeeze(await dialog.textContent())
      const named = texts.analysis.confirmDelete.userFolder.replace('{name}', 'Documents').split('{size}')[0]
      assert.ok(said.includes(named), said)
      saveArtifact(`analysis-documents-confirmation-${language}.png`, await page.screenshot())
      await page.keyboard.press('Escape')
      assert.ok(fs.existsSync(path.join(driveC, 'Users', 'alice', 'Documents', 'report.txt')))
    })
  }
})
