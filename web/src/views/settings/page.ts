// What the Settings view decides on its own: the port field's reading and the order of the
// erasures with their questions.

/**
 * The port as the store takes it: typed text that reads as a number becomes that number, an
 * emptied field gives "". Undefined for text that is no number at all (the store keeps its
 * value rather than losing it to a half-typed entry).
 */
export function portFromText(text: string): number | '' | undefined {
  if (text.trim() === '') return text === '' ? '' : undefined;
  const number = Number(text);
  return Number.isFinite(number) ? number : undefined;
}

/** The store actions and the question the erasures use. */
export interface Erasers {
  confirm: (question: string) => Promise<boolean>;
  logout: () => Promise<unknown>;
  /** Asks its own question; a failure rejects (its text is in the history banner). */
  clearHistory: () => Promise<unknown>;
  /** Asks its own question; a failure rejects (its text is in the people banner). */
  clearPeople: () => Promise<unknown>;
  /** Empties the batch journal; a failure rejects (its text is in the settings banner). */
  clearBatchJournal: () => Promise<unknown>;
}

export const questions = {
  history: 'Clear all search history? This cannot be undone.',
  people: 'Clear all people? This cannot be undone.',
  everything: 'Are you sure you want to clear EVERYTHING? This cannot be undone.',
} as const;

/** "Clear All Search History": the view's question, then the store's own. */
export async function eraseHistory(erasers: Erasers): Promise<void> {
  if (!(await erasers.confirm(questions.history))) return;
  await erasers.clearHistory().catch(() => {}); // shown in the history banner
}

/** "Clear All People": the view's question, then the store's own. */
export async function erasePeople(erasers: Erasers): Promise<void> {
  if (!(await erasers.confirm(questions.people))) return;
  await erasers.clearPeople().catch(() => {}); // shown in the people banner
}

/**
 * "NUKE EVERYTHING": sign out, then history, then people, each store asking its own question,
 * then the batch journal (it keeps post texts and contexts of past ratings).
 * A failing history erasure ends the sequence before the people are touched.
 */
export async function eraseEverything(erasers: Erasers): Promise<void> {
  if (!(await erasers.confirm(questions.everything))) return;
  await erasers.logout();
  try {
    await erasers.clearHistory();
  } catch {
    return; // shown in the history banner
  }
  await erasers.clearPeople().catch(() => {}); // shown in the people banner
  await erasers.clearBatchJournal().catch(() => {}); // shown in the settings banner
}
