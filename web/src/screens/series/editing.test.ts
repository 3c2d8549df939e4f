import { describe, expect, it } from 'vitest';
import { ApiError } from '../../api';
import { toasts } from '../../lib/toast-store';
import { addCategory, saveWith, splitGenres, statusChoices } from './editing';

describe('series editing helpers', () => {
  it.each([
    ['Action, Drame', ['Action', 'Drame']],
    [' Action ,, ,Drame,', ['Action', 'Drame']],
    ['', []],
    ['Seinen', ['Seinen']],
  ])('splits the genres of %j', (text, want) => {
    expect(splitGenres(text)).toEqual(want);
  });

  it.each([
    { list: [], typed: '  Polar ', want: ['Polar'], name: 'Polar' },
    { list: ['Polar'], typed: 'polar', want: ['Polar'], name: 'Polar' },
    { list: ['Polar'], typed: '   ', want: ['Polar'], name: '' },
    { list: ['Polar'], typed: 'Aventure', want: ['Polar', 'Aventure'], name: 'Aventure' },
  ])('adds $typed to $list', ({ list, typed, want, name }) => {
    expect(addCategory(list, typed)).toEqual({ list: want, name });
  });

  it('keeps an unexpected current status among the choices', () => {
    expect(statusChoices('ongoing')).toHaveLength(5);
    expect(statusChoices('')).toHaveLength(5);
    expect(statusChoices('publishing').at(-1)).toBe('publishing');
  });

  it.each([
    { name: 'succeeds', fails: null, ok: true, reported: [] },
    {
      name: 'fails with the server’s message',
      fails: new ApiError(409, 'Déjà pris.'),
      ok: false,
      reported: ['Déjà pris.'],
    },
    { name: 'fails without one', fails: new TypeError('x'), ok: false, reported: ['Échec.'] },
  ])('saves: busy around the work, which $name', async ({ fails, ok, reported }) => {
    const seen: string[] = [];
    const report = (m: string) => seen.push(`report ${m}`);
    const done = await saveWith(
      (on) => seen.push(`busy ${on}`),
      'Échec.',
      async () => {
        seen.push('work');
        await Promise.resolve();
        if (fails) throw fails;
      },
      report,
    );
    expect(done).toBe(ok);
    expect(seen).toEqual(['busy true', 'work', ...reported.map((m) => `report ${m}`), 'busy false']);
  });

  it('reports a failed save in an error toast by default', async () => {
    const before = toasts.list().length;
    await saveWith(
      () => {},
      'Impossible d’enregistrer.',
      () => Promise.reject(new Error('boom')),
    );
    expect(toasts.list().slice(before)).toMatchObject([{ kind: 'error', text: 'Impossible d’enregistrer.' }]);
  });
});
