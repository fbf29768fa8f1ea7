// The icon set: simple 24 x 24 line drawings, bundled (no icon fonts, nothing fetched).
export type IconShape = { d: string } | { circle: [number, number, number] }

export const ICONS = {
  broom: [{ d: 'M19 3l-7.5 7.5' }, { d: 'M9 10.5l4.5 4.5-2.5 6.5L3 18l2.5-7.5z' }, { d: 'M7 16.5l2.5-2.5' }],
  'file-large': [{ d: 'M6 2.5h8l5 5v14H6z' }, { d: 'M14 2.5v5h5' }, { d: 'M12.5 11v7' }, { d: 'M9.5 15l3 3 3-3' }],
  copy: [{ d: 'M9 9h11v11H9z' }, { d: 'M5 15H4V4h11v1' }],
  chart: [{ d: 'M12 3.5a8.5 8.5 0 1 0 8.5 8.5H12z' }, { d: 'M15 2.9A8.5 8.5 0 0 1 21.1 9H15z' }],
  package: [{ d: 'M3.5 7.5 12 3.5l8.5 4v9L12 20.5l-8.5-4z' }, { d: 'M3.5 7.5 12 11.5l8.5-4' }, { d: 'M12 11.5v9' }],
  rocket: [{ d: 'M12 3v8' }, { d: 'M6.6 6.6a7.5 7.5 0 1 0 10.8 0' }],
  sliders: [
    { d: 'M4 7h9' },
    { d: 'M17 7h3' },
    { circle: [15, 7, 2] },
    { d: 'M4 17h3' },
    { d: 'M11 17h9' },
    { circle: [9, 17, 2] },
  ],
  wrench: [{ d: 'M14.5 4a5 5 0 0 0-4.6 6.9L3.5 17.3v3.2h3.2l6.4-6.4A5 5 0 0 0 20 9.5l-3 3-3.5-3.5 3-3A5 5 0 0 0 14.5 4z' }],
  clock: [{ circle: [12, 12, 8.5] }, { d: 'M12 7.5V12l3 2' }],
  gear: [
    { circle: [12, 12, 3] },
    { d: 'M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1' },
  ],
  minimize: [{ d: 'M6 12h12' }],
  maximize: [{ d: 'M6 6h12v12H6z' }],
  restore: [{ d: 'M6 9h9v9H6z' }, { d: 'M9 6h9v9' }],
  close: [{ d: 'M6 6l12 12M18 6 6 18' }],
  'panel-left': [{ d: 'M4 5h16v14H4z' }, { d: 'M9.5 5v14' }],
  info: [{ circle: [12, 12, 8.5] }, { d: 'M12 11v5M12 8v.01' }],
  check: [{ circle: [12, 12, 8.5] }, { d: 'M8.5 12.5l2.5 2.5 4.5-5' }],
  warning: [{ d: 'M12 3.5 21 19.5H3z' }, { d: 'M12 10v4.5M12 17v.01' }],
  error: [{ circle: [12, 12, 8.5] }, { d: 'M9 9l6 6M15 9l-6 6' }],
  external: [{ d: 'M14 4h6v6' }, { d: 'M20 4l-9 9' }, { d: 'M18 14v6H4V6h6' }],
  folder: [{ d: 'M3.5 6h6l2 2.5h9v10h-17z' }],
  paperclip: [{ d: 'M20 11.5l-8 8a5 5 0 0 1-7-7l8.5-8.5a3.3 3.3 0 0 1 4.7 4.7L9.7 17.2a1.7 1.7 0 0 1-2.4-2.4l7.6-7.6' }],
  trash: [{ d: 'M4 7h16' }, { d: 'M9.5 7V4.5h5V7' }, { d: 'M6 7l1 13h10l1-13' }],
  clipboard: [{ d: 'M8 4.5H5.5v16h13v-16H16' }, { d: 'M8.5 3h7v3h-7z' }],
  refresh: [{ d: 'M20 11a8 8 0 1 0-2.3 5.7' }, { d: 'M20 4v7h-7' }],
  download: [{ d: 'M12 4v11' }, { d: 'M7.5 10.5 12 15l4.5-4.5' }, { d: 'M5 19.5h14' }],
} satisfies Record<string, IconShape[]>

export type IconName = keyof typeof ICONS
