import { describe, expect, it } from 'vitest';
import type { ExportPart } from '../app/contract';
import { collectExport } from './download';

const part = (text: string, last: boolean): ExportPart => ({
  id: 'export-7',
  fileName: 'tarnel-people-20261215T000000Z.csv',
  mediaType: 'text/csv;charset=utf-8',
  text,
  last,
});

describe('collectExport', () => {
  it('asks for the parts of its own export until the last, and keeps them in order', async () => {
    const rest = [part('b,', false), part('c', true)];
    const asked: string[] = [];
    const file = await collectExport(part('a,', false), async (id) => {
      asked.push(id);
      return rest.shift()!;
    });
    expect(asked).toEqual(['export-7', 'export-7']);
    expect(file).toEqual({ fileName: 'tarnel-people-20261215T000000Z.csv', mediaType: 'text/csv;charset=utf-8', parts: ['a,', 'b,', 'c'] });
  });

  it('asks nothing more for a file of one part', async () => {
    const file = await collectExport(part('whole', true), () => Promise.reject(new Error('asked')));
    expect(file.parts).toEqual(['whole']);
  });
});
