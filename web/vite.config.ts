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
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    // Compile for the client, so that runes and effects behave as in the page.
    testTransformMode: { web: ['**/*.ts'] },
  },
});
