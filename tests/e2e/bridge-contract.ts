// Checks what the core really sends a page against the page's contract
// (web/src/app/contract.ts): every store's state after each snapshot and each patch, and every
// result by the action it answers. The JSON Schema comes from the contract's own types, so the
// value shapes (a run, a person, a group, a batch offer, an export) are written in one place.
import { Ajv, type ValidateFunction } from 'ajv';
import fastJsonPatch, { type Operation } from 'fast-json-patch';
import { resolve } from 'node:path';
import * as schemaFromTypes from 'typescript-json-schema';

const contractFile = resolve(import.meta.dirname, '../../web/src/app/contract.ts');

/** The schema of `ContractShapes`: each store's state and each action's result. */
export function contractSchema(): Schema {
  const program = schemaFromTypes.getProgramFromFiles([contractFile], {
    strict: true,
    skipLibCheck: true,
    target: 'es2022',
    moduleResolution: 'bundler',
    module: 'esnext',
  });
  const schema = schemaFromTypes.generateSchema(program, 'ContractShapes', {
    required: true,
    strictNullChecks: true,
    noExtraProps: true,
    ignoreErrors: true,
  });
  if (!schema) throw new Error(`No schema could be made from ${contractFile}`);
  // The generator turns Record<string, T> into an object that allows no key at all.
  const records = Object.keys(schema.definitions ?? {}).filter((name) => name.startsWith('Record<'));
  if (records.length > 0)
    throw new Error(`Write these maps of ${contractFile} as index signatures: ${records.join(', ')}`);
  return schema as Schema;
}

type Validators = Map<string, ValidateFunction>;

interface Schema {
  properties?: Record<string, Schema>;
  definitions?: Record<string, Schema>;
  $ref?: string;
  [key: string]: unknown;
}

/** The schema of a property path (store, "state" or "results", action), through references. */
function shapeAt(root: Schema, path: string[]): Schema | undefined {
  const follow = (node: Schema | undefined): Schema | undefined => {
    const name = node?.$ref?.match(/^#\/definitions\/(.+)$/)?.[1];
    return name ? follow(root.definitions?.[decodeURIComponent(name)]) : node;
  };
  let node: Schema | undefined = root;
  for (const name of path) node = follow(follow(node)?.properties?.[name]);
  return node;
}

/** Follows one page's bridge traffic; `problems` names each field or result that breaks the contract. */
export class BridgeContractCheck {
  readonly problems: string[] = [];
  private readonly validators: Validators = new Map();
  private readonly ajv: Ajv;
  private readonly mirrors = new Map<string, unknown>();
  private readonly calls = new Map<string, { store: string; action: string }>();

  constructor(private readonly schema: Schema) {
    this.ajv = new Ajv({ allErrors: true, strict: false });
  }

  /** A message the page sent to the core. */
  sent(text: string): void {
    const message = parse(text);
    if (message?.type === 'call' && typeof message.id === 'string')
      this.calls.set(message.id, { store: String(message.store), action: String(message.action) });
  }

  /** A message the core sent to the page. */
  received(text: string): void {
    const message = parse(text);
    if (!message) return this.problems.push(`the core sent something that is not JSON: ${text.slice(0, 200)}`), undefined;
    if (message.type === 'snapshot') {
      this.mirrors.clear();
      for (const [store, state] of Object.entries(message.stores as Record<string, unknown>)) {
        this.mirrors.set(store, state);
        this.check(`${store} state`, [store, 'state'], state);
      }
    } else if (message.type === 'patch') {
      const store = String(message.store);
      if (!this.mirrors.has(store)) return;
      try {
        const next = fastJsonPatch.applyPatch(this.mirrors.get(store), message.ops as Operation[], false, false).newDocument;
        this.mirrors.set(store, next);
        this.check(`${store} state`, [store, 'state'], next);
      } catch (error) {
        this.problems.push(`${store}: a patch did not apply (${String(error)})`);
      }
    } else if (message.type === 'result' && message.ok === true) {
      const call = this.calls.get(String(message.id));
      if (!call) return;
      this.check(`${call.store}.${call.action} result`, [call.store, 'results', call.action], message.value);
    }
  }

  private check(what: string, path: string[], value: unknown): void {
    const key = path.join('.');
    let validate = this.validators.get(key);
    if (!validate) {
      const shape = shapeAt(this.schema, path);
      if (!shape) return void this.problems.push(`${what}: the contract has no shape for it`);
      validate = this.ajv.compile({ ...shape, definitions: this.schema.definitions });
      this.validators.set(key, validate);
    }
    if (validate(value)) return;
    for (const error of validate.errors ?? []) {
      const extra = error.params && 'additionalProperty' in error.params ? ` "${String(error.params.additionalProperty)}"` : '';
      const line = `${what}: ${error.instancePath || '(the value)'} ${error.message}${extra}`;
      if (!this.problems.includes(line)) this.problems.push(line);
    }
  }
}

function parse(text: string): Record<string, unknown> | undefined {
  try {
    const value: unknown = JSON.parse(text);
    return value && typeof value === 'object' ? (value as Record<string, unknown>) : undefined;
  } catch {
    return undefined;
  }
}
