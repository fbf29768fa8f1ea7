// Feedback: staged attachments and submission.
import { feedbackAvailable } from './application'
import { invoke, invokeRaw } from './ipc/client'

export type FeedbackCategory = 'issue' | 'suggestion' | 'other'

export interface FeedbackAttachment {
  token: string
  displayName: string
  mimeType: string
  size: number
}

export interface FeedbackRequest {
  requestId: string
  category: FeedbackCategory
  content: string
  email: string | null
  locale: string
  includeLogs: boolean
  attachmentTokens: string[]
}

export interface FeedbackSubmission {
  id: string
}

/** Base64 of the name's UTF-8 bytes, URL-safe alphabet, no padding. */
export function encodeFileNameHeader(name: string): string {
  const bytes = new TextEncoder().encode(name)
  let binary = ''
  for (const byte of bytes) binary += String.fromCharCode(byte)
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
}

export function stageFeedbackAttachment(bytes: Blob, name: string, mimeType: string): Promise<FeedbackAttachment> {
  return invokeRaw<FeedbackAttachment>('stage_feedback_attachment', bytes, {
    'x-quillfern-file-name': encodeFileNameHeader(name),
    'x-quillfern-mime-type': mimeType,
  })
}

export function discardFeedbackAttachments(tokens: string[]): Promise<void> {
  return invoke<null>('discard_feedback_attachments', { tokens }).then(() => undefined)
}

/**
 * Whether this copy can send feedback at all (a service is set up). A shell that cannot tell counts
 * as able: the sending then says what fails.
 */
export async function sendingAvailable(): Promise<boolean> {
  try {
    return (await feedbackAvailable()) !== false
  } catch {
    return true
  }
}

export function submitFeedback(request: FeedbackRequest): Promise<FeedbackSubmission> {
  return invoke<FeedbackSubmission>('submit_feedback', { request })
}

// ---- Form rules -----------------------------------------------------------------------------------

export const FEEDBACK_CATEGORIES: readonly FeedbackCategory[] = ['issue', 'suggestion', 'other']
export const FEEDBACK_CONTENT_MIN = 10
export const FEEDBACK_CONTENT_MAX = 5000
export const FEEDBACK_EMAIL_MAX = 254
export const FEEDBACK_ATTACHMENT_LIMIT = 5
export const FEEDBACK_ATTACHMENT_MAX_BYTES = 10_485_760

export const FEEDBACK_MIME_TYPES = [
  'image/png',
  'image/jpeg',
  'image/webp',
  'application/pdf',
  'application/zip',
  'text/plain',
] as const

/** What the file picker accepts. */
export const FEEDBACK_FILE_ACCEPT = [...FEEDBACK_MIME_TYPES, '.log', '.txt', '.zip'].join(',')

const MIME_BY_EXTENSION: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  webp: 'image/webp',
  pdf: 'application/pdf',
  log: 'text/plain',
  txt: 'text/plain',
  zip: 'application/zip',
}

/** The attachment type of a file: its own type when allowed, else by extension; null when unsupported. */
export function attachmentMimeType(file: { name: string; type: string }): string | null {
  if ((FEEDBACK_MIME_TYPES as readonly string[]).includes(file.type)) return file.type
  const dot = file.name.lastIndexOf('.')
  if (dot < 0) return null
  return MIME_BY_EXTENSION[file.name.slice(dot + 1).toLowerCase()] ?? null
}

/** "clipboard-image." plus the image subtype ("jpg" for JPEG, "png" when unknown). */
export function clipboardImageName(mimeType: string): string {
  const subtype = mimeType.startsWith('image/') ? mimeType.slice('image/'.length).toLowerCase() : ''
  const extension = subtype === 'jpeg' ? 'jpg' : /^[a-z0-9.+-]+$/.test(subtype) && subtype ? subtype : 'png'
  return `clipboard-image.${extension}`
}

export type FeedbackContentError = 'tooShort' | 'tooLong'

export function feedbackContentError(content: string): FeedbackContentError | null {
  const length = Array.from(content.trim()).length
  if (length < FEEDBACK_CONTENT_MIN) return 'tooShort'
  if (length > FEEDBACK_CONTENT_MAX) return 'tooLong'
  return null
}

const EMAIL = /^[^\s@]+@[^\s@.]+(?:\.[^\s@.]+)+$/

export function isValidFeedbackEmail(email: string): boolean {
  return email.length <= FEEDBACK_EMAIL_MAX && EMAIL.test(email)
}
