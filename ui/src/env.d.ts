/// <reference types="vite/client" />

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}

interface QuillfernWindowHost {
  host: 'window'
  token: string
}

interface Window {
  __QUILLFERN__?: QuillfernWindowHost
  __quillfernEvent?: (name: string, payload: unknown) => void
}
