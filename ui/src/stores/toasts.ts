// Toast notifications: one list, replaced by id, each with its own time-out (or none).
import { defineStore } from 'pinia'

export type ToastKind = 'success' | 'warning' | 'error' | 'info'

/**
 * A text written in the language shown from its key and values: it is written again when the
 * language changes, so that no part of a toast stays in the language it was shown in.
 */
export type ToastText = () => string

export interface ToastOptions {
  /** A toast with the id of a shown one replaces it. */
  id?: string
  kind: ToastKind
  title: ToastText
  description?: ToastText
  /** Milliseconds until it closes by itself; null never times out. */
  durationMs?: number | null
  /** Called when the user closes the toast. */
  onDismiss?: () => void
}

export interface Toast {
  id: string
  kind: ToastKind
  title: string
  description: string
  /** It stays until closed: the page and the dialogs keep clear of it. */
  lasting: boolean
}

/** The global error display's toast. */
export const APPLICATION_ERROR_TOAST = 'application-error'

export const DEFAULT_TOAST_DURATION_MS = 6000
export const VISIBLE_TOAST_LIMIT = 4

const timers = new Map<string, ReturnType<typeof setTimeout>>()
const dismissHandlers = new Map<string, () => void>()
/** How the shown toasts' texts are written. */
const writers = new Map<string, { title: ToastText; description?: ToastText }>()
let sequence = 0

const written = (text: ToastText | undefined): string => text?.() ?? ''

export const useToastStore = defineStore('toasts', {
  state: () => ({ toasts: [] as Toast[], expanded: false }),
  actions: {
    show(options: ToastOptions): string {
      const id = options.id ?? `toast-${++sequence}`
      const duration = options.durationMs === undefined ? DEFAULT_TOAST_DURATION_MS : options.durationMs
      const toast: Toast = {
        id,
        kind: options.kind,
        title: written(options.title),
        description: written(options.description),
        lasting: duration === null,
      }
      writers.set(id, { title: options.title, description: options.description })
      const index = this.toasts.findIndex((entry) => entry.id === id)
      if (index >= 0) this.toasts.splice(index, 1, toast)
      else this.toasts.push(toast)

      const previous = timers.get(id)
      if (previous !== undefined) clearTimeout(previous)
      timers.delete(id)
      if (duration !== null) timers.set(id, setTimeout(() => this.remove(id), duration))
      if (options.onDismiss) dismissHandlers.set(id, options.onDismiss)
      else dismissHandlers.delete(id)
      return id
    },
    /** Writes the shown toasts' texts again in the language now shown. */
    rewrite(): void {
      this.toasts = this.toasts.map((toast) => {
        const writer = writers.get(toast.id)
        return writer ? { ...toast, title: written(writer.title), description: written(writer.description) } : toast
      })
    },
    /** Removes a toast without telling its owner (the owner asked for it). */
    remove(id: string): void {
      const timer = timers.get(id)
      if (timer !== undefined) clearTimeout(timer)
      timers.delete(id)
      dismissHandlers.delete(id)
      writers.delete(id)
      this.toasts = this.toasts.filter((toast) => toast.id !== id)
      if (this.toasts.length <= VISIBLE_TOAST_LIMIT) this.expanded = false
    },
    /** The user closed the toast. */
    dismiss(id: string): void {
      const handler = dismissHandlers.get(id)
      this.remove(id)
      handler?.()
    },
  },
})
