/// <reference types="vite/client" />

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}

declare module '@intlify/unplugin-vue-i18n/messages' {
  import type { LocaleMessages, VueMessageType } from 'vue-i18n'
  const messages: Record<string, LocaleMessages<VueMessageType>>
  export default messages
}

interface QuillfernWindowHost {
  host: 'window'
  token: string
}

interface Window {
  __QUILLFERN__?: QuillfernWindowHost
  __quillfernEvent?: (name: string, payload: unknown) => void
}
