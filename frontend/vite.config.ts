import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { precompress, webAppManifest } from './scripts/web-app.mjs';

// Relative asset paths, so the server may serve the UI under any path; hashed names, so a new
// build never meets an old file in a browser's cache; the manifest and its icons, and gzip and
// brotli copies of the text files for the server to choose from.
export default defineConfig({
  base: './',
  plugins: [svelte(), webAppManifest(), precompress()],
  build: {
    outDir: 'build',
    emptyOutDir: true,
    assetsDir: 'assets',
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
});
