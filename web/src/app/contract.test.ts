import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { action, contract, field, registryDifferences, registryOf, type Registry } from './contract';
import type { call as callType, stores as storesType } from './stores.svelte';

// The tests run from web/; the build directory defaults as in scripts/run-tests.sh.
const buildDir = process.env.TARNEL_BUILD_DIR ?? resolve('../build/default');
const printRegistry = resolve(buildDir, 'tests/contract/print-registry');

function coreRegistry(): Registry {
  const output = execFileSync(printRegistry, { encoding: 'utf8', timeout: 30_000 });
  try {
    return JSON.parse(output) as Registry;
  } catch {
    throw new Error(`${printRegistry} printed something that is not JSON:\n${output.slice(0, 500)}`);
  }
}

/** Fails with one line per difference, naming both sides. */
function expectSameRegistry(core: Registry, page: Registry): void {
  const differences = registryDifferences(core, page);
  if (differences.length > 0)
    throw new Error(
      'The core registry and the page contract (web/src/app/contract.ts) differ:\n  ' +
        differences.join('\n  '),
    );
}

describe('the core registry and the page contract', () => {
  if (existsSync(printRegistry)) {
    it('the core registers exactly the stores, fields and actions of the contract', () => {
      expectSameRegistry(coreRegistry(), registryOf(contract));
    });
  } else if (process.env.CI === 'true') {
    it('the core registry program is built', () => {
      throw new Error(`${printRegistry} is missing: build the core tests before the web tests`);
    });
  } else {
    const note = `${printRegistry} is not built, so the contract is not compared with the core`;
    console.warn(`Skipped: ${note}`);
    it.skip(`the core registers exactly the stores, fields and actions of the contract (${note})`);
  }

  it('gives the contract in the registry form: fields sorted, optional arguments marked', () => {
    const demo = {
      Demo: {
        fields: { zeta: field<number>(), alpha: field<string>() },
        actions: { go: action('string', 'integer?'), stop: action() },
      },
    };
    expect(registryOf(demo)).toEqual({
      Demo: { fields: ['alpha', 'zeta'], actions: { go: ['string', 'integer?'], stop: [] } },
    });
  });

  const page = registryOf(contract);
  const changed = (edit: (registry: Registry) => void): Registry => {
    const copy = structuredClone(page);
    edit(copy);
    return copy;
  };
  it.each([
    ['a store only the core has', changed((r) => (r.ExtraStore = { fields: [], actions: {} })),
      'store ExtraStore is in the core but not in the page contract'],
    ['a store only the page has', changed((r) => delete r.OllamaService),
      'store OllamaService is in the page contract but not in the core'],
    ['a field the core lacks', changed((r) => r.AuthStore!.fields.splice(0, 1)),
      'AuthStore: field authError is in the page contract but not in the core'],
    ['a field the core added', changed((r) => r.AuthStore!.fields.push('authTimer')),
      'AuthStore: field authTimer is in the core but not in the page contract'],
    ['an action the core lacks', changed((r) => delete r.SettingsStore!.actions.applyTheme),
      'SettingsStore: action applyTheme is in the page contract but not in the core'],
    ['an argument of another kind', changed((r) => (r.AuthStore!.actions.login = ['string', 'object'])),
      'AuthStore.login: the core takes (string, object), the page contract says (string, string)'],
    ['an argument made optional', changed((r) => (r.SettingsStore!.actions.modelForTask = ['string?'])),
      'SettingsStore.modelForTask: the core takes (string?), the page contract says (string)'],
    ['one argument more', changed((r) => r.AuthStore!.actions.logout!.push('boolean')),
      'AuthStore.logout: the core takes (boolean), the page contract says ()'],
  ])('names %s', (_name, core, line) => {
    expect(registryDifferences(core, page)).toEqual([line]);
  });
});

// Never run: svelte-check proves that a misspelt store, action, field or argument does not
// compile (each @ts-expect-error fails the check when its line compiles).
export async function typeChecks(call: typeof callType, stores: typeof storesType) {
  const restored: boolean = await call('AuthStore', 'restoreLogin');
  const model: string = await call('SettingsStore', 'modelForTask', 'scoring');
  await call('SettingsStore', 'set', 'ollamaPort', null);
  // @ts-expect-error a misspelt store
  await call('AuthStor', 'logout');
  // @ts-expect-error a misspelt action
  await call('AuthStore', 'logut');
  // @ts-expect-error a missing argument
  await call('AuthStore', 'login', 'alice.example.com');
  // @ts-expect-error an argument of the wrong kind
  await call('AuthStore', 'login', 'alice.example.com', 42);
  // @ts-expect-error a field `set` does not edit
  await call('SettingsStore', 'set', 'olamaHost', 'localhost');
  // @ts-expect-error a value of the wrong type for the field
  await call('SettingsStore', 'set', 'ollamaPort', true);
  // @ts-expect-error a misspelt field
  const misspelt = stores.AuthStore?.isLogedIn;
  const name: string | undefined = stores.OllamaService?.ollamaModels[0]?.name;
  return [restored, model, misspelt, name];
}
