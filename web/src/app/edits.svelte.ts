// A store value that a view edits in place. Each edit goes to the core as a call; until the
// last one has its result, the field shows what was typed rather than the store's echo of an
// earlier keystroke, which would otherwise overwrite the text and lose what came after it.

export class EditedValue<T> {
  #draft = $state<T>() as T;
  #inFlight = $state(0);

  constructor(
    private readonly read: () => T,
    private readonly write: (value: T) => Promise<unknown>,
    private readonly onError: (error: unknown) => void = (error) =>
      console.error('Failed to edit a setting:', error),
  ) {}

  get value(): T {
    return this.#inFlight > 0 ? this.#draft : this.read();
  }

  set value(next: T) {
    this.#draft = next;
    this.#inFlight++;
    // The core sends the changed state before an action's result, so the store holds the
    // last edit by the time the count returns to zero.
    this.write(next)
      .catch(this.onError)
      .finally(() => this.#inFlight--);
  }
}
