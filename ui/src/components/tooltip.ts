import type { InjectionKey } from 'vue'

export interface TooltipSettings {
  delayMs: number
}

export const TOOLTIP_SETTINGS: InjectionKey<TooltipSettings> = Symbol('tooltip-settings')
