// Documents of the shell's key-value store. The shell loads and saves whole documents
// ("store.load" / "store.save"); a key is written by saving the document with that key changed.
import { shell } from './ipc/client'

export type StoreFile = 'settings.json' | 'installation.json'
export type StoreDocument = Record<string, unknown>

function asDocument(value: unknown): StoreDocument {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as StoreDocument) : {}
}

export function loadDocument(file: StoreFile): Promise<StoreDocument> {
  return shell<unknown>('store.load', { file }).then(asDocument)
}

export function saveDocument(file: StoreFile, data: StoreDocument): Promise<void> {
  return shell<null>('store.save', { file, data }).then(() => undefined)
}

/**
 * A document opened once (the open is retried on the next use after a failure) whose writes run
 * strictly one after the other; a read waits for the queued writes first.
 */
export class QueuedDocument {
  private document: StoreDocument | null = null
  private opening: Promise<StoreDocument> | null = null
  private queue: Promise<void> = Promise.resolve()

  constructor(private readonly file: StoreFile) {}

  private open(): Promise<StoreDocument> {
    if (this.document) return Promise.resolve(this.document)
    if (!this.opening) {
      this.opening = loadDocument(this.file).then(
        (document) => {
          this.document = document
          this.opening = null
          return document
        },
        (error: unknown) => {
          this.opening = null
          throw error
        },
      )
    }
    return this.opening
  }

  async get(key: string): Promise<unknown> {
    await this.queue
    const document = await this.open()
    return document[key]
  }

  set(key: string, value: unknown): Promise<void> {
    return this.enqueue((document) => ({ ...document, [key]: value }))
  }

  delete(key: string): Promise<void> {
    return this.enqueue((document) => {
      const next = { ...document }
      delete next[key]
      return next
    })
  }

  private enqueue(change: (document: StoreDocument) => StoreDocument): Promise<void> {
    const write = this.queue.then(async () => {
      const next = change(await this.open())
      await saveDocument(this.file, next)
      this.document = next
    })
    this.queue = write.catch(() => undefined)
    return write
  }
}

/** "settings.json": application settings, storage scope and custom clean-up preferences. */
export const settingsDocument = new QueuedDocument('settings.json')
