// Every test file starts with the four translation tables loaded, as a running app has each one
// loaded once its language was shown; the tests switch languages with `applyLanguage` at once.
import { loadLocaleMessages } from '@/i18n'
import { SUPPORTED_LOCALES } from '@/i18n/locales'

await Promise.all(SUPPORTED_LOCALES.map(loadLocaleMessages))
