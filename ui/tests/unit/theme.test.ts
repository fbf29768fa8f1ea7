// The colour tokens of both themes against WCAG's 4.5:1 for text: every text colour on every
// surface it is drawn on, the tinted badges and highlights (a translucent tint over its surface),
// and the text of filled buttons on their fill.
import { describe, expect, it } from 'vitest'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'

type Rgba = [number, number, number, number]

const css = readFileSync(join(__dirname, '../../src/styles/base.css'), 'utf8')

/** The custom properties of the first rule whose selector is exactly `selector`. */
function tokens(selector: string): Map<string, string> {
  const start = css.indexOf(`${selector} {`)
  expect(start, selector).toBeGreaterThanOrEqual(0)
  const body = css.slice(css.indexOf('{', start) + 1, css.indexOf('}', start))
  const found = new Map<string, string>()
  for (const match of body.matchAll(/--(qf-[\w-]+):\s*([^;]+);/g)) found.set(match[1], match[2].trim())
  return found
}

function parseColour(text: string): Rgba {
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(text)
  if (hex) {
    const digits = hex[1].length === 3 ? [...hex[1]].map((digit) => digit + digit).join('') : hex[1]
    return [0, 2, 4].map((at) => parseInt(digits.slice(at, at + 2), 16)).concat(1) as Rgba
  }
  const rgba = /^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*(?:,\s*([\d.]+)\s*)?\)$/.exec(text)
  if (!rgba) throw new Error(`not a colour: ${text}`)
  return [Number(rgba[1]), Number(rgba[2]), Number(rgba[3]), rgba[4] === undefined ? 1 : Number(rgba[4])]
}

/** A translucent colour drawn over an opaque one. */
function over(top: Rgba, below: Rgba): Rgba {
  const alpha = top[3]
  return [0, 1, 2].map((at) => top[at] * alpha + below[at] * (1 - alpha)).concat(1) as Rgba
}

function luminance([r, g, b]: Rgba): number {
  const channel = (value: number) => {
    const c = value / 255
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
  }
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)
}

export function contrast(a: Rgba, b: Rgba): number {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x)
  return (light + 0.05) / (dark + 0.05)
}

const light = tokens(':root')
const dark = new Map([...light, ...tokens(":root[data-theme='dark']")])

const SURFACES = ['qf-bg', 'qf-chrome', 'qf-surface', 'qf-surface-sunken']
const TEXTS = [
  'qf-text',
  'qf-text-muted',
  'qf-text-faint',
  'qf-accent',
  'qf-accent-strong',
  'qf-success',
  'qf-warning',
  'qf-danger',
]
// A tinted background and the text drawn on it (badges, the current sidebar entry, notices).
const TINTS: [text: string, tint: string][] = [
  ['qf-accent', 'qf-accent-soft'],
  ['qf-accent-strong', 'qf-accent-soft'],
  ['qf-success', 'qf-success-soft'],
  ['qf-danger', 'qf-danger-soft'],
]
// A filled control and its text.
const FILLS: [text: string, fill: string][] = [
  ['qf-on-accent', 'qf-accent'],
  ['qf-on-accent', 'qf-accent-strong'],
  ['qf-on-danger', 'qf-danger'],
  ['qf-tooltip-fg', 'qf-tooltip-bg'],
]

function pairs(theme: Map<string, string>): { pair: string; ratio: number }[] {
  const colour = (name: string) => {
    const value = theme.get(name)
    if (value === undefined) throw new Error(`--${name} is not defined`)
    return parseColour(value)
  }
  const out: { pair: string; ratio: number }[] = []
  for (const surface of SURFACES) {
    const background = colour(surface)
    for (const text of TEXTS) out.push({ pair: `${text} on ${surface}`, ratio: contrast(colour(text), background) })
    for (const [text, tint] of TINTS) {
      out.push({ pair: `${text} on ${tint} over ${surface}`, ratio: contrast(colour(text), over(colour(tint), background)) })
    }
  }
  for (const [text, fill] of FILLS) out.push({ pair: `${text} on ${fill}`, ratio: contrast(colour(text), colour(fill)) })
  return out
}

describe('theme contrast', () => {
  it('computes the ratios WCAG defines', () => {
    expect(contrast(parseColour('#000'), parseColour('#fff'))).toBeCloseTo(21, 5)
    expect(contrast(parseColour('#ffffff'), parseColour('#3fb984'))).toBeCloseTo(2.48, 2)
  })

  it.each([
    ['light', light],
    ['dark', dark],
  ])('keeps every text of the %s theme at 4.5:1 or more', (_name, theme) => {
    const low = pairs(theme).filter((entry) => entry.ratio < 4.5)
    expect(low.map((entry) => `${entry.pair}: ${entry.ratio.toFixed(2)}`)).toEqual([])
  })
})
