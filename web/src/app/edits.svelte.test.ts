import { describe, expect, it } from 'vitest';
import { flushSync } from 'svelte';
import { EditedValue } from './edits.svelte';

/** A store value behind a slow bridge: each write settles when the test says so. */
function slowStore(initial: string) {
  const store = $state({ value: initial });
  const pending: (() => void)[] = [];
  const field = new EditedValue(
    () => store.value,
    (value: string) =>
      new Promise<void>((done) =>
        pending.push(() => {
          store.value = value; // the patch arrives before the result
          done();
        }),
      ),
  );
  const settleOne = async () => {
    pending.shift()!();
    await Promise.resolve();
    await Promise.resolve();
    flushSync();
  };
  return { store, field, settleOne };
}

describe('a value edited in place', () => {
  it('shows what was typed while the store still echoes earlier keystrokes', async () => {
    const { store, field, settleOne } = slowStore('');
    field.value = 'a';
    field.value = 'ab';
    field.value = 'abc';
    expect(field.value).toBe('abc');
    await settleOne();
    expect(store.value).toBe('a');
    expect(field.value).toBe('abc');
    await settleOne();
    await settleOne();
    expect(field.value).toBe('abc');
  });

  it('follows the store once nothing is in flight', async () => {
    const { store, field, settleOne } = slowStore('stored');
    expect(field.value).toBe('stored');
    field.value = 'typed';
    await settleOne();
    store.value = 'loaded from storage';
    expect(field.value).toBe('loaded from storage');
  });

  it('falls back to the store when an edit is refused', async () => {
    const errors: unknown[] = [];
    const field = new EditedValue(
      () => 'kept',
      () => Promise.reject(new Error('refused')),
      (error) => errors.push(error),
    );
    field.value = 'bad';
    expect(field.value).toBe('bad');
    await new Promise((done) => setTimeout(done, 0));
    expect(field.value).toBe('kept');
    expect(errors).toHaveLength(1);
  });
});
