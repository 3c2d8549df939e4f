import { describe, expect, it } from 'vitest';
import { addCategory, splitGenres, statusChoices } from './editing';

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
});
