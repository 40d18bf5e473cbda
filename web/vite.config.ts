import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';
import { fileURLToPath } from 'node:url';

const outDir = process.env.TARNEL_WEB_OUT ?? fileURLToPath(new URL('./dist', import.meta.url));

export default defineConfig({
  plugins: [tailwindcss(), svelte()],
  base: '/',
  // Tests run the client build of Svelte, where effects run.
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  build: {
    outDir,
    emptyOutDir: true,
    target: 'es2022',
    // The hosts serve a fixed set of files; one stylesheet keeps that set stable.
    cssCodeSplit: false,
    // Both web views support modulepreload; the polyfill would only add code.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    // The hashed files live at root paths beside the entry document.
    assetsDir: '',
    rollupOptions: {
      output: {
        // The Svelte runtime as its own chunk, so the entry document preloads it.
        manualChunks(id) {
          if (id.includes('/node_modules/svelte/')) return 'svelte';
          return undefined;
        },
      },
    },
  },
  // `npm run dev` against a running browser host: TARNEL_DEV_HOST=http://127.0.0.1:PORT and
  // TARNEL_DEV_TOKEN=<its token> carry the bridge to it.
  server: {
    proxy: process.env.TARNEL_DEV_HOST
      ? Object.fromEntries(
          ['/events', '/bridge'].map((path) => [
            path,
            {
              target: process.env.TARNEL_DEV_HOST,
              changeOrigin: true,
              headers: { 'X-Tarnel-Token': process.env.TARNEL_DEV_TOKEN ?? '' },
            },
          ]),
        )
      : undefined,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    // Compile for the client, so that runes and effects behave as in the page.
    testTransformMode: { web: ['**/*.ts'] },
  },
});
