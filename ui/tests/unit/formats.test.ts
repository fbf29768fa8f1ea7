import { describe, expect, it } from 'vitest'
import { formatBytes, formatDateTime, formatElapsedClock, formatList, formatReleaseDate, joinSentences, percentOf, presetBytes } from '@/shared/format'
import { windowOf } from '@/shared/virtualList'
import { collapseOverlappingRoots, comparisonKey, displayPath, fileName } from '@/shared/paths'

describe('sizes', () => {
  it.each([
    [1536, 1024, '1.50 KB'],
    [150_000, 1000, '150 KB'],
    [0, 1024, '0 B'],
    [-5, 1024, '0 B'],
    [Number.NaN, 1024, '0 B'],
    [Number.POSITIVE_INFINITY, 1024, '0 B'],
    [512, 1024, '512 B'],
    [1024 ** 2, 1024, '1.00 MB'],
    [10.5 * 1024 ** 3, 1024, '10.5 GB'],
    [3 * 1024 ** 5, 1024, '3,072 TB'],
    // 1,000 to 1,023 of a unit keep their thousands separator.
    [1001 * 1024 ** 2, 1024, '1,001 MB'],
    [1023 * 1024, 1024, '1,023 KB'],
  ])('%d bytes in base %d is %s', (size, base, text) => {
    expect(formatBytes(size, base)).toBe(text)
  })

  it('turns presets into bytes of the unit base', () => {
    expect(presetBytes(100, 'MB', 1024)).toBe(104_857_600)
    expect(presetBytes(200, 'KB', 1000)).toBe(200_000)
  })

  it('clamps percentages', () => {
    expect([percentOf(5, 0), percentOf(150, 100), percentOf(-1, 10), percentOf(1, 4)]).toEqual([0, 100, 0, 25])
  })

  it('shows a dash for a missing time', () => {
    expect(formatDateTime(null, 'en-US')).toBe('—')
    expect(formatDateTime(Number.NaN, 'en-US')).toBe('—')
    expect(formatDateTime(Date.UTC(2024, 0, 2, 3, 4), 'en-US')).not.toContain(',')
  })

  it('writes a release date in the locale and shows nothing for text that is not a date', () => {
    expect(formatReleaseDate('2030-01-02T12:00:00Z', 'en-US')).toBe('January 2, 2030')
    expect(formatReleaseDate('2030-01-02T12:00:00Z', 'ja-JP')).toBe('2030年1月2日')
    expect(formatReleaseDate('2030-01-02T12:00:00Z', 'zh-CN')).toBe('2030年1月2日')
    expect(formatReleaseDate('soon', 'en-US')).toBeNull()
    expect(formatReleaseDate('', 'en-US')).toBeNull()
    expect(formatReleaseDate(null, 'en-US')).toBeNull()
  })
})

describe('Windows paths', () => {
  it('displays long-path forms in their ordinary form', () => {
    expect(displayPath('\\\\?\\UNC\\server\\share\\dir')).toBe('\\\\server\\share\\dir')
    expect(displayPath('\\\\?\\unc\\server\\share')).toBe('\\\\server\\share')
    expect(displayPath('\\\\?\\C:\\Users')).toBe('C:\\Users')
    expect(displayPath('D:\\Data')).toBe('D:\\Data')
  })

  it('gives one key to spellings of the same place', () => {
    expect(comparisonKey('C:/Users/Alice/')).toBe(comparisonKey('c:\\users\\alice'))
    expect(comparisonKey('C:\\\\')).toBe('c:\\')
    expect(comparisonKey('C:\\')).toBe('c:\\')
    expect(comparisonKey('\\\\?\\UNC\\Server\\Share\\')).toBe('\\\\server\\share')
    expect(comparisonKey('relative/Path')).toBe('relative\\Path')
  })

  it('names the last component', () => {
    expect(fileName('C:\\Users\\alice\\Downloads\\')).toBe('Downloads')
    expect(fileName('\\\\?\\C:\\data\\file.txt')).toBe('file.txt')
  })

  it('collapses overlapping roots, keeping the outer folder', () => {
    expect(collapseOverlappingRoots(['C:\\work\\sub', 'C:\\Work', 'D:\\work'])).toEqual(['C:\\Work', 'D:\\work'])
    expect(collapseOverlappingRoots(['C:\\', 'C:\\work', 'C:\\workshop'])).toEqual(['C:\\'])
    expect(collapseOverlappingRoots(['C:\\work', 'C:\\workshop'])).toEqual(['C:\\work', 'C:\\workshop'])
  })
})

describe('elapsed time as a clock', () => {
  it.each([
    [0, '0:00'],
    [9, '0:09'],
    [75, '1:15'],
    [600, '10:00'],
    [3_725, '1:02:05'],
    [-4, '0:00'],
    [Number.NaN, '0:00'],
  ])('%d s is %s', (seconds, text) => {
    expect(formatElapsedClock(seconds)).toBe(text)
  })
})

describe('the window of a long list', () => {
  // Heights 48 (a header) then 36, 36, 36 … : offsets of 10,000 rows.
  const heights = Array.from({ length: 10_000 }, (_, index) => (index % 3 === 0 ? 48 : 36))
  const offsets = new Float64Array(heights.length + 1)
  heights.forEach((height, index) => (offsets[index + 1] = offsets[index] + height))

  it('draws what is in view with the margin, wherever the list is scrolled', () => {
    expect(windowOf(offsets, 0, 400, 0)).toEqual({ start: 0, end: 10 })
    const middle = windowOf(offsets, 200_000, 600, 120)
    expect(offsets[middle.start]).toBeLessThanOrEqual(200_000 - 120)
    expect(offsets[middle.start + 1]).toBeGreaterThan(200_000 - 120)
    expect(offsets[middle.end]).toBeGreaterThanOrEqual(200_000 + 600 + 120)
    expect(middle.end - middle.start).toBeLessThan(30)
  })

  it('ends at the last item, and an empty list draws nothing', () => {
    expect(windowOf(offsets, offsets[10_000] + 500, 600, 100)).toEqual({ start: 10_000, end: 10_000 })
    expect(windowOf(offsets, offsets[10_000] - 100, 600, 0).end).toBe(10_000)
    expect(windowOf(new Float64Array(1), 0, 600, 100)).toEqual({ start: 0, end: 0 })
  })
})

describe('sentences joined as each language writes them', () => {
  it.each([
    [['Last run: Failed.', 'Nothing was changed.'], 'Last run: Failed. Nothing was changed.'],
    [['前回の実行: 失敗。', '何も変更されませんでした。'], '前回の実行: 失敗。何も変更されませんでした。'],
    [['已取消。', '需要重启。'], '已取消。需要重启。'],
    [['One.', '', '  ', 'Two.'], 'One. Two.'],
    [['上次运行：失败。', 'Windows reported an error.'], '上次运行：失败。Windows reported an error.'],
    [[], ''],
  ])('%j reads %j', (sentences, text) => {
    expect(joinSentences(sentences)).toBe(text)
  })
})

describe('lists as each language writes them', () => {
  it.each([
    ['en-US', ['Images', 'Documents', 'Other'], 'Images, Documents & Other'],
    ['en-US', ['Images', 'Other'], 'Images & Other'],
    ['en-US', ['Images'], 'Images'],
    ['ja-JP', ['画像', '文書', 'その他'], '画像、文書、その他'],
  ])('%s: %j reads %j', (locale, items, text) => {
    expect(formatList(items, locale)).toBe(text)
  })
})
