// Text contrast as Chromium draws it, in English and in Japanese, in the light and the dark theme,
// against the real executable in loopback mode: the search placeholders of the uninstall and
// startup screens, and the names and sizes of the analysis treemap's folder tiles, also hovered.
// Each colour is read from the computed style (mixes resolved by the browser) and laid over the
// backgrounds below it; every pair must reach WCAG's 4.5:1. Screenshots in the dark theme.
import assert from 'node:assert/strict'
import path from 'node:path'
import { describe, test } from 'node:test'
import { browserSuite, chooseStorageFolder, createSandbox, inLanguage, navigateTo, saveArtifact, startApp, writeRandom } from './harness.mjs'
import { installPowerShell } from './startup-sandbox.mjs'

const KIB = 1024
const FOLDER = 'C:\\Users\\alice\\Documents\\tree'

/**
 * The contrast of the text of `element` (of its `pseudo` element when given) on what lies below it:
 * its colour and every background up to the first opaque one, composited as drawn.
 */
function renderedContrast(element, pseudo) {
  const parse = (text) => {
    const rgb = /^rgba?\(([^)]*)\)$/.exec(text)
    if (rgb) {
      const [r, g, b, a = 1] = rgb[1].split(/[\s,/]+/).filter(Boolean).map(Number)
      return [r, g, b, a]
    }
    const srgb = /^color\(srgb ([^)]*)\)$/.exec(text)
    if (srgb) {
      const [r, g, b, a = 1] = srgb[1].split(/[\s/]+/).filter(Boolean).map(Number)
      return [r * 255, g * 255, b * 255, a]
    }
    throw new Error(`a colour the test does not read: ${text}`)
  }
  const over = (top, below) => [0, 1, 2].map((at) => top[at] * top[3] + below[at] * (1 - top[3])).concat(1)
  const luminance = ([r, g, b]) => {
    const channel = (value) => {
      const c = value / 255
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
    }
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)
  }
  const layers = []
  for (let node = element; node; node = node.parentElement) {
    const colour = parse(getComputedStyle(node).backgroundColor)
    if (colour[3] > 0) layers.unshift(colour)
    if (colour[3] >= 1) break
  }
  const background = layers.reduce((below, top) => over(top, below), [255, 255, 255, 1])
  const text = over(parse(getComputedStyle(element, pseudo).color), background)
  const [light, dark] = [luminance(text), luminance(background)].sort((a, b) => b - a)
  return (light + 0.05) / (dark + 0.05)
}

describe('text contrast as the page draws it', () => {
  const suite = browserSuite()

  for (const language of ['en-US', 'ja-JP']) {
    test(`${language}: placeholders and treemap tiles reach 4.5:1 in both themes`, { timeout: 120_000 }, async () => {
      const sandbox = createSandbox()
      suite.cleanups.push(async () => sandbox.remove())
      installPowerShell(sandbox) // for the startup scan's packaged tasks
      const app = await startApp(sandbox)
      suite.cleanups.push(async () => {
        await app.stop()
      })
      const tree = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'Documents', 'tree')
      for (const [name, bytes] of [['Videos', 600], ['Photos', 300], ['Notes', 120]]) writeRandom(path.join(tree, name, 'content.bin'), bytes * KIB)
      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      const low = []
      const check = async (what, locator, pseudo) => {
        const ratio = await locator.evaluate(renderedContrast, pseudo)
        if (ratio < 4.5) low.push(`${what}: ${ratio.toFixed(2)}`)
      }

      for (const theme of ['light', 'dark']) {
        await navigateTo(page, 'settings')
        await page.locator('[data-setting="theme"]').selectOption(theme)
        await page.waitForFunction((wanted) => document.documentElement.dataset.theme === wanted, theme)

        await navigateTo(page, 'application-uninstall')
        await page.locator('button[data-action="scan"]').click()
        await page.locator('[data-uninstall="search"]').waitFor()
        await check(`${theme} uninstall search placeholder`, page.locator('[data-uninstall="search"]'), '::placeholder')
        if (theme === 'dark') saveArtifact(`contrast-uninstall-dark-${language}.png`, await page.screenshot())

        await navigateTo(page, 'startup')
        if ((await page.locator('[data-startup="search"]').count()) === 0) await page.locator('[data-action="scan"]').click()
        await page.locator('[data-startup="search"]').waitFor()
        await check(`${theme} startup search placeholder`, page.locator('[data-startup="search"]'), '::placeholder')

        await navigateTo(page, 'analysis')
        if ((await page.locator('.qf-treemap__tile').count()) === 0) {
          await chooseStorageFolder(page, FOLDER)
          await page.locator('[data-action="analyze"]').click()
        }
        const tiles = page.locator('.qf-treemap__tile[data-kind="directory"]')
        await tiles.first().waitFor()
        assert.equal(await tiles.count(), 3)
        for (let index = 0; index < 3; index += 1) {
          const tile = tiles.nth(index)
          for (const state of ['', ' hovered']) {
            if (state) await tile.hover()
            else await page.mouse.move(0, 0)
            await check(`${theme} folder tile ${index}${state} name`, tile.locator('.qf-treemap__name'))
            await check(`${theme} folder tile ${index}${state} size`, tile.locator('.qf-treemap__size'))
          }
        }
        if (theme === 'dark') saveArtifact(`contrast-treemap-dark-${language}.png`, await page.screenshot())
      }
      assert.deepEqual(low, [])
    })
  }
})
