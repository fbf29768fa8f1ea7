// The large-file and duplicate lists where little room is left, in headless Chromium against the
// real executable in loopback mode (the two finders' answers scripted in the browser, with long
// names): at 200 % zoom of a 1280 × 800 window (a 640 × 400 page drawn at twice the pixels) and in an
// 800 × 600 window, in English and Japanese. Whatever the room, the column headers do not overlap,
// every name keeps a readable width and carries its whole name and folder as its tooltip, so that a
// user can always tell which item a row deletes. Screenshots of each are kept for a person to look at.
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { browserSuite, chooseStorageFolder, inLanguage, makeFolderOnDrive, navigateTo, saveArtifact, until } from './harness.mjs'

const KIB = 1024
const MIB = 1024 * KIB
const ROOT = 'C:\\Users\\alice\\Documents\\Projects\\Quarterly reports archive'
/** The narrowest a name may get, in CSS pixels: room for about a dozen characters. */
const MINIMUM_NAME_WIDTH = 80

const NAMES = [
  'Xenon Agent 0.9.4 installer for the quarterly review meeting.iso',
  'Xenon Agent 0.9.5 installer for the quarterly review meeting.iso',
  'Xenon Agent 0.9.6 installer for the quarterly review meeting.iso',
  'holiday video 2024 – family trip to the mountains (full length).mkv',
  '写真アルバム 2023 年夏の旅行 バックアップ.zip',
]

function largeFilesAnswer(args) {
  const entries = Array.from({ length: 2_000 }, (_, index) => {
    const name = `${String(index).padStart(4, '0')} ${NAMES[index % NAMES.length]}`
    const folder = `${ROOT}\\${index % 3 === 0 ? 'Very long folder name that keeps going' : 'media'}`
    return { path: `${folder}\\${name}`, name, parentPath: folder, bytes: (4_000 - index) * MIB, modifiedAtMs: 1_767_225_600_000 }
  })
  return {
    scanId: 3,
    root: args.path ?? 'C:\\',
    scannedAtMs: Date.now(),
    minimumBytes: args.minimumBytes,
    totalBytes: entries.reduce((sum, entry) => sum + entry.bytes, 0) + 8_000 * 150 * MIB,
    totalCount: 10_000,
    returnedCount: 2_000,
    truncated: true,
    skippedCount: 0,
    cacheReused: false,
    entries,
  }
}

function duplicateGroup(index) {
  const name = NAMES[index % NAMES.length]
  const copies = [`${ROOT}\\${name}`, `${ROOT}\\Very long folder name that keeps going\\backup ${index}\\${name}`]
  const bytes = 300 * KIB
  return {
    id: String(index).padStart(16, '0'),
    hash: index.toString(16).padStart(64, '0'),
    kind: 'file',
    bytesPerFile: bytes,
    fileCountPerEntry: 1,
    reclaimableBytes: bytes,
    entries: copies.map((copy) => ({
      name,
      path: copy,
      parentPath: copy.slice(0, copy.lastIndexOf('\\')),
      bytes,
      allocatedBytes: bytes,
      modifiedAtMs: 1_767_225_600_000,
    })),
  }
}

async function scriptFinders(page) {
  const answer = (route, body) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) })
  await page.route('**/ipc/find_large_files', (route) => answer(route, largeFilesAnswer(JSON.parse(route.request().postData() || '{}'))))
  const groups = Array.from({ length: 12 }, (_, index) => duplicateGroup(index))
  await page.route('**/ipc/find_duplicate_files', (route) => {
    const args = JSON.parse(route.request().postData() || '{}')
    return answer(route, {
      scanId: 4,
      roots: args.roots,
      scannedAtMs: Date.now(),
      scannedFileCount: 40,
      skippedCount: 0,
      duplicateFileCount: groups.length * 2,
      totalDuplicateBytes: groups.length * 600 * KIB,
      reclaimableBytes: groups.length * 300 * KIB,
      totalGroupCount: groups.length,
      returnedGroupCount: groups.length,
      truncated: false,
      groups,
    })
  })
}

/**
 * 200 % zoom of a 1280 × 800 window: a 640 × 400 page drawn at twice the pixels. Playwright's own
 * screenshot puts its viewport back, so the picture is taken through the same session.
 */
async function zoomed(page) {
  const session = await page.context().newCDPSession(page)
  await session.send('Emulation.setDeviceMetricsOverride', { width: 640, height: 400, deviceScaleFactor: 2, mobile: false })
  return {
    screenshot: async () => Buffer.from((await session.send('Page.captureScreenshot', { format: 'png' })).data, 'base64'),
    async end() {
      await session.send('Emulation.clearDeviceMetricsOverride')
      await session.detach()
    },
  }
}

/** An 800 × 600 window. */
async function small(page) {
  await page.setViewportSize({ width: 800, height: 600 })
  return { screenshot: () => page.screenshot(), end: async () => undefined }
}

/** The boxes of the header cells and of the first rows' name cells, as the page lays them out. */
function layout(page, screen) {
  return page.evaluate((prefix) => {
    const box = (element) => {
      const rect = element.getBoundingClientRect()
      return { left: rect.left, right: rect.right, width: rect.width, visible: rect.width > 0 && getComputedStyle(element).display !== 'none' }
    }
    const headers = [...document.querySelectorAll(`.${prefix}__columns [role="columnheader"]`)].map((cell) => ({
      text: cell.textContent.trim(),
      ...box(cell),
      clipped: cell.scrollWidth > cell.clientWidth + 1 && getComputedStyle(cell).textOverflow !== 'ellipsis',
    }))
    const names = [...document.querySelectorAll(`.${prefix}__row .${prefix}__name`)].slice(0, 6).map((cell) => ({
      ...box(cell),
      title: cell.closest('[role="row"]').getAttribute('title') ?? '',
    }))
    return { headers, names, page: document.documentElement.scrollWidth - document.documentElement.clientWidth }
  }, screen)
}

function assertReadable(found, what) {
  const shown = found.headers.filter((header) => header.visible)
  for (let index = 1; index < shown.length; index += 1) {
    assert.ok(shown[index].left >= shown[index - 1].right - 0.5, `${what}: header "${shown[index].text}" overlaps "${shown[index - 1].text}"`)
  }
  for (const header of shown) assert.ok(!header.clipped, `${what}: header "${header.text}" is cut without an ellipsis`)
  assert.ok(found.names.length > 0, `${what}: rows are drawn`)
  for (const name of found.names) {
    assert.ok(name.width >= MINIMUM_NAME_WIDTH, `${what}: a name is ${name.width} px wide`)
    assert.ok(name.title.length > 0, `${what}: a row without its tooltip`)
  }
  assert.ok(found.page <= 1, `${what}: the page scrolls sideways by ${found.page} px`)
}

describe('the storage lists with little room', () => {
  const suite = browserSuite()

  for (const language of ['en-US', 'ja-JP']) {
    test(`large files and duplicates at 200 % zoom and at 800 × 600 (${language})`, { timeout: 120_000 }, async () => {
      const { sandbox, app } = await suite.application()
      const page = await suite.openPage(app, { beforeLoad: inLanguage(language) })
      await scriptFinders(page)
      // The finders' commands are answered by the test; the folder itself is checked by the executable.
      makeFolderOnDrive(sandbox, ROOT)
      const tag = language === 'en-US' ? 'en' : 'ja'

      await navigateTo(page, 'large-files')
      await chooseStorageFolder(page, ROOT)
      await page.locator('[data-action="find"]').click()
      await page.locator('.qf-large-files__row').first().waitFor()
      await page.locator('[data-large-files="unlisted"]').waitFor()
      await navigateTo(page, 'duplicate-files')
      await chooseStorageFolder(page, ROOT)
      await page.locator('[data-action="find"]').click()
      await page.locator('.qf-duplicates__row').first().waitFor()

      const sizes = [
        { name: 'zoom-200', apply: zoomed },
        { name: '800x600', apply: small },
      ]
      for (const size of sizes) {
        const view = await size.apply(page)
        for (const [screen, prefix] of [
          ['large-files', 'qf-large-files'],
          ['duplicate-files', 'qf-duplicates'],
        ]) {
          await navigateTo(page, screen)
          await page.locator(`.${prefix}__row`).first().waitFor()
          await until(async () => (await layout(page, prefix)).names.length > 0, `${screen} rows`)
          // The list itself, scrolled into view, as a person sees it after scrolling down.
          await page.evaluate((selector) => document.querySelector(selector).scrollIntoView(), `.${prefix}__columns`)
          saveArtifact(`${screen}-${size.name}-${tag}.png`, await view.screenshot())
          assertReadable(await layout(page, prefix), `${screen} ${size.name} ${language}`)
        }
        await view.end()
      }
    })
  }
})
