// Reader settings: the series' shared settings (kept on the server) with this
// device's overrides of five display settings laid over them.

import type { ReaderSettings } from '../../api/types';

export type { ReaderSettings };

export const BUILTIN_SETTINGS: Readonly<ReaderSettings> = Object.freeze({
  reading_mode: 'rtl',
  double_page: false,
  fit_mode: 'width',
  zoom_level: 1,
  page_spacing: 8,
  preload_count: 3,
  invert_tap_zones: false,
  auto_mark_read: true,
  auto_next_chapter: false,
  background: 'black',
  brightness: 1,
  contrast: 1,
  color_filter: 'none',
  hud_auto_hide: true,
  hud_reveal: 'tap',
  reading_width: 700,
  swipe_only: false,
  double_page_offset: false,
});

export const DEVICE_ONLY_KEYS = ['double_page', 'fit_mode', 'zoom_level', 'reading_width', 'brightness'] as const;
export type DeviceOnlyKey = (typeof DEVICE_ONLY_KEYS)[number];
export type DeviceOverrides = Partial<Pick<ReaderSettings, DeviceOnlyKey>>;

export const DEVICE_ONLY_LABELS: Record<DeviceOnlyKey, string> = {
  double_page: 'Double page',
  fit_mode: 'Ajustement',
  zoom_level: 'Zoom',
  reading_width: 'Largeur de lecture',
  brightness: 'Luminosité',
};

export const OVERRIDES_KEY_PREFIX = 'kr_device_overrides_';
export const DEVICE_ONLY_SWITCH_KEY = 'kr_device_only_settings';
export const LANDSCAPE_DOUBLE_KEY = 'kr_landscape_double';
export const INACTIVITY_KEY = 'kr_inactivity_minutes';

export function isDeviceOnlyKey(k: string): k is DeviceOnlyKey {
  return (DEVICE_ONLY_KEYS as readonly string[]).includes(k);
}

const TYPES: Record<DeviceOnlyKey, 'boolean' | 'number' | 'string'> = {
  double_page: 'boolean',
  fit_mode: 'string',
  zoom_level: 'number',
  reading_width: 'number',
  brightness: 'number',
};

/** Keeps only the five device keys with values of the right type (local storage is outside input). */
export function sanitizeOverrides(raw: unknown): DeviceOverrides {
  const out: Record<string, unknown> = {};
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return {};
  for (const k of DEVICE_ONLY_KEYS) {
    const v = (raw as Record<string, unknown>)[k];
    if (typeof v !== TYPES[k]) continue;
    if (typeof v === 'number' && !Number.isFinite(v)) continue;
    if (k === 'fit_mode' && !['width', 'height', 'original', 'zoom'].includes(v as string)) continue;
    out[k] = v;
  }
  return out as DeviceOverrides;
}

/** Fills what the server left out with the built-in values. */
export function normalizeSettings(raw: Partial<ReaderSettings> | null | undefined): ReaderSettings {
  const s: ReaderSettings = { ...BUILTIN_SETTINGS };
  if (!raw) return s;
  for (const k of Object.keys(BUILTIN_SETTINGS) as (keyof ReaderSettings)[]) {
    const v = raw[k];
    if (v !== undefined && v !== null && typeof v === typeof BUILTIN_SETTINGS[k]) (s as any)[k] = v;
  }
  return s;
}

export function effectiveSettings(shared: ReaderSettings, overrides: DeviceOverrides): ReaderSettings {
  return { ...shared, ...sanitizeOverrides(overrides) };
}

export interface SettingChange {
  shared: ReaderSettings;
  overrides: DeviceOverrides;
  /** the shared object must be written to the server */
  write: boolean;
}

/** Where a change goes: the device overrides (device-only switch on, device key) or the shared settings. */
export function applySettingChange<K extends keyof ReaderSettings>(
  shared: ReaderSettings,
  overrides: DeviceOverrides,
  deviceOnly: boolean,
  key: K,
  value: ReaderSettings[K],
): SettingChange {
  if (deviceOnly && isDeviceOnlyKey(key)) {
    return { shared, overrides: { ...overrides, [key]: value }, write: false };
  }
  return { shared: { ...shared, [key]: value }, overrides, write: true };
}

export function dropOverride(overrides: DeviceOverrides, key: DeviceOnlyKey | 'all'): DeviceOverrides {
  if (key === 'all') return {};
  const o = { ...overrides };
  delete o[key];
  return o;
}

type StorageLike = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

function storage(): StorageLike | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function loadOverrides(mangaId: number, st: StorageLike | null = storage()): DeviceOverrides {
  if (!st) return {};
  try {
    const raw = st.getItem(OVERRIDES_KEY_PREFIX + mangaId);
    return raw ? sanitizeOverrides(JSON.parse(raw)) : {};
  } catch {
    return {};
  }
}

export function saveOverrides(mangaId: number, o: DeviceOverrides, st: StorageLike | null = storage()): void {
  if (!st) return;
  try {
    const clean = sanitizeOverrides(o);
    if (Object.keys(clean).length === 0) st.removeItem(OVERRIDES_KEY_PREFIX + mangaId);
    else st.setItem(OVERRIDES_KEY_PREFIX + mangaId, JSON.stringify(clean));
  } catch {
    /* storage full or disabled: the override lives for this visit only */
  }
}

export function readFlag(key: string, st: StorageLike | null = storage()): string | null {
  try {
    return st ? st.getItem(key) : null;
  } catch {
    return null;
  }
}

export function writeFlag(key: string, value: string | null, st: StorageLike | null = storage()): void {
  try {
    if (!st) return;
    if (value === null) st.removeItem(key);
    else st.setItem(key, value);
  } catch {
    /* ignored */
  }
}

/** Minutes of inactivity before returning to the library; 0 = off. */
export function inactivityMinutes(raw: string | null): number {
  if (raw === null || raw.trim() === '') return 30;
  const n = Number(raw);
  if (!Number.isFinite(n) || n < 0) return 30;
  return n;
}
