import { describe, expect, it } from 'vitest';
import { eraseEverything, eraseHistory, erasePeople, portFromText, questions, type Erasers } from './page';

describe('the port field', () => {
  it.each([
    ['11434', 11434],
    ['0', 0],
    ['8080.5', 8080.5],
    ['1e3', 1000],
    ['', ''],
    ['   ', undefined],
    ['12ab', undefined],
    ['Infinity', undefined],
    ['٣', undefined],
    ['9'.repeat(400), undefined],
  ] as const)('reads %j as %j', (text, expected) => {
    expect(portFromText(text)).toBe(expected);
  });
});

/** Erasers that record what ran; `answers` are the user's replies to the view's questions. */
function recording(answers: boolean[], failing: Partial<Record<'history' | 'people', string>> = {}) {
  const log: string[] = [];
  const erasers: Erasers = {
    confirm: async (question) => {
      log.push(`ask ${question}`);
      return answers.shift() ?? false;
    },
    logout: async () => void log.push('logout'),
    clearHistory: async () => {
      log.push('clearHistory');
      if (failing.history) throw new Error(failing.history);
    },
    clearPeople: async () => {
      log.push('clearPeople');
      if (failing.people) throw new Error(failing.people);
    },
    clearBatchJournal: async () => {
      log.push('clearBatchJournal');
    },
  };
  return { erasers, log };
}

describe('the erasures', () => {
  it.each([
    ['history, accepted', eraseHistory, [true], [`ask ${questions.history}`, 'clearHistory']],
    ['history, declined', eraseHistory, [false], [`ask ${questions.history}`]],
    ['people, accepted', erasePeople, [true], [`ask ${questions.people}`, 'clearPeople']],
    ['people, declined', erasePeople, [false], [`ask ${questions.people}`]],
    ['everything, accepted', eraseEverything, [true], [`ask ${questions.everything}`, 'logout', 'clearHistory', 'clearPeople', 'clearBatchJournal']],
    ['everything, declined', eraseEverything, [false], [`ask ${questions.everything}`]],
  ] as const)('%s', async (_name, erase, answers, expected) => {
    const { erasers, log } = recording([...answers]);
    await erase(erasers);
    expect(log).toEqual(expected);
  });

  it('a failing history erasure ends everything before the people', async () => {
    const { erasers, log } = recording([true], { history: 'Failed to clear history' });
    await eraseEverything(erasers);
    expect(log).toEqual([`ask ${questions.everything}`, 'logout', 'clearHistory']);
  });

  it('a failure of a single erasure settles quietly: its text is in the store banner', async () => {
    const { erasers } = recording([true, true], { history: 'a', people: 'b' });
    await expect(eraseHistory(erasers)).resolves.toBeUndefined();
    await expect(erasePeople(erasers)).resolves.toBeUndefined();
  });
});
