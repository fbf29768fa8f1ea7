// Release notes: GitHub-flavoured Markdown (line breaks kept) rendered to HTML, then sanitised to an
// allow-list of tags, the attributes href and title, and http, https or mailto link targets.
import DOMPurify from 'dompurify'
import { marked } from 'marked'

const ALLOWED_TAGS = [
  'a', 'blockquote', 'br', 'code', 'del', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'li', 'ol', 'p',
  'pre', 'strong', 'table', 'tbody', 'td', 'th', 'thead', 'tr', 'ul',
]

export function renderReleaseNotes(markdown: string): string {
  const html = marked.parse(markdown, { gfm: true, breaks: true, async: false })
  return DOMPurify.sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR: ['href', 'title'],
    ALLOWED_URI_REGEXP: /^(?:https?|mailto):/i,
  })
}
