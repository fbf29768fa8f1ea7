// The installation identity (key "identity" of "installation.json"), created on first need.
import { loadDocument, saveDocument } from '@/services/keyValueStore'
import { randomUuid } from '@/shared/uuid'

export interface InstallationIdentity {
  schemaVersion: 1
  installId: string
}

const INSTALL_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i

export function isInstallationIdentity(value: unknown): value is InstallationIdentity {
  if (typeof value !== 'object' || value === null) return false
  const identity = value as Record<string, unknown>
  return identity.schemaVersion === 1 && typeof identity.installId === 'string' && INSTALL_ID.test(identity.installId)
}

/** The stored install id; a missing or malformed identity is replaced by a new one and saved at once. */
export async function ensureInstallId(): Promise<string> {
  const document = await loadDocument('installation.json')
  if (isInstallationIdentity(document.identity)) return document.identity.installId
  const identity: InstallationIdentity = { schemaVersion: 1, installId: randomUuid() }
  await saveDocument('installation.json', { ...document, identity })
  return identity.installId
}
