// The theme: "light" and "dark" are set as they are; "system" follows the OS preference and its changes.
import type { Theme } from '@/preferences/settings'

const DARK_QUERY = '(prefers-color-scheme: dark)'
let systemQuery: MediaQueryList | null = null

function followSystem(): void {
  document.documentElement.dataset.theme = systemQuery?.matches ? 'dark' : 'light'
}

export function applyTheme(theme: Theme): void {
  if (typeof document === 'undefined') return
  if (theme === 'system') {
    if (!systemQuery && typeof window.matchMedia === 'function') {
      systemQuery = window.matchMedia(DARK_QUERY)
      systemQuery.addEventListener('change', followSystem)
    }
    followSystem()
    return
  }
  if (systemQuery) {
    systemQuery.removeEventListener('change', followSystem)
    systemQuery = null
  }
  document.documentElement.dataset.theme = theme
}
