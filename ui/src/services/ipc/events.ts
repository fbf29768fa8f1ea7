// Event listening. The window host calls window.__quillfernEvent(name, payload); the loopback host
// streams server-sent events from "events?token=". One stream serves every listener; when it fails
// or the host closes it (a page that fell behind), a new one is opened with the same token, so the
// page never stays deaf.
import { transport } from './transport'

/** Waits before the successive attempts to open a lost stream again; the last one repeats. */
export const RECONNECT_DELAYS_MS = [100, 250, 500, 1000, 2000, 5000] as const

export type EventHandler<T = unknown> = (payload: T) => void
export type Unlisten = () => void

const handlers = new Map<string, Set<EventHandler>>()
let source: EventSource | null = null
let opening: Promise<EventSource> | null = null
const streamedNames = new Set<string>()
let streamedFor: EventSource | null = null
let reconnectAttempt = 0
let reconnectTimer: ReturnType<typeof setTimeout> | null = null

function dispatch(name: string, payload: unknown): void {
  const set = handlers.get(name)
  if (!set) return
  for (const handler of [...set]) {
    try {
      handler(payload)
    } catch (error) {
      console.error(`[events] listener of ${name} failed`, error)
    }
  }
}

/** The window host delivers events by calling window.__quillfernEvent(name, payload). */
export function installWindowReceiver(): void {
  if (window.__quillfernEvent) return
  window.__quillfernEvent = (name: string, payload: unknown) => dispatch(name, payload)
}

function openStream(): Promise<EventSource> {
  if (source && source.readyState !== EventSource.CLOSED) return Promise.resolve(source)
  if (opening) return opening
  const { baseUrl, token } = transport()
  const url = `${baseUrl}events?token=${encodeURIComponent(token ?? '')}`
  opening = new Promise<EventSource>((resolve, reject) => {
    const stream = new EventSource(url)
    const onOpen = () => {
      stream.removeEventListener('error', onError)
      stream.addEventListener('error', () => streamLost(stream))
      source = stream
      opening = null
      reconnectAttempt = 0
      // Every name already listened to is registered on the new stream.
      for (const name of handlers.keys()) streamName(stream, name)
      resolve(stream)
    }
    const onError = () => {
      stream.removeEventListener('open', onOpen)
      stream.close()
      opening = null
      reject(new Error('the event stream could not be opened'))
    }
    stream.addEventListener('open', onOpen, { once: true })
    stream.addEventListener('error', onError, { once: true })
  })
  return opening
}

/**
 * The live stream failed or was closed by the host. The browser's own retry is not relied on (it
 * gives up for good on a refused reconnection): the stream is replaced after a short wait, longer
 * after each failed attempt.
 */
function streamLost(stream: EventSource): void {
  if (source !== stream) return
  stream.close()
  source = null
  scheduleReconnect()
}

function scheduleReconnect(): void {
  if (reconnectTimer !== null) return
  const delay = RECONNECT_DELAYS_MS[Math.min(reconnectAttempt, RECONNECT_DELAYS_MS.length - 1)]
  reconnectAttempt += 1
  reconnectTimer = setTimeout(() => {
    reconnectTimer = null
    openStream().catch(() => scheduleReconnect())
  }, delay)
}

/** For tests: forget the stream and any pending reconnection. */
export function resetEventStreamForTests(): void {
  if (reconnectTimer !== null) clearTimeout(reconnectTimer)
  reconnectTimer = null
  reconnectAttempt = 0
  source?.close()
  source = null
  opening = null
  streamedFor = null
  streamedNames.clear()
  handlers.clear()
}

function streamName(stream: EventSource, name: string): void {
  if (streamedFor !== stream) {
    // A new stream (the previous one closed): every known name is registered on it again.
    streamedFor = stream
    streamedNames.clear()
    for (const known of handlers.keys()) if (known !== name) streamName(stream, known)
  }
  if (streamedNames.has(name)) return
  streamedNames.add(name)
  stream.addEventListener(name, (event) => {
    const data = (event as MessageEvent<string>).data
    let payload: unknown = null
    try {
      payload = data ? JSON.parse(data) : null
    } catch {
      console.error(`[events] ${name} carried a payload that is not JSON`)
      return
    }
    dispatch(name, payload)
  })
}

/**
 * Subscribes to a named event. Resolves once the subscription is live, so a command invoked
 * afterwards cannot emit before the listener is in place.
 */
export async function listen<T>(name: string, handler: EventHandler<T>): Promise<Unlisten> {
  if (transport().kind === 'window') {
    installWindowReceiver()
  } else {
    streamName(await openStream(), name)
  }
  let set = handlers.get(name)
  if (!set) {
    set = new Set()
    handlers.set(name, set)
  }
  const entry = handler as EventHandler
  set.add(entry)
  return () => {
    handlers.get(name)?.delete(entry)
  }
}

/** Runs `work` with `handler` subscribed to `name`; the subscription ends when the work settles. */
export async function withListener<T, P>(
  name: string,
  handler: EventHandler<P>,
  work: () => Promise<T>,
): Promise<T> {
  const unlisten = await listen(name, handler)
  try {
    return await work()
  } finally {
    unlisten()
  }
}
