// The colour tokens of both themes against WCAG's 4.5:1 for text: every text colour on every
// surface it is drawn on, the tinted badges and highlights (a translucent tint over its surface),
// and the text of filled buttons on their fill. Then the colours as the page draws them where the
// styles compute them: the rules' own declarations read from the style sheets and components, with
// their colour mixes and layers worked out as the browser does (placeholders, treemap tiles, hovered
// and focused rows, group headers).
import { describe, expect, it } from 'vitest'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'

type Rgba = [number, number, number, number]

const sourceRoot = join(__dirname, '../../src')
const css = readFileSync(join(sourceRoot, 'styles/base.css'), 'utf8')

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

/** The style text of a source, comments left out: a style sheet whole, a component's style blocks. */
function styles(file: string): string {
  const text = readFileSync(join(sourceRoot, file), 'utf8')
  const sheet = file.endsWith('.vue') ? [...text.matchAll(/<style[^>]*>([\s\S]*?)<\/style>/g)].map((match) => match[1]).join('\n') : text
  return sheet.replace(/\/\*[\s\S]*?\*\//g, '')
}

/** The value of `property` in the first rule of `file` whose selector list holds exactly `selector`. */
function declared(file: string, selector: string, property: string): string {
  const normal = (text: string) => text.replace(/\s+/g, ' ').trim()
  for (const rule of styles(file).matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    if (!rule[1].split(',').some((part) => normal(part) === normal(selector))) continue
    const value = new RegExp(`(?:^|;|\\s)${property}\\s*:\\s*([^;]+);`).exec(rule[2])
    if (value) return value[1].trim()
  }
  throw new Error(`${file}: no ${property} for ${selector}`)
}

/** `text` cut at its commas outside parentheses. */
function topLevelParts(text: string): string[] {
  const parts: string[] = []
  let depth = 0
  let start = 0
  for (let at = 0; at < text.length; at += 1) {
    if (text[at] === '(') depth += 1
    else if (text[at] === ')') depth -= 1
    else if (text[at] === ',' && depth === 0) {
      parts.push(text.slice(start, at).trim())
      start = at + 1
    }
  }
  parts.push(text.slice(start).trim())
  return parts
}

/**
 * A colour value as the browser computes it in `theme`: custom properties, "transparent" and
 * color-mix() in sRGB (premultiplied by alpha; a missing percentage is the rest of 100 %).
 */
function computed(value: string, theme: Map<string, string>): Rgba {
  const text = value.trim()
  const variable = /^var\(--([\w-]+)\)$/.exec(text)
  if (variable) {
    const token = theme.get(variable[1])
    if (token === undefined) throw new Error(`--${variable[1]} is not defined`)
    return computed(token, theme)
  }
  if (text === 'transparent') return [0, 0, 0, 0]
  const mix = /^color-mix\(\s*in srgb\s*,([\s\S]*)\)$/.exec(text)
  if (!mix) return parseColour(text)
  const stops = topLevelParts(mix[1]).map((part) => {
    const share = /\s([\d.]+)%$/.exec(part)
    return { colour: computed(share ? part.slice(0, share.index) : part, theme), share: share ? Number(share[1]) / 100 : null }
  })
  expect(stops, text).toHaveLength(2)
  const [first, second] = stops
  const p1 = first.share ?? 1 - (second.share ?? 0.5)
  const p2 = second.share ?? 1 - p1
  const alpha = first.colour[3] * p1 + second.colour[3] * p2
  if (alpha === 0) return [0, 0, 0, 0]
  const channel = (at: number) => (first.colour[at] * first.colour[3] * p1 + second.colour[at] * second.colour[3] * p2) / alpha
  return [channel(0), channel(1), channel(2), alpha]
}

/** Where a colour comes from: a theme token, or a rule's declaration in a source. */
type Paint = { token: string } | { file: string; selector: string; property: 'color' | 'background' }

/** Layers from the bottom (an opaque surface) up, each drawn over the one below. */
function drawn(layers: Paint[], theme: Map<string, string>): Rgba {
  return layers
    .map((layer) => computed('token' in layer ? `var(--${layer.token})` : declared(layer.file, layer.selector, layer.property), theme))
    .reduce((below, top) => over(top, below))
}

const rule = (file: string, selector: string, property: 'color' | 'background'): Paint => ({ file, selector, property })
const token = (name: string): Paint => ({ token: name })
const TREEMAP = 'components/QfTreemap.vue'
const FOLDER_TILE = ".qf-treemap__tile[data-kind='directory']"

// Text as the page draws it: its colour, and the layers of background below it.
const RENDERED: { what: string; text: Paint; below: Paint[] }[] = [
  { what: 'search placeholder', text: rule('styles/base.css', '::placeholder', 'color'), below: [token('qf-surface'), rule('styles/base.css', '.qf-input', 'background')] },
  ...(['', ':hover'] as const).flatMap((state) => [
    {
      what: `treemap folder tile${state} size`,
      text: rule(TREEMAP, `${FOLDER_TILE} .qf-treemap__size`, 'color'),
      below: [token('qf-surface'), rule(TREEMAP, `${FOLDER_TILE}${state} .qf-treemap__body`, 'background')],
    },
    {
      what: `treemap folder tile${state} name`,
      text: token('qf-text'),
      below: [token('qf-surface'), rule(TREEMAP, `${FOLDER_TILE}${state} .qf-treemap__body`, 'background')],
    },
  ]),
  {
    what: 'treemap file tile size',
    text: rule(TREEMAP, '.qf-treemap__size', 'color'),
    below: [token('qf-surface'), rule(TREEMAP, '.qf-treemap__body', 'background')],
  },
  {
    what: 'treemap remainder tile size',
    text: rule(TREEMAP, '.qf-treemap__size', 'color'),
    below: [token('qf-surface'), rule(TREEMAP, ".qf-treemap__tile[data-kind='remainder'] .qf-treemap__body", 'background')],
  },
  {
    what: 'duplicate group header note',
    text: rule('views/DuplicateFilesView.vue', '.qf-duplicates__muted', 'color'),
    below: [token('qf-surface'), rule('views/DuplicateFilesView.vue', '.qf-duplicates__group', 'background')],
  },
  ...['qf-text', 'qf-text-muted'].flatMap((text) => [
    { what: `${text} on a hovered list row`, text: token(text), below: [token('qf-surface'), rule('styles/base.css', '.qf-list-table__row:hover', 'background')] },
    { what: `${text} on a focused analysis row`, text: token(text), below: [token('qf-surface'), rule('views/AnalysisView.vue', '.qf-analysis__row:focus-visible', 'background')] },
  ]),
]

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

  it('mixes colours as the browser does', () => {
    const theme = new Map([['qf-a', '#ff0000']])
    expect(computed('color-mix(in srgb, var(--qf-a) 25%, #0000ff)', theme)).toEqual([63.75, 0, 191.25, 1])
    expect(computed('color-mix(in srgb, var(--qf-a) 6%, transparent)', theme)).toEqual([255, 0, 0, 0.06])
    expect(drawn([token('qf-surface'), rule('styles/base.css', '.qf-list-table__row:hover', 'background')], light)).toEqual(
      over(computed('color-mix(in srgb, var(--qf-accent) 6%, transparent)', light), parseColour('#ffffff')),
    )
  })

  it.each([
    ['light', light],
    ['dark', dark],
  ])('keeps the text the page draws on mixed and layered backgrounds of the %s theme at 4.5:1 or more', (_name, theme) => {
    const low = RENDERED.map(({ what, text, below }) => ({ what, ratio: contrast(drawn([...below, text], theme), drawn(below, theme)) })).filter(
      (entry) => entry.ratio < 4.5,
    )
    expect(low.map((entry) => `${entry.what}: ${entry.ratio.toFixed(2)}`)).toEqual([])
  })
})
