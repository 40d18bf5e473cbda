// Makes the contract's schema once for the whole run: it is built from the page's types by the
// TypeScript compiler, which takes a while.
import type { TestProject } from 'vitest/node';
import { contractSchema } from './bridge-contract';

declare module 'vitest' {
  export interface ProvidedContext {
    contractSchema: ReturnType<typeof contractSchema>;
  }
}

export function setup(project: TestProject): void {
  project.provide('contractSchema', contractSchema());
}
