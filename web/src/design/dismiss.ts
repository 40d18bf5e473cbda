// Escape closes what was shown last: a message banner, a help panel, an open disclosure. When
// the focus was inside what closes, it goes to `returnTo` (by default the view's heading)
// instead of being lost with the element.

export interface Dismissible {
  close: () => void;
  /** Registered only while true (a disclosure that is open); default true. */
  active?: boolean;
  returnTo?: () => HTMLElement | null | undefined;
}

interface Entry {
  node: HTMLElement;
  options: Dismissible;
  /** The focus went inside and did not move on to another element. */
  focused: boolean;
}

const shown: Entry[] = [];

function onKeydown(event: KeyboardEvent): void {
  if (event.key !== 'Escape' || event.defaultPrevented || event.ctrlKey || event.altKey || event.metaKey) return;
  const last = shown.at(-1);
  if (!last) return;
  event.preventDefault();
  last.options.close();
}

function register(entry: Entry): void {
  if (shown.includes(entry)) return;
  if (shown.length === 0) window.addEventListener('keydown', onKeydown);
  shown.push(entry);
}

function unregister(entry: Entry): void {
  const index = shown.indexOf(entry);
  if (index < 0) return;
  shown.splice(index, 1);
  if (shown.length === 0) window.removeEventListener('keydown', onKeydown);
  const active = document.activeElement;
  const lost = active === null || active === document.body || entry.node.contains(active);
  if (lost && (entry.focused || entry.node.contains(active))) {
    entry.focused = false;
    const target = entry.options.returnTo?.() ?? document.querySelector<HTMLElement>('main h1');
    target?.focus();
  }
}

/** `use:dismissible={{ close }}` on a banner or panel. */
export function dismissible(node: HTMLElement, options: Dismissible) {
  const entry: Entry = { node, options, focused: false };
  // A focused element that is removed loses the focus without naming a new one.
  const focusin = () => (entry.focused = true);
  const focusout = (event: FocusEvent) => {
    if (event.relatedTarget instanceof Node && !node.contains(event.relatedTarget)) entry.focused = false;
  };
  node.addEventListener('focusin', focusin);
  node.addEventListener('focusout', focusout);
  if (options.active ?? true) register(entry);
  return {
    update(next: Dismissible) {
      entry.options = next;
      if (next.active ?? true) register(entry);
      else unregister(entry);
    },
    destroy() {
      node.removeEventListener('focusin', focusin);
      node.removeEventListener('focusout', focusout);
      unregister(entry);
    },
  };
}
