// Bundled icons as SVG path data (24 × 24, drawn with strokes), so that no file or font is fetched.
// A device's icon name picks one; unknown names fall back to a bulb.
export const icons: Record<string, string> = {
  bulb: 'M9 18h6M10 21h4M12 3a6 6 0 0 0-3.6 10.8c.7.6 1.1 1.3 1.1 2.2h5c0-.9.4-1.6 1.1-2.2A6 6 0 0 0 12 3z',
  lamp: 'M8 3h8l3 8H5zM12 11v8M8 21h8',
  ceiling: 'M12 3v4M5 14a7 7 0 0 1 14 0zM10 17a2 2 0 0 0 4 0',
  spot: 'M7 4h10l-2 7H9zM12 11v3M8 17l-2 3M16 17l2 3M12 16v4',
  strip: 'M3 15c3-6 6 0 9-6s6 0 9-6M5 13.5v.01M9 11v.01M13 8.5v.01M17 6v.01',
  panel: 'M12 3l7.8 13.5H4.2z',
  bridge: 'M4 14h16v5H4zM8 14V9M16 14V9M7 9h10M8 16.5h.01M12 16.5h.01',
  gateway: 'M5 12h14v7H5zM9 12V8a3 3 0 0 1 6 0v4M9 15.5h.01',
  sensor: 'M12 3v2M12 19v2M5.6 5.6 7 7M17 17l1.4 1.4M3 12h2M19 12h2M12 8a4 4 0 1 1 0 8 4 4 0 0 1 0-8z',
  motion: 'M13 4a2 2 0 1 1 0 4 2 2 0 0 1 0-4zM10 21l2-6 3 3v3M8 12l3-3 3 2 3 1M11 9l-1 5',
  remote: 'M8 3h8a1 1 0 0 1 1 1v16a1 1 0 0 1-1 1H8a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1zM12 7v3M10 14h4M10 17h4',
  plug: 'M9 3v5M15 3v5M6 8h12v3a6 6 0 0 1-12 0zM12 17v4',
  candle: 'M10 10h4v11h-4zM12 3c1.5 2 1.5 3.5 0 5-1.5-1.5-1.5-3 0-5z',
};

export const iconNames = Object.keys(icons);

export function iconPath(name: string | undefined): string {
  return icons[name ?? ''] ?? icons.bulb;
}
