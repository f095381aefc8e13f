// Build steps of the installable app: the web app manifest with its icons (the lamp of the
// sidebar on the theme colour, as SVG and as the PNG sizes phones ask for, drawn here so that no
// binary sits in the repository), and gzip and brotli copies of every text asset, which the
// server hands to clients that accept them.
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { extname, join } from 'node:path';
import { brotliCompressSync, constants, crc32, deflateSync, gzipSync } from 'node:zlib';

export const themeColor = '#3b4fd8';
const backgroundColor = '#0f1218';
const bulb = '#ffc46b';
const base = '#8a93a6';

// The lamp in a 24-unit square: a glass circle over a base, inset by `pad` units on each side.
const shapes = (pad) => {
  const s = (24 - 2 * pad) / 24;
  return {
    circle: { cx: pad + 12 * s, cy: pad + 10 * s, r: 7 * s },
    rect: { x: pad + 9 * s, y: pad + 17 * s, w: 6 * s, h: 4 * s, r: 1 * s },
  };
};

function svgIcon() {
  const { circle, rect } = shapes(3);
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect width="24" height="24" rx="5" fill="${themeColor}"/><circle cx="${circle.cx}" cy="${circle.cy}" r="${circle.r}" fill="${bulb}"/><rect x="${rect.x}" y="${rect.y}" width="${rect.w}" height="${rect.h}" rx="${rect.r}" fill="${base}"/></svg>\n`;
}

const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

// A square PNG of `size` pixels, each the average of 4 × 4 samples; `pad` leaves maskable icons
// their safe zone.
function pngIcon(size, pad) {
  const { circle, rect } = shapes(pad);
  const colourAt = (x, y) => {
    if ((x - circle.cx) ** 2 + (y - circle.cy) ** 2 <= circle.r ** 2) return rgb(bulb);
    const dx = Math.max(rect.x + rect.r - x, 0, x - (rect.x + rect.w - rect.r));
    const dy = Math.max(rect.y + rect.r - y, 0, y - (rect.y + rect.h - rect.r));
    if (x >= rect.x && x <= rect.x + rect.w && y >= rect.y && y <= rect.y + rect.h && dx * dx + dy * dy <= rect.r ** 2) return rgb(base);
    return rgb(themeColor);
  };
  const rows = Buffer.alloc(size * (size * 3 + 1));
  for (let py = 0; py < size; py++) {
    const row = py * (size * 3 + 1);
    for (let px = 0; px < size; px++) {
      const sum = [0, 0, 0];
      for (let sy = 0; sy < 4; sy++) {
        for (let sx = 0; sx < 4; sx++) {
          const c = colourAt(((px + (sx + 0.5) / 4) / size) * 24, ((py + (sy + 0.5) / 4) / size) * 24);
          for (let i = 0; i < 3; i++) sum[i] += c[i];
        }
      }
      for (let i = 0; i < 3; i++) rows[row + 1 + px * 3 + i] = Math.round(sum[i] / 16);
    }
  }
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8-bit RGB, no interlace
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const manifest = {
  name: 'Quorbel',
  short_name: 'Quorbel',
  description: 'The lights of the home, rooms, scenes and triggers',
  start_url: './',
  scope: './',
  display: 'standalone',
  background_color: backgroundColor,
  theme_color: themeColor,
  icons: [
    { src: 'icon.svg', sizes: 'any', type: 'image/svg+xml' },
    { src: 'icon-192.png', sizes: '192x192', type: 'image/png' },
    { src: 'icon-512.png', sizes: '512x512', type: 'image/png' },
    { src: 'icon-maskable-512.png', sizes: '512x512', type: 'image/png', purpose: 'maskable' },
  ],
};

export function webAppManifest() {
  return {
    name: 'quorbel-web-app-manifest',
    generateBundle() {
      const files = {
        'manifest.webmanifest': `${JSON.stringify(manifest, null, 2)}\n`,
        'icon.svg': svgIcon(),
        'icon-192.png': pngIcon(192, 2),
        'icon-512.png': pngIcon(512, 2),
        // Phones crop maskable icons to a circle of 80 % of the side.
        'icon-maskable-512.png': pngIcon(512, 5),
      };
      for (const [fileName, source] of Object.entries(files)) this.emitFile({ type: 'asset', fileName, source });
    },
    transformIndexHtml() {
      return [
        { tag: 'link', attrs: { rel: 'manifest', href: './manifest.webmanifest' }, injectTo: 'head' },
        { tag: 'link', attrs: { rel: 'icon', href: './icon.svg', type: 'image/svg+xml' }, injectTo: 'head' },
        { tag: 'link', attrs: { rel: 'apple-touch-icon', href: './icon-192.png' }, injectTo: 'head' },
        { tag: 'meta', attrs: { name: 'theme-color', content: themeColor }, injectTo: 'head' },
      ];
    },
  };
}

// Text assets: the images are compressed already.
const compressible = new Set(['.html', '.js', '.css', '.svg', '.webmanifest', '.json']);

function* filesUnder(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* filesUnder(path);
    else yield path;
  }
}

export function precompress() {
  let outDir = '';
  return {
    name: 'quorbel-precompress',
    apply: 'build',
    configResolved(config) {
      outDir = config.build.outDir.startsWith('/') ? config.build.outDir : join(config.root, config.build.outDir);
    },
    closeBundle() {
      for (const path of filesUnder(outDir)) {
        if (!compressible.has(extname(path))) continue;
        const content = readFileSync(path);
        writeFileSync(`${path}.gz`, gzipSync(content, { level: 9 }));
        writeFileSync(
          `${path}.br`,
          brotliCompressSync(content, {
            params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: content.length },
          }),
        );
      }
    },
  };
}
