// Addresses of the maker's services that the UI itself needs.

/** Origin of the update service; portable downloads must come from here. */
export const UPDATE_SERVICE_ORIGIN = 'https://updates.quillfern.app'

/** The maker's web site; each language adds its own path (see WEBSITE_LOCALE_PATHS). */
export const WEBSITE_ORIGIN = 'https://quillfern.app'

/** The project's issue page, linked from the feedback dialog and the about dialog. */
export const ISSUES_URL = 'https://github.com/quillfern/quillfern/issues'

/** The project's source code page, linked from the about dialog. */
export const SOURCE_URL = 'https://github.com/quillfern/quillfern'
