import { defineConfig } from 'vitest/config';

// One browser host and one Chromium at a time: the files run one after another in one fork.
export default defineConfig({
  test: {
    include: ['**/*.test.ts'],
    exclude: ['node_modules/**'],
    // Every page's bridge traffic is checked against the page's contract.
    globalSetup: ['./contract-setup.ts'],
    pool: 'forks',
    poolOptions: { forks: { singleFork: true } },
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
    teardownTimeout: 30_000,
  },
});
