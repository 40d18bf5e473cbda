// Navigation among the views with an in-memory history; the page's address never changes.

export interface Route {
  path: string;
  name?: string;
  redirect?: string;
}

export class Router {
  entries: string[] = $state([]);
  position = $state(0);

  constructor(private readonly routes: readonly Route[]) {}

  /** The path of the current entry ("" before the first navigation). */
  get path(): string {
    return this.entries[this.position] ?? '';
  }

  /** The route of the current path; undefined for a path outside the table. */
  get route(): Route | undefined {
    return this.routes.find((route) => route.path === this.path);
  }

  /** Opens `path`: a new entry after the current one, dropping any beyond it. */
  push(path: string): void {
    const target = this.resolve(path);
    if (this.entries.length === 0) {
      this.entries = [target];
      this.position = 0;
      return;
    }
    if (target === this.path) return; // the shown view: nothing changes
    this.entries = [...this.entries.slice(0, this.position + 1), target];
    this.position = this.entries.length - 1;
  }

  /** One step towards the start; stays at the first entry. */
  back(): void {
    if (this.position > 0) this.position -= 1;
  }

  private resolve(path: string): string {
    const seen = new Set<string>();
    let current = path;
    for (;;) {
      const redirect = this.routes.find((route) => route.path === current)?.redirect;
      if (redirect === undefined || seen.has(current)) return current;
      seen.add(current);
      current = redirect;
    }
  }
}
