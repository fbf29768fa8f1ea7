import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { listen, RECONNECT_DELAYS_MS, resetEventStreamForTests } from '@/services/ipc/events'
import { resetTransportForTests } from '@/services/ipc/transport'

/** An event stream as the browser gives it, driven by the test in place of the loopback host. */
class FakeEventSource extends EventTarget {
  static readonly CONNECTING = 0
  static readonly OPEN = 1
  static readonly CLOSED = 2
  static opened: FakeEventSource[] = []
  readyState = FakeEventSource.CONNECTING

  constructor(readonly url: string) {
    super()
    FakeEventSource.opened.push(this)
  }
  close() {
    this.readyState = FakeEventSource.CLOSED
  }
  accept() {
    this.readyState = FakeEventSource.OPEN
    this.dispatchEvent(new Event('open'))
  }
  /** The host ends the stream (or refuses it): the browser reports an error. */
  fail(readyState = FakeEventSource.CONNECTING) {
    this.readyState = readyState
    this.dispatchEvent(new Event('error'))
  }
  send(name: string, payload: unknown) {
    if (this.readyState !== FakeEventSource.OPEN) return
    this.dispatchEvent(new MessageEvent(name, { data: JSON.stringify(payload) }))
  }
}

const latest = () => FakeEventSource.opened.at(-1)!

describe('event stream over the loopback host', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    FakeEventSource.opened = []
    vi.stubGlobal('EventSource', FakeEventSource)
    resetTransportForTests({ kind: 'loopback', baseUrl: 'http://127.0.0.1:4000/', token: 'se cret' })
  })
  afterEach(() => {
    resetEventStreamForTests()
    resetTransportForTests()
    vi.unstubAllGlobals()
    vi.useRealTimers()
  })

  /** Subscribes once the first stream has been accepted. */
  async function subscribe(name: string, received: unknown[]) {
    const subscribed = listen(name, (payload) => received.push(payload))
    latest().accept()
    return subscribed
  }

  it('a page that fell behind is cut off and catches up on a new stream with the token', async () => {
    const progress: unknown[] = []
    const groups: unknown[] = []
    await subscribe('duplicate-files-progress', progress)
    await listen('duplicate-files-groups', (payload) => groups.push(payload))
    expect(FakeEventSource.opened).toHaveLength(1)
    latest().send('duplicate-files-progress', { operationId: 1, processed: 10 })

    // The reader stalled, the host dropped the stream; the browser would retry on its own.
    const first = latest()
    first.fail(FakeEventSource.CONNECTING)
    expect(first.readyState).toBe(FakeEventSource.CLOSED)
    await vi.advanceTimersByTimeAsync(RECONNECT_DELAYS_MS[0])
    expect(FakeEventSource.opened).toHaveLength(2)
    expect(latest().url).toBe('http://127.0.0.1:4000/events?token=se%20cret')
    latest().accept()

    // The reader resumes: the latest progress and later events reach the same listeners.
    latest().send('duplicate-files-progress', { operationId: 1, processed: 90 })
    latest().send('duplicate-files-groups', { operationId: 1, groups: [] })
    first.send('duplicate-files-progress', { operationId: 1, processed: 11 })  // the old stream is gone
    expect(progress).toEqual([
      { operationId: 1, processed: 10 },
      { operationId: 1, processed: 90 },
    ])
    expect(groups).toEqual([{ operationId: 1, groups: [] }])
  })

  it('keeps trying, waiting longer each time, while the host refuses the new stream', async () => {
    const received: unknown[] = []
    await subscribe('analysis-progress', received)
    latest().fail(FakeEventSource.CLOSED)  // a refused reconnection: the browser gives up for good

    for (const [attempt, delay] of RECONNECT_DELAYS_MS.slice(0, 3).entries()) {
      await vi.advanceTimersByTimeAsync(delay - 1)
      expect(FakeEventSource.opened).toHaveLength(attempt + 1)
      await vi.advanceTimersByTimeAsync(1)
      expect(FakeEventSource.opened).toHaveLength(attempt + 2)
      if (attempt < 2) latest().fail(FakeEventSource.CLOSED)
    }
    latest().accept()
    latest().send('analysis-progress', { operationId: 3 })
    expect(received).toEqual([{ operationId: 3 }])

    // A later loss starts again from the shortest wait.
    latest().fail()
    await vi.advanceTimersByTimeAsync(RECONNECT_DELAYS_MS[0])
    expect(FakeEventSource.opened).toHaveLength(5)
  })
})
