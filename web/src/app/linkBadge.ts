// The count a navigation link carries (History's unseen new posts), in its text and its name.

export interface LinkCount {
  count: () => number;
  /** The count in words: "3 new posts". */
  describe: (count: number) => string;
}

/** A link's badge: its figure (up to "99+") and the link's name with it ("History, 3 new posts"). */
export function linkBadge(link: { label: string; badge?: LinkCount }): { figure: string; name: string } | undefined {
  const count = link.badge?.count() ?? 0;
  if (!link.badge || !(count > 0)) return undefined;
  return { figure: count > 99 ? '99+' : String(count), name: `${link.label}, ${link.badge.describe(count)}` };
}
