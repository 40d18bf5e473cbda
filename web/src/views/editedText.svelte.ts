// A text field that a view edits in place while its value lives in a core store: typing shows
// at once and is written with `set`; the store's own changes (a keyword added, a page loaded)
// show as soon as no write of ours is still on its way, so an echo never undoes newer typing.
export class EditedText {
  value = $state('');
  #pending = 0;

  constructor(
    private readonly read: () => string,
    private readonly write: (value: string) => Promise<unknown>,
  ) {
    this.value = read();
    $effect(() => {
      const current = this.read();
      if (this.#pending === 0) this.value = current;
    });
  }

  set(value: string): void {
    this.value = value;
    this.#pending++;
    this.write(value)
      .catch(() => {}) // a restarted core sends its own state again
      .finally(() => this.#pending--);
  }
}
