// Boot: transport, skin, stores and translations, settings (theme), the window shown (the shell
// created it hidden) over the splash while the language's texts load, then mount.
import { createPinia } from 'pinia'
import { createApp } from 'vue'
import App from './App.vue'
import { i18n } from './i18n'
import { diagnosticText } from './services/errors'
import { installWindowReceiver } from './services/ipc/events'
import { initTransport } from './services/ipc/transport'
import { log } from './services/logging'
import { showWindow } from './services/window'
import { LANGUAGE_START_WAIT_MS, useAppStore } from './stores/app'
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
  const store = useAppStore(pinia)
  await store.loadSettings()
  // The window shows the splash (a loading state) while the language's texts arrive; texts slower
  // than the wait show once they are in, over the English ones the screens start with.
  const shown = showWindow()
  await store.showLanguage(store.settings.language, LANGUAGE_START_WAIT_MS)
  app.mount('#app')

  try {
    await shown
    log.info('application-window', 'main_window_shown')
  } catch (error) {
    log.error('application-window', 'main_window_show_failed', { error: diagnosticText(error) })
  }
}

void boot()
