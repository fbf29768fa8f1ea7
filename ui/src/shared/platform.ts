// The platform the UI runs for. Quillfern is a Windows program; sizes use the Windows unit base.
export type PlatformKind = 'windows' | 'macos'

export const PLATFORM: PlatformKind = 'windows'

export function unitBaseFor(platform: PlatformKind): number {
  return platform === 'macos' ? 1000 : 1024
}

export const UNIT_BASE = unitBaseFor(PLATFORM)
