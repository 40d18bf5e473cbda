// Keyboard shortcuts and focus of the views, and what the help panel lists for them.
import { tick } from 'svelte';

/** The shortcuts as the help panel lists them; the views that handle them follow this list. */
export const shortcuts: readonly { keys: readonly string[]; what: string }[] = [
  { keys: ['/'], what: 'Go to the keyword field (Search)' },
  { keys: ['Ctrl', 'Enter'], what: 'Search (Search)' },
  { keys: ['R'], what: 'Draft a reply to the focused post' },
  { keys: ['C'], what: "Copy the focused post's reply" },
  { keys: ['Esc'], what: 'Close a message, the help panel or the filters' },
];

const nonTextInputs = new Set(['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color', 'file', 'image']);

/** Whether key presses at this target are typing (a text field), where letters are no commands. */
export function isTyping(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  return target instanceof HTMLInputElement && !nonTextInputs.has(target.type);
}

/** The letter or sign of a press without Ctrl, Alt or Meta, lower-cased; null otherwise. */
export function plainKey(event: KeyboardEvent): string | null {
  if (event.ctrlKey || event.altKey || event.metaKey || event.isComposing || event.key.length !== 1) return null;
  return event.key.toLowerCase();
}

/** Ctrl+Enter (Cmd+Enter on a Mac keyboard). */
export function isCtrlEnter(event: KeyboardEvent): boolean {
  return event.key === 'Enter' && (event.ctrlKey || event.metaKey) && !event.altKey && !event.isComposing;
}

/** The heading of the current view, where the focus goes when its control has gone. */
export function viewHeading(): HTMLElement | null {
  return document.querySelector<HTMLElement>('main h1');
}

/**
 * Runs an action that may ask a question and remove the control that started it (a deletion).
 * The question gives the focus back to that control; when the control is gone afterwards, the
 * focus goes to `fallback` (the view's heading) instead of being lost.
 */
export async function keepingFocus<T>(action: Promise<T>, fallback: () => HTMLElement | null = viewHeading): Promise<T> {
  const before = document.activeElement;
  try {
    return await action;
  } finally {
    await tick();
    const lost = document.activeElement === null || document.activeElement === document.body;
    if (before instanceof HTMLElement && !before.isConnected && lost) fallback()?.focus();
  }
}

/**
 * Where focus goes when a card left a windowed list with the control that had it: the same
 * control on the card now in its place, else on the card before, else the view's heading.
 */
export function controlNear(position: number, selector: string): HTMLElement | null {
  for (const at of [position, position - 1]) {
    const found = document.querySelector<HTMLElement>(`[aria-posinset="${at}"] ${selector}`);
    if (found) return found;
  }
  return viewHeading();
}

/**
 * What a progress panel's live region says. It changes at each quarter of the work, so a
 * screen reader hears a few steps instead of every rating.
 */
export function progressAnnouncement(what: string, done: number, total: number): string {
  if (!(total > 0) || !(done > 0)) return '';
  const quarter = Math.min(4, Math.floor((done / total) * 4));
  if (quarter === 0) return `${what} started`;
  return quarter === 4 ? `${what} complete` : `${what} ${quarter * 25}% done`;
}
