// The storage screens with long and changing results, in headless Chromium against the real
// executable in loopback mode: a duplicate result of 2,000 groups (the duplicate commands answered by
// the test in the browser) measured as a user meets it — ticking a box, keep-one, "Show more" and
// scrolling — with the figures printed (no timed assertion); keep-one over a result held in pages;
// plural forms and locale-formatted counts in English and Japanese; the disk analysis list's count and
// size of the items beyond the ones it shows; and a large-file query superseded by a threshold change,
// which shows no failure.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import {
  browserSuite,
  chooseStorageFolder,
  commandRefusal,
  enUS,
  expectPageErrors,
  formatBytes,
  jaJP,
  makeFolderOnDrive,
  navigateTo,
  saveArtifact,
  until,
  writeRandom,
} from './harness.mjs'

const KIB = 1024
const MIB = 1024 * KIB
const ROOT = 'C:\\Users\\alice\\Documents\\dups'

/** Group `index` of a scripted result: two copies of a file, every fifth one a video. */
function scriptedGroup(index) {
  const name = `file${index}.${index % 5 === 0 ? 'mp4' : 'bin'}`
  const copies = [`${ROOT}\\a\\${index % 50}\\${name}`, `${ROOT}\\backup\\${index % 50}\\${name}`]
  return {
    id: String(index).padStart(16, '0'),
    hash: index.toString(16).padStart(64, '0'),
    kind: 'file',
    bytesPerFile: 300 * KIB,
    fileCountPerEntry: 1,
    reclaimableBytes: 300 * KIB,
    entries: copies.map((copy, copyIndex) => ({
      name,
      path: copy,
      parentPath: copy.slice(0, copy.lastIndexOf('\\')),
      bytes: 300 * KIB,
      allocatedBytes: 300 * KIB,
      modifiedAtMs: 1_767_225_600_000 + copyIndex,
    })),
  }
}

/**
 * Answers the duplicate commands in the page from `groups`: the scan gives the first 40 (as the back
 * end does) and the rest come in pages. Returns the requests seen.
 */
async function scriptDuplicates(page, groups, { scannedFileCount = 4_000 } = {}) {
  const requests = []
  const answer = (route, body) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) })
  await page.route('**/ipc/*_duplicate_*', async (route) => {
    const command = new URL(route.request().url()).pathname.split('/').pop()
    const args = JSON.parse(route.request().postData() || '{}')
    requests.push({ command, args })
    if (command === 'find_duplicate_files') {
      const shown = groups.slice(0, 40)
      return answer(route, {
        scanId: 9,
        roots: args.roots,
        scannedAtMs: Date.now(),
        scannedFileCount,
        skippedCount: 0,
        duplicateFileCount: groups.length * 2,
        totalDuplicateBytes: groups.length * 600 * KIB,
        reclaimableBytes: groups.length * 300 * KIB,
        totalGroupCount: groups.length,
        returnedGroupCount: groups.length,
        truncated: false,
        groups: shown,
      })
    }
    if (command === 'get_duplicate_file_groups') {
      const end = Math.min(groups.length, args.offset + Math.min(args.limit, 100))
      return answer(route, {
        scanId: 9,
        offset: args.offset,
        nextOffset: end < groups.length ? end : null,
        totalCount: groups.length,
        groups: groups.slice(args.offset, end),
      })
    }
    if (command === 'delete_duplicate_files_permanently') {
      return answer(route, { removedPaths: args.candidates.map((candidate) => candidate.path), failed: [], releasedBytes: 300 * KIB })
    }
    return route.fallback()
  })
  return requests
}

/** Milliseconds from running `action` in the page until the next frame after `done()` holds. */
function timed(page, action, done) {
  return page.evaluate(
    async ([actionSource, doneSource]) => {
      const act = new Function(`return (${actionSource})()`)
      const finished = new Function(`return (${doneSource})()`)
      const started = performance.now()
      await act()
      for (;;) {
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)))
        if (finished()) return performance.now() - started
        if (performance.now() - started > 60_000) throw new Error('the screen did not settle')
      }
    },
    [action.toString(), done.toString()],
  )
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.floor(sorted.length / 2)]
}

async function scanScripted(page, sandbox) {
  // The finder's commands are answered by the test; the folder itself is checked by the executable.
  makeFolderOnDrive(sandbox, ROOT)
  await navigateTo(page, 'duplicate-files')
  await chooseStorageFolder(page, ROOT)
  await page.locator('[data-action="find"]').click()
  await page.locator('.qf-duplicates__table').waitFor()
}

const groupCount = async (page) => Number(await page.locator('.qf-duplicates__table').getAttribute('data-group-count'))

describe('long results and their figures', () => {
  const suite = browserSuite()

  test('2,000 duplicate groups: tick, keep-one, show more and scrolling (figures printed)', { timeout: 180_000 }, async () => {
    const { sandbox, app } = await suite.application()
    const page = await suite.openPage(app)
    const groups = Array.from({ length: 2_000 }, (_, index) => scriptedGroup(index))
    await scriptDuplicates(page, groups)
    await scanScripted(page, sandbox)

    // "Show more" 49 times, to every group: the cost of each click, which must not grow.
    const showMore = []
    for (let click = 0; click < 49; click += 1) {
      const before = await groupCount(page)
      const ms = await timed(
        page,
        () => document.querySelector('[data-action="show-more"]').click(),
        new Function(`return Number(document.querySelector('.qf-duplicates__table').dataset.groupCount) > ${before}`),
      )
      showMore.push(ms)
    }
    assert.equal(await groupCount(page), 2_000)
    // The list draws what is in view, whatever the length.
    const drawnRows = await page.locator('.qf-duplicates__row, .qf-duplicates__group').count()
    assert.ok(drawnRows < 200, `${drawnRows} rows drawn for 6,000`)

    // Ticking one copy's box.
    const ticks = []
    for (let round = 0; round < 5; round += 1) {
      ticks.push(
        await timed(
          page,
          () => document.querySelectorAll('.qf-duplicates__row input[type="checkbox"]:not(:disabled)')[1].click(),
          () => true,
        ),
      )
    }

    // Scrolling the list for a second: frames drawn, beside the frames this browser draws doing
    // nothing (the machine's own ceiling), so that the ratio means something on any machine.
    const framesPerSecond = (scroll) =>
      page.evaluate(async (scrolling) => {
        const list = document.querySelector('.qf-duplicates__table .qf-virtual-list')
        let count = 0
        const started = performance.now()
        await new Promise((resolve) => {
          const step = () => {
            count += 1
            if (scrolling) list.scrollTop += 120
            if (performance.now() - started < 1_000) requestAnimationFrame(step)
            else resolve()
          }
          requestAnimationFrame(step)
        })
        return (count * 1_000) / (performance.now() - started)
      }, scroll)
    const idleFrames = await framesPerSecond(false)
    const frames = await framesPerSecond(true)
    saveArtifact('duplicate-files-2000-groups.png', await page.screenshot())

    // Keep-one over every group.
    await page.evaluate(() => document.querySelector('[data-action="clear-selection"]:not(:disabled)')?.click())
    await until(async () => (await page.locator('[data-duplicate-files="selection"]').count()) === 0, 'an empty selection')
    const keepOne = await timed(
      page,
      () => document.querySelector('[data-action="smart-select"]').click(),
      () => (document.querySelector('[data-duplicate-files="selection"]')?.textContent ?? '').includes('2,000'),
    )

    const figures = {
      groups: 2_000,
      rows: 6_000,
      drawnRows,
      tickMedianMs: Math.round(median(ticks)),
      keepOneMs: Math.round(keepOne),
      showMoreFirstMs: Math.round(showMore[0]),
      showMoreMedianMs: Math.round(median(showMore)),
      showMore49thMs: Math.round(showMore[48]),
      scrollFramesPerSecond: Math.round(frames),
      idleFramesPerSecond: Math.round(idleFrames),
      scrollToIdleRatio: Number((frames / idleFrames).toFixed(2)),
    }
    console.log(`duplicate list bench: ${JSON.stringify(figures)}`)
  })

  test('keep-one over a paged result loads every page first and counts every group', { timeout: 90_000 }, async () => {
    const { sandbox, app } = await suite.application()
    const page = await suite.openPage(app)
    const groups = Array.from({ length: 161 }, (_, index) => scriptedGroup(index))
    const requests = await scriptDuplicates(page, groups)
    await scanScripted(page, sandbox)
    // Only 40 groups are loaded: the screen says its category counts cover only those.
    const note = page.locator('[data-duplicate-files="loaded-only"]')
    await note.waitFor()
    assert.match(await note.textContent(), /40 groups loaded so far, not all 161 groups/)
    saveArtifact('duplicate-files-loaded-only.png', await page.screenshot())

    await page.locator('[data-action="smart-select"]').click()
    const selection = page.locator('[data-duplicate-files="selection"]')
    await until(async () => (await selection.count()) > 0 && (await selection.textContent()).includes('161'), 'every group selected')
    assert.deepEqual(
      requests.filter((request) => request.command === 'get_duplicate_file_groups').map((request) => [request.args.offset, request.args.limit]),
      [[40, 100], [140, 100]],
    )
    assert.equal(await note.count(), 0, 'every group is loaded: no partial-count note')
    // 161 copies chosen, one per group; the category tabs count the whole result.
    assert.equal((await page.locator('[data-category="all"]').textContent()).trim(), `${enUS.fileCategories.all} (161)`)
    assert.equal((await page.locator('[data-category="video"]').textContent()).trim(), `${enUS.fileCategories.video} (33)`)
    assert.equal(await groupCount(page), 40, 'the list still draws 40 groups at a time')
    saveArtifact('duplicate-files-keep-one-all.png', await page.screenshot())
  })

  test('plural forms and locale-formatted counts in en-US and ja-JP', { timeout: 90_000 }, async () => {
    const { sandbox, app } = await suite.application()
    const page = await suite.openPage(app)
    await scriptDuplicates(page, [scriptedGroup(1)], { scannedFileCount: 1_088 })
    await scanScripted(page, sandbox)
    const summary = page.locator('[data-duplicate-files="summary"]')
    const text = async (selector) => (await page.locator(selector).textContent()).replace(/\s+/g, ' ').trim()
    assert.equal(await text('[data-duplicate-files="summary"]'), '1 group · 2 copies · 300 KB can be freed')
    assert.match(await text('.qf-duplicates__totals'), /1,088 files scanned/)
    assert.match(await text('.qf-duplicates__group'), /2 copies/)
    // Each copy's box names its folder as well as its file: the copies share the name.
    assert.deepEqual(
      await page.locator('.qf-duplicates__row input[type="checkbox"]').evaluateAll((boxes) => boxes.map((box) => box.getAttribute('aria-label'))),
      [`file1.bin in ${ROOT}\\a\\1`, `file1.bin in ${ROOT}\\backup\\1`],
    )

    // One copy deleted: the toast in the singular.
    await page.locator('.qf-duplicates__row input[type="checkbox"]:not(:disabled)').first().check()
    await page.locator('[data-action="delete-selected"]').click()
    const dialog = page.locator('.qf-dialog')
    assert.match(await dialog.textContent(), /1 copy \(300 KB\) will be deleted permanently/)
    await dialog.locator('[data-action="confirm"]').click()
    const toast = page.locator('.qf-toast[data-toast-id="duplicate-file-delete-result"]')
    await toast.waitFor()
    assert.match(await toast.textContent(), /1 copy deleted, 300 KB freed/)
    saveArtifact('plurals-en-US.png', await page.screenshot())

    // The same in Japanese, on a fresh scan.
    await navigateTo(page, 'settings')
    await page.locator('select[data-setting="language"]').selectOption('ja-JP')
    await until(async () => (await page.locator('html').getAttribute('lang')) === 'ja-JP', 'the Japanese locale')
    await navigateTo(page, 'duplicate-files')
    await page.locator('[data-action="find"]').click()
    await until(async () => (await summary.count()) > 0 && (await summary.textContent()).includes('グループ'), 'the Japanese summary')
    const expected = jaJP.duplicateFiles.summary
      .replace('{groups}', jaJP.duplicateFiles.groupCount.replace('{count}', '1'))
      .replace('{files}', jaJP.duplicateFiles.copies.replace('{count}', '2'))
      .replace('{size}', '300 KB')
    assert.equal(await text('[data-duplicate-files="summary"]'), expected)
    assert.match(await text('.qf-duplicates__totals'), new RegExp(jaJP.duplicateFiles.scanned.replace('{count}', '1,088')))
    saveArtifact('plurals-ja-JP.png', await page.screenshot())

    // Japanese at 1280 px: no sidebar label is cut off.
    const clipped = await page.locator('nav.qf-sidebar .qf-sidebar__label').evaluateAll((labels) =>
      labels.filter((label) => label.scrollWidth > label.clientWidth + 1 || label.scrollHeight > label.clientHeight + 1).map((label) => label.textContent),
    )
    assert.deepEqual(clipped, [])
    const keeper = page.locator('[data-setting="duplicate-keeper-rule"]')
    assert.ok(
      await keeper.evaluate((select) => select.scrollWidth <= select.clientWidth + 1 || select.title.length > 0),
      'the keeper choice fits or names itself in full',
    )
    saveArtifact('duplicate-files-ja-JP-1280.png', await page.screenshot())
  })

  test('disk analysis says how many more items there are beyond the 80 it lists, and their size', { timeout: 90_000 }, async () => {
    const { sandbox, app } = await suite.application()
    const folder = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'Documents', 'many')
    // 90 files of distinct sizes: the 10 smallest are not listed.
    for (let index = 1; index <= 90; index += 1) writeRandom(path.join(folder, `f${String(index).padStart(2, '0')}.bin`), index * 4 * KIB)
    const allocated = (index) => fs.statSync(path.join(folder, `f${String(index).padStart(2, '0')}.bin`)).blocks * 512
    let hidden = 0
    for (let index = 1; index <= 10; index += 1) hidden += allocated(index)

    const page = await suite.openPage(app)
    await navigateTo(page, 'analysis')
    await chooseStorageFolder(page, 'C:\\Users\\alice\\Documents\\many')
    await page.locator('[data-action="analyze"]').click()
    const more = page.locator('[data-analysis="more"]')
    await more.waitFor({ timeout: 60_000 })
    const expected = enUS.analysis.moreItems.split(' | ')[1].replace('{count}', '10').replace('{size}', formatBytes(hidden))
    assert.equal((await more.textContent()).trim(), expected)
    await page.locator('[data-view="table"]').click()
    assert.equal(Number(await page.locator('.qf-analysis__table .qf-virtual-list').getAttribute('data-item-count')), 80)
    saveArtifact('analysis-more-items.png', await page.screenshot())
  })

  test('disk analysis rows add up to the total it shows: a small file counts the clusters its folder counts', { timeout: 90_000 }, async () => {
    const { sandbox, app } = await suite.application()
    const folder = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'Documents', 'Data')
    writeRandom(path.join(folder, 'old', 'x.txt'), 5)
    writeRandom(path.join(folder, 'keep.txt'), 4)
    const allocated = (relative) => fs.statSync(path.join(folder, relative)).blocks * 512
    const old = allocated(path.join('old', 'x.txt'))
    const keep = allocated('keep.txt')
    assert.notEqual(keep, 4, 'the host file system stores small files in whole blocks')

    const page = await suite.openPage(app)
    await navigateTo(page, 'analysis')
    await chooseStorageFolder(page, 'C:\\Users\\alice\\Documents\\Data')
    await page.locator('[data-action="analyze"]').click()
    const total = page.locator('[data-analysis="total"]')
    await total.waitFor({ timeout: 60_000 })
    assert.equal((await total.textContent()).trim(), enUS.analysis.total.replace('{size}', formatBytes(old + keep)))
    await page.locator('[data-view="table"]').click()
    const row = (suffix) => page.locator(`.qf-analysis__row[data-path$="${suffix}"]`)
    assert.equal((await row('keep.txt').locator('[data-column="size"]').textContent()).trim(), formatBytes(keep))
    assert.equal((await row('old').locator('[data-column="size"]').textContent()).trim(), formatBytes(old))
    // The shares of the rows make up the whole.
    const shares = await page.locator('.qf-analysis__row [role="cell"]:nth-child(3)').allTextContents()
    assert.ok(Math.abs(shares.reduce((sum, share) => sum + Number.parseFloat(share), 0) - 100) < 0.15, shares.join(' + '))
    saveArtifact('analysis-rows-add-up.png', await page.screenshot())
  })

  test('a large-file query superseded by a threshold change shows no failure', { timeout: 120_000 }, async () => {
    const { sandbox, app } = await suite.application()
    const folder = path.join(sandbox.root, 'drives', 'C', 'Users', 'alice', 'Downloads')
    writeRandom(path.join(folder, 'big.iso'), 120 * MIB)
    writeRandom(path.join(folder, 'middle.iso'), 60 * MIB)
    const page = await suite.openPage(app)
    // Released together, the held query and the cancel reach the host in either order: when the
    // query comes first, the cancel ends it and the host answers operationCancelled (status 500),
    // which the screen ignores for a superseded query.
    expectPageErrors(page, commandRefusal('find_large_files'))
    // The first query waits in the browser until the screen asks for a cancel: the change of
    // threshold is made while it runs, whatever this machine's speed.
    const seen = []
    let releaseFirst
    const cancelled = new Promise((resolve) => (releaseFirst = resolve))
    await page.route('**/ipc/*large_files*', async (route) => {
      const command = new URL(route.request().url()).pathname.split('/').pop()
      seen.push([command, JSON.parse(route.request().postData() || '{}').minimumBytes ?? null])
      if (command === 'cancel_large_files') releaseFirst()
      if (command === 'find_large_files' && seen.filter(([name]) => name === 'find_large_files').length === 1) await cancelled
      await route.continue()
    })
    await navigateTo(page, 'large-files')
    await chooseStorageFolder(page, 'C:\\Users\\alice\\Downloads')
    await page.locator('[data-action="find"]').click()
    const card = page.locator('.qf-operation-progress')
    await card.waitFor()
    // While it runs, the elapsed time counts as m:ss and the live region (the stage) stays quiet.
    const announcement = card.locator('[data-progress="announcement"]')
    const spoken = await announcement.textContent()
    const elapsedBefore = await card.locator('[data-progress="elapsed"]').textContent()
    await new Promise((resolve) => setTimeout(resolve, 2_200))
    const elapsedAfter = await card.locator('[data-progress="elapsed"]').textContent()
    assert.match(elapsedAfter.trim(), new RegExp(`^${enUS.loading.elapsed.replace('{time}', '\\d+:\\d\\d')}$`))
    assert.notEqual(elapsedAfter, elapsedBefore, 'the clock moves')
    assert.equal(await announcement.textContent(), spoken, 'the announcement does not follow the clock')
    assert.equal(await announcement.getAttribute('aria-live'), 'polite')
    assert.equal(await card.getAttribute('aria-live'), null, 'the card itself is not a live region')
    saveArtifact('large-files-progress.png', await page.screenshot())
    await page.locator('[data-setting="large-file-threshold"]').selectOption(String(50 * MIB))
    const rows = page.locator('.qf-large-files__row')
    await until(async () => (await rows.count()) === 2, 'both files at the new threshold', 60_000)
    assert.deepEqual(seen, [
      ['find_large_files', 100 * MIB],
      ['cancel_large_files', null],
      ['find_large_files', 50 * MIB],
    ])
    assert.equal(await page.locator('[data-large-files="failed"]').count(), 0)
    assert.equal(await page.locator('.qf-toast[data-toast-id="application-error"]').count(), 0)
    assert.equal(await page.locator('[data-scan="cancelled"]').count(), 0, 'a superseded query is not a cancelled one either')
    saveArtifact('large-files-superseded.png', await page.screenshot())
  })
})
