// Windows paths as text: display form, file name, comparison key, containment and collapsing.
import { PLATFORM } from './platform'

/** Strips the long-path prefixes: "\\?\UNC\server\share" → "\\server\share", "\\?\C:\x" → "C:\x". */
export function displayPath(path: string): string {
  if (path.slice(0, 8).toUpperCase() === '\\\\?\\UNC\\') return `\\\\${path.slice(8)}`
  if (path.startsWith('\\\\?\\')) return path.slice(4)
  return path
}

/** The last non-empty component of the display form. */
export function fileName(path: string): string {
  const display = displayPath(path).replace(/[\\/]+$/, '')
  const components = display.split(/[\\/]/).filter((component) => component.length > 0)
  if (components.length === 0) return PLATFORM === 'macos' ? '/' : display
  return components[components.length - 1]
}

/** A character Windows refuses inside a name: a control character or one of < > : " | ? *. */
const FORBIDDEN_NAME_CHARACTER = /[<>:"|?*\u0000-\u001f]/
/** The prefix and root of a path: \\?\ or \\.\ (then a drive or UNC\server\share), \\server\share, or a drive. */
const PATH_PREFIX = /^(?:\\\\[?.]\\(?:UNC\\[^\\]+\\[^\\]+|[A-Za-z]:)?|\\\\[^\\]+\\[^\\]+|[A-Za-z]:)?/i

/**
 * The first name of the path (after its prefix and root) that Windows does not allow, as "C:" in
 * C:\C:\Scale; null when every name is allowed. The back end refuses such a path the same way.
 */
export function forbiddenPathName(path: string): string | null {
  const names = path.trim().replace(/\//g, '\\').replace(PATH_PREFIX, '').split('\\')
  return names.find((name) => FORBIDDEN_NAME_CHARACTER.test(name)) ?? null
}

/**
 * A folder path as typed or pasted: without the white space around it and without one pair of
 * double quotes around it (File Explorer's "Copy as path" quotes every path; a quote cannot be
 * part of a Windows name).
 */
export function typedPath(text: string): string {
  const trimmed = text.trim()
  const unquoted = trimmed.length >= 2 && trimmed.startsWith('"') && trimmed.endsWith('"') ? trimmed.slice(1, -1) : trimmed
  return unquoted.trim()
}

/** A drive (C:) or a share (\\server\share) at the start of a fully qualified path. */
const FULL_PATH_ROOT = /^(?:[A-Za-z]:(?=\\)|\\\\(?![?.]\\)[^\\]+\\[^\\]+)/

/**
 * The name Windows gives a typed path before it opens anything: separators as "\", "." and empty
 * names dropped, ".." taking the name before it away (never the root), and the dots and spaces
 * that end a name removed (C:\Users\alice\..\alice\Downloads. is C:\Users\alice\Downloads). A
 * \\?\ path is taken as it stands, and so is one that is not fully qualified.
 */
export function normalName(path: string): string {
  const text = path.replace(/\//g, '\\')
  const root = FULL_PATH_ROOT.exec(text)?.[0]
  if (root === undefined) return path
  const names: string[] = []
  for (const name of text.slice(root.length).split('\\')) {
    if (name === '..') names.pop()
    else {
      const kept = name === '.' ? '' : name.replace(/[. ]+$/, '')
      if (kept) names.push(kept)
    }
  }
  return names.length === 0 ? `${root}\\` : `${root}\\${names.join('\\')}`
}

const DRIVE_ROOT = /^[A-Za-z]:\\+$/
const CASE_INSENSITIVE = /^([A-Za-z]:|\\\\)/

/** Two paths name the same place when their keys are equal. */
export function comparisonKey(path: string): string {
  let key = displayPath(path).replace(/\//g, '\\')
  if (DRIVE_ROOT.test(key)) key = `${key.slice(0, 2)}\\`
  else key = key.replace(/\\+$/, '')
  return CASE_INSENSITIVE.test(key) ? key.toLowerCase() : key
}

export function pathsEqual(a: string, b: string): boolean {
  return comparisonKey(a) === comparisonKey(b)
}

/** Whether key `a` is the same as or inside key `b` (both comparison keys). */
export function isSameOrChildKey(a: string, b: string): boolean {
  return a === b || (b.endsWith('\\') && a.startsWith(b)) || a.startsWith(`${b}\\`)
}

export function isSameOrChild(path: string, ancestor: string): boolean {
  return isSameOrChildKey(comparisonKey(path), comparisonKey(ancestor))
}

/** Drops paths inside (or equal to) kept ones; a path that contains kept ones replaces them. */
export function collapseOverlappingRoots(paths: readonly string[]): string[] {
  const kept: { path: string; key: string }[] = []
  for (const path of paths) {
    const key = comparisonKey(path)
    if (kept.some((entry) => isSameOrChildKey(key, entry.key))) continue
    for (let index = kept.length - 1; index >= 0; index -= 1) {
      if (isSameOrChildKey(kept[index].key, key)) kept.splice(index, 1)
    }
    kept.push({ path, key })
  }
  return kept.map((entry) => entry.path)
}

/** Keeps the first of every group of paths with the same comparison key. */
export function uniqueByKey(paths: readonly string[]): string[] {
  const seen = new Set<string>()
  return paths.filter((path) => {
    const key = comparisonKey(path)
    if (seen.has(key)) return false
    seen.add(key)
    return true
  })
}
