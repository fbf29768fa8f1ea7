// Node projects beyond those a clean-up scan offers, in headless Chromium against the real
// executable in loopback mode: a profile with 110 projects is offered the 96 most recently changed
// and told of the 14 others; once the offered ones are cleaned, the next scan does not say that
// nothing was found while projects wait: it offers them, or keeps telling how many wait. Two rounds,
// with screenshots of each.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { browserSuite, enUS, saveArtifact, until } from './harness.mjs'

const PROJECTS = 110
const OFFERED = 96
const NODE_RULE = 'project.node-build-artifacts'

const squeeze = (text) => text.replace(/\s+/g, ' ').trim()
const notOffered = (count) => enUS.cleanup.projectsNotOffered.split(' | ')[count === 1 ? 0 : 1].replace('{count}', String(count))

describe('projects a clean-up scan did not offer', () => {
  const suite = browserSuite()

  test('are told of after the offered ones are cleaned, never as nothing found', { timeout: 300_000 }, async () => {
    const { sandbox, app } = await suite.application()
    const code = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'code')
    // Each project is changed a minute after the one before: the last 96 are the most recent.
    const start = Date.now() / 1000 - PROJECTS * 60
    for (let index = 0; index < PROJECTS; index++) {
      const project = path.join(code, `app-${String(index).padStart(3, '0')}`)
      fs.mkdirSync(path.join(project, 'node_modules', 'pad'), { recursive: true })
      fs.writeFileSync(path.join(project, 'package.json'), '{}')
      fs.writeFileSync(path.join(project, 'node_modules', 'pad', 'index.js'), 'module.exports = 1'.repeat(50))
      const when = start + index * 60
      for (const folder of [path.join(project, 'node_modules', 'pad'), path.join(project, 'node_modules'), project]) fs.utimesSync(folder, when, when)
    }
    const remaining = () => fs.readdirSync(code).filter((name) => fs.existsSync(path.join(code, name, 'node_modules'))).length

    const page = await suite.openPage(app)
    const group = page.locator('.qf-cleanup-group[data-group="project"]')
    const note = group.locator('.qf-cleanup-group__note')

    async function scan(round) {
      await page.locator('[data-action="scan"]').click()
      await page.locator('[data-cleanup="summary"]').waitFor({ timeout: 120_000 })
      await until(async () => !(await page.locator('[data-action="scan"]').isDisabled()), 'the scan to end', 120_000)
      saveArtifact(`cleanup-projects-round-${round}.png`, await page.screenshot({ fullPage: true }))
    }

    /** Cleans the node projects offered (and nothing else), through the plan and the result. */
    async function cleanProjects() {
      await page.locator('[data-cleanup="selection-mode"]').selectOption('none')
      await group.locator(`.qf-cleanup-rule[data-rule-id="${NODE_RULE}"] .qf-cleanup-rule__row input[type="checkbox"]`).check()
      await page.locator('[data-action="clean"]').click()
      await page.locator('[data-cleanup="plan"]').waitFor()
      await page.locator('.qf-dialog [data-action="continue"]').click()
      await page.locator('[data-cleanup="result"]').waitFor({ timeout: 120_000 })
      await page.locator('.qf-dialog [data-action="close-result"]').click()
      await until(async () => (await page.locator('.qf-dialog').count()) === 0, 'the result closed')
    }

    // Round one: 96 offered, 14 told of.
    await scan(1)
    assert.equal(squeeze(await note.textContent()), notOffered(PROJECTS - OFFERED))
    // The line sits inside the panel, clear of its left edge.
    const [panel, line] = await Promise.all([group.boundingBox(), note.evaluate((element) => {
      const text = document.createRange()
      text.selectNodeContents(element)
      return text.getBoundingClientRect().left
    })])
    assert.ok(line - panel.x >= 12, `the note starts ${line - panel.x} px from the panel's edge`)
    await cleanProjects()
    assert.equal(remaining(), PROJECTS - OFFERED)

    // Round two: the projects that wait are offered, or still told of; never "nothing found".
    await scan(2)
    assert.equal(await page.locator('[data-cleanup="nothing"]').count(), 0)
    await group.waitFor()
    const offeredNow = group.locator(`.qf-cleanup-rule[data-rule-id="${NODE_RULE}"]`)
    if ((await offeredNow.count()) > 0) {
      // The remaining projects are offered now: clean them too, and nothing waits after that.
      assert.equal(await note.count(), 0)
      await cleanProjects()
      assert.equal(remaining(), 0)
      await scan(3)
      assert.equal(await page.locator('.qf-cleanup-group[data-group="project"]').count(), 0)
    } else {
      assert.equal(squeeze(await note.textContent()), notOffered(PROJECTS - OFFERED))
      assert.equal(remaining(), PROJECTS - OFFERED)
    }
  })
})
