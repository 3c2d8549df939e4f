import { describe, expect, it } from 'vitest';
import { updateView } from './update-flow';

describe('updateView', () => {
  it.each([
    { name: 'not read yet', s: null, kind: 'unknown' },
    { name: 'checks off', s: { disabled: true, last_error: 'off' }, kind: 'off' },
    {
      name: 'installing',
      s: { installing: true, update_available: true, latest_version: '0.9.0' },
      kind: 'installing',
    },
    { name: 'newer version', s: { update_available: true, latest_version: '0.9.0', notes: 'n' }, kind: 'available' },
    {
      name: 'failed installation keeps the offer',
      s: { update_available: true, latest_version: '0.9.0', last_error: 'checksum mismatch' },
      kind: 'available',
    },
    { name: 'check failed', s: { last_error: 'signature does not match' }, kind: 'failed' },
    { name: 'up to date', s: { latest_version: '0.8.11', update_available: false }, kind: 'upToDate' },
    { name: 'never checked', s: { current_version: '0.8.11' }, kind: 'unknown' },
  ])('$name', ({ s, kind }) => {
    expect(updateView(s).kind).toBe(kind);
  });

  it('carries the notes and the reason of a failed installation', () => {
    expect(
      updateView({ update_available: true, latest_version: '0.9.0', notes: 'Plus rapide', last_error: 'x' }),
    ).toEqual({ kind: 'available', version: '0.9.0', notes: 'Plus rapide', error: 'x' });
  });
});
