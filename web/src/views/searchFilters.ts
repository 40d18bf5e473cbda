import type { SearchFilterForm, SearchFilters } from '../app/contract';

export type FilterKey = Exclude<keyof SearchFilterForm, 'sort'>;

/** The form's text fields, in the order they are shown. */
export const filterFields: readonly { key: FilterKey; label: string; placeholder: string }[] = [
  { key: 'since', label: 'Since', placeholder: 'YYYY-MM-DD' },
  { key: 'until', label: 'Until', placeholder: 'YYYY-MM-DD' },
  { key: 'author', label: 'Author handle', placeholder: 'alice.bsky.social' },
  { key: 'mentions', label: 'Mentioned handle', placeholder: 'bob.bsky.social' },
  { key: 'lang', label: 'Language', placeholder: 'en' },
  { key: 'domain', label: 'Link domain', placeholder: 'example.com' },
  { key: 'tags', label: 'Hashtags', placeholder: '#climate #energy' },
];

/** A form value as the text its field shows. */
export function fieldText(form: SearchFilterForm, key: FilterKey): string {
  const value = form[key];
  return Array.isArray(value) ? value.map((tag) => `#${tag}`).join(' ') : (value ?? '');
}

/** How many filters the form has filled in, the order "top" included. */
export function filledCount(form: SearchFilterForm): number {
  const texts = filterFields.filter(({ key }) => fieldText(form, key).trim() !== '').length;
  return texts + (form.sort === 'top' ? 1 : 0);
}

/** A run's filters in one short line, e.g. "since 2026-12-01 · by alice.test · #ai #sun · top". */
export function describeFilters(filters: SearchFilters | undefined): string {
  if (!filters) return '';
  const parts: string[] = [];
  if (filters.since) parts.push(`since ${filters.since}`);
  if (filters.until) parts.push(`until ${filters.until}`);
  if (filters.author) parts.push(`by ${filters.author}`);
  if (filters.mentions) parts.push(`mentioning ${filters.mentions}`);
  if (filters.lang) parts.push(`in ${filters.lang}`);
  if (filters.domain) parts.push(`linking ${filters.domain}`);
  if (filters.tags?.length) parts.push(filters.tags.map((tag) => `#${tag}`).join(' '));
  if (filters.sort === 'top') parts.push('top');
  return parts.join(' · ');
}
