import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// Relative asset paths, so the server may serve the UI under any path; hashed names, so a new
// build never meets an old file in a browser's cache.
export default defineConfig({
  base: './',
  plugins: [svelte()],
  build: {
    outDir: 'build',
    emptyOutDir: true,
    assetsDir: 'assets',
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
});
