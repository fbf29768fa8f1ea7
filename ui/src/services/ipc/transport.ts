// Which host serves this page and how requests reach it.
// The window host injects window.__QUILLFERN__ before any script runs; otherwise the page was opened
// from the loopback host with the token in the URL fragment, which is kept in memory only.

export type TransportKind = 'window' | 'loopback'

export interface Transport {
  kind: TransportKind
  /** Base URL that "ipc/<command>", "shell/<facility>" and "events" are resolved against. */
  baseUrl: string
  token: string | null
}

const WINDOW_BASE_URL = 'quillfern://app/'

let current: Transport | null = null

function tokenFromFragment(hash: string): string | null {
  const fragment = hash.startsWith('#') ? hash.slice(1) : hash
  const token = new URLSearchParams(fragment).get('token')
  return token && token.length > 0 ? token : null
}

/** Resolves the transport once, taking the loopback token out of the address bar. */
export function initTransport(): Transport {
  if (current) return current
  const host = typeof window === 'undefined' ? undefined : window.__QUILLFERN__
  if (host?.host === 'window') {
    current = { kind: 'window', baseUrl: WINDOW_BASE_URL, token: host.token }
    return current
  }
  if (typeof window === 'undefined') {
    current = { kind: 'loopback', baseUrl: 'http://127.0.0.1/', token: null }
    return current
  }
  const token = tokenFromFragment(window.location.hash)
  if (window.location.hash) {
    window.history.replaceState(window.history.state, '', window.location.pathname + window.location.search)
  }
  current = { kind: 'loopback', baseUrl: `${window.location.origin}/`, token }
  return current
}

export function transport(): Transport {
  return current ?? initTransport()
}

/** For tests: forget the resolved transport. */
export function resetTransportForTests(next: Transport | null = null): void {
  current = next
}
