// The command client: application commands (POST ipc/<command>) and shell facilities
// (POST shell/<facility>) over whichever host serves the page.
//
// Answers: 200 with the JSON result; 500 with "x-quillfern-error: command" and the CommandError JSON
// (rejected with that value); 400 with "x-quillfern-error: shell" and the shell's text (rejected with
// the plain string). Anything else rejects with an Error.
import { transport } from './transport'

export interface RequestOptions {
  /** Abort the request after this many milliseconds. */
  timeoutMs?: number
}

const TOKEN_HEADER = 'x-quillfern-token'
const ERROR_HEADER = 'x-quillfern-error'

async function readJson(response: Response): Promise<unknown> {
  const text = await response.text()
  return text.length === 0 ? null : JSON.parse(text)
}

async function post(
  path: string,
  body: BodyInit | null,
  headers: Record<string, string>,
  options: RequestOptions,
): Promise<unknown> {
  const { baseUrl, token } = transport()
  const requestHeaders: Record<string, string> = { ...headers }
  if (token) requestHeaders[TOKEN_HEADER] = token

  const controller = new AbortController()
  const timer =
    options.timeoutMs !== undefined ? setTimeout(() => controller.abort(), options.timeoutMs) : undefined
  let response: Response
  try {
    response = await fetch(baseUrl + path, {
      method: 'POST',
      headers: requestHeaders,
      body,
      signal: controller.signal,
      credentials: 'omit',
      cache: 'no-store',
    })
  } catch (error) {
    if (controller.signal.aborted) {
      throw new Error(`${path} timed out after ${options.timeoutMs} ms`)
    }
    throw error instanceof Error ? error : new Error(String(error))
  } finally {
    if (timer !== undefined) clearTimeout(timer)
  }

  if (response.ok) return readJson(response)
  const kind = response.headers.get(ERROR_HEADER)
  if (response.status === 500 && kind === 'command') {
    throw await readJson(response)
  }
  if (response.status === 400 && kind === 'shell') {
    throw await response.text()
  }
  throw new Error(`${path} failed with HTTP status ${response.status}`)
}

/** Runs an application command with a JSON argument object (none: an empty body). */
export function invoke<T>(command: string, args?: object, options: RequestOptions = {}): Promise<T> {
  const body = args === undefined ? null : JSON.stringify(args)
  return post(`ipc/${command}`, body, { 'content-type': 'application/json' }, options) as Promise<T>
}

/** Runs the raw-byte command: the bytes are the body, metadata travels in headers. */
export function invokeRaw<T>(
  command: string,
  bytes: Blob | ArrayBuffer | Uint8Array,
  headers: Record<string, string>,
  options: RequestOptions = {},
): Promise<T> {
  const body: BodyInit = bytes instanceof Uint8Array ? new Blob([bytes as BlobPart]) : bytes
  return post(
    `ipc/${command}`,
    body,
    { ...headers, 'content-type': 'application/octet-stream' },
    options,
  ) as Promise<T>
}

/** Calls one of the shell's own facilities ("window.show", "store.load", ...). */
export function shell<T>(facility: string, args: object = {}, options: RequestOptions = {}): Promise<T> {
  return post(
    `shell/${facility}`,
    JSON.stringify(args),
    { 'content-type': 'application/json' },
    options,
  ) as Promise<T>
}
