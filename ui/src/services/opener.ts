// External links: only http, https and mailto URLs leave the application, through the shell's opener.
import { shell } from './ipc/client'

const ALLOWED_SCHEMES = new Set(['http:', 'https:', 'mailto:'])

export const UNSUPPORTED_LINK_MESSAGE = 'The external link uses an unsupported or invalid URL.'

export function externalLinkUrl(url: string): string {
  let parsed: URL
  try {
    parsed = new URL(url.trim())
  } catch {
    throw new Error(UNSUPPORTED_LINK_MESSAGE)
  }
  if (!ALLOWED_SCHEMES.has(parsed.protocol)) throw new Error(UNSUPPORTED_LINK_MESSAGE)
  return parsed.href
}

export async function openExternalLink(url: string): Promise<void> {
  await shell<null>('opener.open_url', { url: externalLinkUrl(url) })
}

/**
 * Opens `url` through the shell; where this window cannot open links itself (the page runs in a
 * browser tab of the loopback host, say), answers the address for the user to open instead. Null
 * once it was opened. An address the rule refuses still fails.
 */
export async function openExternalLinkOrAddress(url: string): Promise<string | null> {
  const address = externalLinkUrl(url)
  try {
    await shell<null>('opener.open_url', { url: address })
    return null
  } catch {
    return address
  }
}
