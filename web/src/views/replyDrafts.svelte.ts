// Each post card's reply draft, by post address, kept outside the cards: a windowed list
// unmounts the cards that scroll away, and a draft, or a reply still being written, must be
// there when the card comes back.

export interface ReplyDraft {
  open: boolean;
  text: string;
  generating: boolean;
  error: string;
}

const closed: ReplyDraft = { open: false, text: '', generating: false, error: '' };
const drafts: Record<string, ReplyDraft> = $state({});

/** The draft of a post; a closed, empty one until the user starts one. */
export function draftOf(uri: string): ReplyDraft {
  return drafts[uri] ?? closed;
}

/** Changes some fields of a post's draft. */
export function updateDraft(uri: string, change: Partial<ReplyDraft>): void {
  drafts[uri] = { ...draftOf(uri), ...change };
}
