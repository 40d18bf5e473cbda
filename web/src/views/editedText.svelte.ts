// A value that a view edits in place while it lives in a core store: typing shows at once and
// is written with `set`; the store's own changes (a keyword added, a page loaded, a re-run's
// filters) show as soon as no write of ours is still on its way, so an echo never undoes newer
// typing.
export class EditedValue<T> {
  value = $state<T>() as T;
  #pending = 0;

  constructor(
    private readonly read: () => T,
    private readonly write: (value: T) => Promise<unknown>,
  ) {
    this.value = read();
    $effect(() => {
      const current = this.read();
      if (this.#pending === 0) this.value = current;
    });
  }

  set(value: T): void {
    this.value = value;
    this.#pending++;
    this.write(value)
      .catch(() => {}) // a restarted core sends its own state again
      .finally(() => this.#pending--);
  }
}

export class EditedText extends EditedValue<string> {}
