// Boot: transport, skin, stores and translations, settings (language and theme) before mounting,
// then mount over the splash and show the window, which the shell created hidden.
import { createPinia } from 'pinia'
import { createApp } from 'vue'
import App from './App.vue'
import { i18n } from './i18n'
import { diagnosticText } from './services/errors'
import { installWindowReceiver } from './services/ipc/events'
import { initTransport } from './services/ipc/transport'
import { log } from './services/logging'
import { showWindow } from './services/window'
import { useAppStore } from './stores/app'
import { registerHistoryLoader } from './stores/history'
import './styles/base.css'

async function boot(): Promise<void> {
  if (initTransport().kind === 'window') installWindowReceiver()
  document.documentElement.dataset.skin = 'quillfern'

  const app = createApp(App)
  const pinia = createPinia()
  app.use(pinia)
  app.use(i18n)

  registerHistoryLoader()
  await useAppStore(pinia).loadSettings()
  app.mount('#app')

  try {
    await showWindow()
    log.info('application-window', 'main_window_shown')
  } catch (error) {
    log.error('application-window', 'main_window_show_failed', { error: diagnosticText(error) })
  }
}

void boot()
