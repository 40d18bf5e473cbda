// The count a navigation link carries (History's unseen new posts), in its text and its name.

export interface LinkCount {
  count: () => number;
  /** The count in words: "3 new posts". */
  describe: (count: number) => string;
}

/**
 * A link's badge: the figure it shows (up to "99+") and what a screen reader hears after the
 * label instead (", 3 new posts": the link is named "History, 3 new posts").
 */
export function linkBadge(link: { badge?: LinkCount }): { figure: string; spoken: string } | undefined {
  const count = link.badge?.count() ?? 0;
  if (!link.badge || !(count > 0)) return undefined;
  return { figure: count > 99 ? '99+' : String(count), spoken: `, ${link.badge.describe(count)}` };
}
