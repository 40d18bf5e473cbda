import { describe, expect, it } from 'vitest';
import type { SearchFilterForm, SearchFilters } from '../app/contract';
import { describeFilters, fieldText, filledCount } from './searchFilters';

describe('search filters as the page shows them', () => {
  it.each<[SearchFilterForm, number]>([
    [{}, 0],
    [{ since: ' ', author: '', sort: 'latest' }, 0],
    [{ since: '2026-12-01', tags: '#ai', sort: 'top' }, 3],
    [{ tags: ['ai', 'sun'], lang: 'ja' }, 2],
  ])('counts what is filled in %j', (form, count) => {
    expect(filledCount(form)).toBe(count);
  });

  it('shows a re-run’s tag list as hashtags in the text field', () => {
    expect(fieldText({ tags: ['ai', 'ciência'] }, 'tags')).toBe('#ai #ciência');
    expect(fieldText({ tags: 'ai, sun' }, 'tags')).toBe('ai, sun');
    expect(fieldText({}, 'author')).toBe('');
  });

  it.each<[SearchFilters | undefined, string]>([
    [undefined, ''],
    [{}, ''],
    [
      {
        since: '2026-12-01',
        until: '2026-12-02',
        author: 'alice.test',
        mentions: 'bob.test',
        lang: 'pt',
        domain: 'example.com',
        tags: ['ai', 'sun'],
        sort: 'top',
      },
      'since 2026-12-01 · until 2026-12-02 · by alice.test · mentioning bob.test · in pt · linking example.com · #ai #sun · top',
    ],
  ])('describes %j in one line', (filters, line) => {
    expect(describeFilters(filters)).toBe(line);
  });
});
