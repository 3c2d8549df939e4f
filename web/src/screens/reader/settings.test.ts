import { describe, expect, it } from 'vitest';
import {
  BUILTIN_SETTINGS,
  applySettingChange,
  dropOverride,
  effectiveSettings,
  inactivityMinutes,
  loadOverrides,
  normalizeSettings,
  sanitizeOverrides,
  saveOverrides,
} from './settings';

class MemStorage {
  data = new Map<string, string>();
  getItem(k: string) {
    return this.data.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.data.set(k, v);
  }
  removeItem(k: string) {
    this.data.delete(k);
  }
}

describe('settings changes', () => {
  const shared = { ...BUILTIN_SETTINGS, reading_mode: 'ltr' as const };
  it.each([
    // device-only switch, key, value, written to server, lands in overrides
    [false, 'fit_mode', 'height', true, false],
    [true, 'fit_mode', 'height', false, true],
    [true, 'reading_width', 0, false, true],
    [true, 'background', 'white', true, false], // not a device setting
    [true, 'reading_mode', 'vertical', true, false],
    [false, 'brightness', 0.8, true, false],
  ])('device-only %s, %s=%s: write %s, override %s', (dev, key, value, write, override) => {
    const ch = applySettingChange(shared, {}, dev, key as any, value as any);
    expect(ch.write).toBe(write);
    expect(key in ch.overrides).toBe(override);
    expect((effectiveSettings(ch.shared, ch.overrides) as any)[key]).toBe(value);
    if (override) expect((ch.shared as any)[key]).toBe((shared as any)[key]);
  });

  it('overrides lie over the shared settings and can be dropped one by one or all', () => {
    const o = { fit_mode: 'height' as const, zoom_level: 2 };
    expect(effectiveSettings(shared, o)).toMatchObject({ fit_mode: 'height', zoom_level: 2, reading_mode: 'ltr' });
    expect(dropOverride(o, 'fit_mode')).toEqual({ zoom_level: 2 });
    expect(dropOverride(o, 'all')).toEqual({});
  });
});

describe('stored overrides', () => {
  it.each([
    [
      'keeps the five keys',
      { double_page: true, fit_mode: 'zoom', zoom_level: 1.5, reading_width: 0, brightness: 0.7 },
      { double_page: true, fit_mode: 'zoom', zoom_level: 1.5, reading_width: 0, brightness: 0.7 },
    ],
    ['drops shared keys', { reading_mode: 'ltr', background: 'white', zoom_level: 2 }, { zoom_level: 2 }],
    ['drops wrong types', { double_page: 'yes', zoom_level: '2', fit_mode: 'stretch', brightness: null }, {}],
    ['not an object', [1, 2], {}],
    ['null', null, {}],
  ])('%s', (_n, raw, want) => {
    expect(sanitizeOverrides(raw)).toEqual(want);
  });

  it('round-trips per series and removes the key when empty', () => {
    const st = new MemStorage();
    saveOverrides(4, { fit_mode: 'height' }, st);
    expect(st.getItem('kr_device_overrides_4')).toBe('{"fit_mode":"height"}');
    expect(loadOverrides(4, st)).toEqual({ fit_mode: 'height' });
    expect(loadOverrides(5, st)).toEqual({});
    saveOverrides(4, {}, st);
    expect(st.getItem('kr_device_overrides_4')).toBeNull();
    st.setItem('kr_device_overrides_6', '{broken');
    expect(loadOverrides(6, st)).toEqual({});
  });
});

describe('normalizeSettings', () => {
  it('fills missing and mistyped keys with the built-in values', () => {
    const s = normalizeSettings({ reading_mode: 'vertical', zoom_level: 'x' as any, page_spacing: 0 });
    expect(s.reading_mode).toBe('vertical');
    expect(s.zoom_level).toBe(1);
    expect(s.page_spacing).toBe(0);
    expect(s.hud_reveal).toBe('tap');
  });
});

describe('inactivityMinutes', () => {
  it.each([
    [null, 30],
    ['', 30],
    ['0', 0],
    ['5', 5],
    ['abc', 30],
    ['-2', 30],
  ])('%j → %s', (raw, want) => {
    expect(inactivityMinutes(raw)).toBe(want);
  });
});
