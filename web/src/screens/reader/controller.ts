// State and behaviour of one reader instance (one chapter opened once). The
// view renders what this holds and forwards input; everything that must keep
// working from timers and window listeners lives here, so nothing reads stale
// render-time values.
import { api, messageOf, type Bookmark, type ChapterItem, type MangaDetail, type PageItem } from '../../api';
import { adjacentChapter, readingOrder } from '../../lib/chapters';
import { toast } from '../../lib/toast-store';
import { MODE_HINTS } from './display';
import { doublePageActive, lastShownFile, pairStart, shownFiles } from './double-page';
import { ProgressReporter, newReaderSessionId, type Position } from './progress-reporter';
import { APPROXIMATE_MESSAGE, bookmarkJump, positionQuery, startIndex } from './query';
import {
  currentRealPage,
  effectiveAspect,
  isStacked,
  isTall,
  locateRealPage,
  realPageCounts,
  tallDisplayWidth,
  totalRealPages,
} from './real-pages';
import { isFreeScroll, screensPerRealPage, segmentCount, segmentForRealPage, segmentOffset } from './segments';
import {
  BUILTIN_SETTINGS,
  DEVICE_ONLY_SWITCH_KEY,
  INACTIVITY_KEY,
  LANDSCAPE_DOUBLE_KEY,
  applySettingChange,
  dropOverride,
  effectiveSettings,
  inactivityMinutes,
  loadOverrides,
  normalizeSettings,
  readFlag,
  saveOverrides,
  writeFlag,
  type DeviceOnlyKey,
  type DeviceOverrides,
  type ReaderSettings,
} from './settings';
import { SwipeTracker } from './swipe';
import { interpretTap, newTapState, sideTapTurn, swipeTurn, zoneAt, type Turn, type Zone } from './tap-zones';
import type { VerticalPosition } from './vertical-position';

/** Quiet time after a page turn before the address follows it. */
const ADDRESS_PAUSE_MS = 500;

export const SLIDE_MS = 190;
export const HINT_MS = 1600;
export const BARS_HIDE_MS = 3000;
export const AUTO_NEXT_VERTICAL_MS = 350;
export const PINCH_SCALE = 1.02;

export interface ViewInfo {
  width: number;
  height: number;
  coarsePointer: boolean;
  hover: boolean;
  landscape: boolean;
  touch: boolean;
  reducedMotion: boolean;
  fullscreen: boolean;
}

export function readView(): ViewInfo {
  const mq = (q: string) => (typeof window.matchMedia === 'function' ? window.matchMedia(q).matches : false);
  const w = window.innerWidth;
  const h = window.innerHeight;
  return {
    width: w,
    height: h,
    coarsePointer: mq('(pointer: coarse)'),
    hover: mq('(hover: hover)'),
    landscape: w > h,
    touch: 'ontouchstart' in window || (navigator.maxTouchPoints ?? 0) > 0,
    reducedMotion: mq('(prefers-reduced-motion: reduce)'),
    fullscreen: !!document.fullscreenElement,
  };
}

type PendingSegment = { kind: 'last' } | { kind: 'real'; inner: number } | null;

export interface Slide {
  dir: Turn;
  key: number;
}

export interface EndChapterLink {
  id: number;
  key: string;
}

export class ReaderController {
  // What was loaded.
  phase: 'loading' | 'ready' | 'error' = 'loading';
  error = '';
  pages: PageItem[] = [];
  seriesAspect = 0;
  counts: number[] = [];
  chapters: ChapterItem[] = [];
  detail: MangaDetail | null = null;
  bookmarks: Bookmark[] = [];

  // Settings.
  shared: ReaderSettings = { ...BUILTIN_SETTINGS };
  overrides: DeviceOverrides;
  deviceOnly: boolean;
  landscapeDouble: boolean;
  private settingsWrite = 0;

  // Position.
  index = 0;
  segment = 0;
  private pendingSegment: PendingSegment = null;
  private measuredIndex = -1;
  renderedHeight = 0;
  vertical: VerticalPosition = { index: 0, ratio: 0 };
  private lastVerticalReport: VerticalPosition | null = null;
  /** vertical position to restore once the pages are laid out */
  restore: VerticalPosition | null = null;

  // Screen.
  ended = false;
  barsVisible = true;
  hint: string | null = null;
  resumeText: string | null = null;
  shortcutsOpen = false;
  drawerOpen = false;
  slide: Slide | null = null;
  drag = 0;
  dragging = false;
  pinchZoomed = false;
  view: ViewInfo;
  /** bumps when the vertical view must scroll to the current file */
  scrollRequest = 0;

  readonly reporter: ProgressReporter;
  private readonly tapState = newTapState();
  readonly swipe: SwipeTracker;
  private timers = new Set<ReturnType<typeof setTimeout>>();
  private hintTimer: ReturnType<typeof setTimeout> | null = null;
  private barsTimer: ReturnType<typeof setTimeout> | null = null;
  private inactivityTimer: ReturnType<typeof setTimeout> | null = null;
  private preloaded = new Map<string, HTMLImageElement>();
  private nextChapterPreloaded = false;
  private verticalEnded = false;
  private disposed = false;
  private slideKey = 0;

  constructor(
    readonly mangaId: number,
    readonly chapterId: number,
    private readonly query: { page?: string | null; rpage?: string | null; rtotal?: string | null },
    private readonly navigate: (path: string) => void,
    private readonly notify: () => void,
  ) {
    this.overrides = loadOverrides(mangaId);
    this.deviceOnly = readFlag(DEVICE_ONLY_SWITCH_KEY) === '1';
    this.landscapeDouble = readFlag(LANDSCAPE_DOUBLE_KEY) === '1';
    this.view = readView();
    this.reporter = new ProgressReporter(
      newReaderSessionId(),
      () => this.position(),
      (r) => {
        api.saveProgress(r).catch(() => {});
      },
    );
    this.swipe = new SwipeTracker({ freeScroll: false, viewWidth: this.view.width });
  }

  // ---- derived values ----

  get settings(): ReaderSettings {
    return effectiveSettings(this.shared, this.overrides);
  }
  get mode() {
    return this.settings.reading_mode;
  }
  get paged(): boolean {
    return this.mode !== 'vertical';
  }
  get aspect(): number {
    return effectiveAspect(this.seriesAspect);
  }
  get double(): boolean {
    if (!this.paged) return false;
    const v = this.view;
    return doublePageActive({
      setting: this.settings.double_page,
      landscapeSwitch: this.landscapeDouble,
      landscape: v.landscape,
      coarsePointer: v.coarsePointer,
      viewHeight: v.height,
    });
  }
  get offset(): boolean {
    return this.settings.double_page_offset;
  }
  get freeScroll(): boolean {
    return isFreeScroll(this.settings.fit_mode, this.settings.zoom_level);
  }
  get stacked(): boolean {
    return isStacked(this.counts);
  }
  /** Counter, slider and bookmarks count real pages. */
  get countsRealPages(): boolean {
    return this.stacked && this.paged;
  }
  get totalCount(): number {
    return this.countsRealPages ? totalRealPages(this.counts) : this.pages.length;
  }
  get shown(): number[] {
    return this.paged ? shownFiles(this.index, this.pages.length, this.double, this.offset) : [this.index];
  }
  get lastShown(): number {
    return this.paged ? lastShownFile(this.index, this.pages.length, this.double, this.offset) : this.index;
  }
  private get measured(): boolean {
    return this.measuredIndex === this.index && this.renderedHeight > 0;
  }
  /**
   * Width a tall file is drawn at in the paged modes so that one real page
   * fills the view's height; null when the fit lets the page scroll freely or
   * the file is not tall.
   */
  tallImageWidth(i: number): number | null {
    if (!this.paged || this.freeScroll) return null;
    const p = this.pages[i];
    if (!p || !((this.counts[i] ?? 1) > 1 || isTall(p))) return null;
    const w = tallDisplayWidth(
      this.settings.reading_width,
      this.double ? this.view.width / 2 : this.view.width,
      this.view.height,
      this.aspect,
    );
    return Number.isFinite(w) ? Math.floor(w) : null;
  }
  /**
   * Laid-out height of the shown image: measured once loaded; before that,
   * predicted from the stored size of a tall file, so that a key pressed before
   * the image arrives already steps through its real pages.
   */
  get shownHeight(): number {
    if (this.measured) return this.renderedHeight;
    if (this.double) return 0;
    const p = this.pages[this.index];
    const w = this.tallImageWidth(this.index);
    if (w && p?.width && p?.height) return (w * p.height) / p.width;
    return 0;
  }
  get segments(): number {
    const h = this.shownHeight;
    if (!this.paged || !(h > 0)) return 1;
    return segmentCount({
      renderedHeight: h,
      realPages: this.counts[this.index] ?? 1,
      viewHeight: this.view.height,
      freeScroll: this.freeScroll,
    });
  }
  get screensPerRealPage(): number {
    if (this.segments <= 1) return 1;
    return screensPerRealPage(this.shownHeight, this.counts[this.index] ?? 1, this.view.height);
  }
  get segmentShift(): number {
    return segmentOffset(this.segment, this.shownHeight, this.view.height, this.segments);
  }
  /** Position shown by the counter and the slider (1-based). */
  get countPosition(): number {
    if (this.countsRealPages) return currentRealPage(this.counts, this.index, this.segment, this.screensPerRealPage);
    return this.index + 1;
  }
  get sortedChapters(): ChapterItem[] {
    return this.chapters;
  }
  get nextChapter(): ChapterItem | null {
    return adjacentChapter(this.chapters, this.chapterId, 1);
  }
  get prevChapter(): ChapterItem | null {
    return adjacentChapter(this.chapters, this.chapterId, -1);
  }
  get currentChapter(): ChapterItem | null {
    return this.chapters.find((c) => c.id === this.chapterId) ?? null;
  }
  get seriesBookmark(): Bookmark | null {
    return this.bookmarks[0] ?? null;
  }
  get bookmarkedHere(): boolean {
    const b = this.seriesBookmark;
    return !!b && b.chapter_id === this.chapterId && b.real_page === this.countPosition;
  }

  private position(): Position | null {
    if (this.phase !== 'ready' || this.pages.length === 0) return null;
    return {
      manga_id: this.mangaId,
      chapter_id: this.chapterId,
      page_index: this.paged ? this.index : this.vertical.index,
      scroll_ratio: this.paged ? 0 : this.vertical.ratio,
    };
  }

  // ---- lifecycle ----

  async start(): Promise<void> {
    this.armInactivity();
    api.bookmarks(this.mangaId).then(
      (r) => this.set(() => (this.bookmarks = r.bookmarks ?? [])),
      () => this.set(() => (this.bookmarks = [])),
    );
    try {
      const [pages, settings, detail] = await Promise.all([
        api.chapterPages(this.chapterId),
        api.readerSettings(this.mangaId),
        api.manga(this.mangaId).catch(() => null),
      ]);
      if (this.disposed) return;
      this.pages = pages.pages ?? [];
      this.seriesAspect = pages.series_page_aspect ?? 0;
      this.counts = realPageCounts(this.pages, this.aspect);
      this.shared = normalizeSettings(settings);
      this.detail = detail;
      this.chapters = readingOrder(detail?.chapters ?? []);
      if (this.pages.length === 0) throw new Error('Impossible de charger le chapitre.');
    } catch (err) {
      if (this.disposed) return;
      this.phase = 'error';
      this.error = messageOf(err, 'Impossible de charger le chapitre.');
      this.notify();
      return;
    }
    this.phase = 'ready';
    // A followed series gets its next chapters fetched while this one is read.
    if (this.detail?.followed) api.triggerReadahead(this.mangaId, this.chapterId).catch(() => {});
    this.showHint();
    this.showBars();

    const start = startIndex(this.query.page, this.pages.length);
    this.index = this.double ? pairStart(start, this.offset) : start;
    const progress = this.detail?.progress;
    const onThisChapter = progress && progress.chapter_id === this.chapterId;
    const ratio = onThisChapter && !progress.completed ? Math.min(1, Math.max(0, progress.scroll_ratio ?? 0)) : 0;
    this.vertical = { index: start, ratio };
    if (start > 0 && onThisChapter && progress.page_index === start && progress.device_name) {
      const other = progress.device_name;
      api.me().then(
        (me) => {
          if (me.device.name !== other) {
            this.set(() => (this.resumeText = `Repris page ${start + 1} — position du « ${other} »`));
          }
        },
        () => {},
      );
    }
    this.preloadFrom(this.index);

    const jump = bookmarkJump(this.query.rpage, this.query.rtotal, this.totalCount);
    if (jump) {
      if (jump.approximate) toast.info(APPROXIMATE_MESSAGE);
      this.goToCount(jump.target);
    }
    if (!this.paged) {
      this.restore = { ...this.vertical };
      this.lastVerticalReport = { ...this.vertical };
    }
    this.notify();
  }

  dispose(): void {
    if (this.disposed) return;
    this.reporter.flushPending();
    this.disposed = true;
    this.reporter.dispose();
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    for (const t of [this.hintTimer, this.barsTimer, this.inactivityTimer]) if (t) clearTimeout(t);
    this.preloaded.clear();
    if (this.addressTimer) clearTimeout(this.addressTimer);
  }

  private set(fn: () => void): void {
    if (this.disposed) return;
    fn();
    this.notify();
  }

  private later(fn: () => void, ms: number): void {
    const t = setTimeout(() => {
      this.timers.delete(t);
      if (!this.disposed) fn();
    }, ms);
    this.timers.add(t);
  }

  // ---- paging ----

  next(): void {
    if (!this.paged || this.phase !== 'ready') return;
    if (this.ended) return;
    if (this.segment < this.segments - 1) {
      this.set(() => (this.segment += 1));
      return;
    }
    const last = this.lastShown;
    if (last >= this.pages.length - 1) {
      this.chapterEnd();
      return;
    }
    this.goToFile(last + 1);
  }

  prev(): void {
    if (!this.paged || this.phase !== 'ready') return;
    if (this.ended) {
      this.set(() => (this.ended = false));
      return;
    }
    if (this.segment > 0) {
      this.set(() => (this.segment -= 1));
      return;
    }
    if (this.index > 0) this.goToFile(this.index - 1, { kind: 'last' });
  }

  turn(t: Turn): void {
    if (t === 'next') this.next();
    else this.prev();
  }

  goToFile(e: number, pending: PendingSegment = null): void {
    if (this.pages.length === 0) return;
    const target = Math.max(0, Math.min(e, this.pages.length - 1));
    const start = this.double ? pairStart(target, this.offset) : target;
    const step = this.double ? 2 : 1;
    const distance = Math.abs(start - this.index);
    const animate = this.paged && distance > 0 && distance <= step && !this.dragging && !this.view.reducedMotion;
    const dir: Turn = start > this.index ? 'next' : 'prev';
    this.segment = 0;
    this.pendingSegment = pending;
    this.ended = false;
    this.preloadFrom(start);
    if (start !== this.index) this.measuredIndex = -1;
    this.index = start;
    this.slide = animate ? { dir, key: ++this.slideKey } : null;
    if (this.shownHeight > 0) this.resolvePending();
    this.notify();
    this.scheduleReport();
    if (this.lastShown >= this.pages.length - 1) this.preloadNextChapter();
  }

  /** Goes to position n of the counter: a real page when counting real pages, else a file. */
  goToCount(n: number): void {
    if (!this.paged) {
      this.set(() => {
        this.index = Math.max(0, Math.min(n - 1, this.pages.length - 1));
        this.vertical = { index: this.index, ratio: 0 };
        this.scrollRequest++;
      });
      this.scheduleReport();
      return;
    }
    if (!this.stacked) {
      this.goToFile(n - 1);
      return;
    }
    const loc = locateRealPage(this.counts, n);
    if (loc.file === this.index) {
      if (this.shownHeight > 0) {
        this.set(() => (this.segment = segmentForRealPage(loc.inner, this.screensPerRealPage, this.segments)));
      } else {
        this.pendingSegment = { kind: 'real', inner: loc.inner };
      }
      return;
    }
    this.goToFile(loc.file, { kind: 'real', inner: loc.inner });
  }

  /** The view reports the laid-out height of the shown image(s) of file `index`. */
  measure(index: number, height: number): void {
    if (index !== this.index || !(height > 0)) return;
    const changed = this.measuredIndex !== index || Math.abs(this.renderedHeight - height) > 0.5;
    if (!changed && !this.pendingSegment) return;
    this.measuredIndex = index;
    this.renderedHeight = height;
    if (this.pendingSegment) this.resolvePending();
    else this.segment = Math.min(this.segment, this.segments - 1);
    this.notify();
  }

  private resolvePending(): void {
    const p = this.pendingSegment;
    this.pendingSegment = null;
    if (p?.kind === 'last') this.segment = this.segments - 1;
    else if (p?.kind === 'real') this.segment = segmentForRealPage(p.inner, this.screensPerRealPage, this.segments);
  }

  preloadFrom(e: number): void {
    const count = Math.max(0, this.settings.preload_count);
    const keep = new Set<string>();
    for (let i = e; i <= Math.min(this.pages.length - 1, e + count); i++) keep.add(this.pages[i].url);
    // Also keep the pair partner and the file just before, for quick back steps.
    if (e > 0) keep.add(this.pages[e - 1].url);
    for (const url of keep) {
      if (this.preloaded.has(url)) continue;
      const img = new Image();
      img.decoding = 'async';
      img.src = url;
      img.decode?.().catch(() => {});
      this.preloaded.set(url, img);
    }
    for (const url of [...this.preloaded.keys()]) if (!keep.has(url)) this.preloaded.delete(url);
  }

  preloadNextChapter(): void {
    if (this.nextChapterPreloaded) return;
    const next = this.nextChapter;
    if (!next) return;
    this.nextChapterPreloaded = true;
    api.chapterPages(next.id).then(
      (r) => {
        for (const p of (r.pages ?? []).slice(0, 2)) {
          const img = new Image();
          img.src = p.url;
          img.decode?.().catch(() => {});
          this.preloaded.set(p.url, img);
        }
      },
      () => {},
    );
  }

  // ---- chapter end and chapter moves ----

  chapterEnd(): void {
    const s = this.settings;
    if (s.auto_mark_read) this.reporter.flush(true);
    const next = this.nextChapter;
    if (s.auto_next_chapter && next) {
      this.openChapter(next.id);
      return;
    }
    this.set(() => (this.ended = true));
  }

  /** The end panel's "Marquer comme lu". */
  markRead(): void {
    this.reporter.flush(true);
    const next = this.nextChapter;
    if (this.settings.auto_next_chapter && next) {
      this.openChapter(next.id);
      return;
    }
    this.set(() => (this.ended = true));
  }

  /** The end panel's next-chapter button: the current chapter is done first. */
  openNextFromEnd(): void {
    const next = this.nextChapter;
    if (!next) return;
    this.reporter.flush(true);
    this.openChapter(next.id);
  }

  openChapter(id: number): void {
    this.navigate(`/reader/${this.mangaId}/${id}`);
  }

  /**
   * Keeps the page shown in the address, without a new history entry, so that
   * a reload, back and forward or a shared link land on it: `page` (the file)
   * and, where the counter counts real pages inside stacked files, `rpage` and
   * `rtotal` for the real page, read back as a bookmark jump. An address still
   * on the first file and without a real page is left as it is.
   */
  syncAddress(): void {
    // A history update costs the browser about ten milliseconds, in the middle
    // of the next page's paint: it waits until the turns pause.
    if (this.disposed) return;
    if (this.addressTimer) clearTimeout(this.addressTimer);
    this.addressTimer = setTimeout(() => {
      this.addressTimer = 0;
      this.writeAddress();
    }, ADDRESS_PAUSE_MS);
  }

  private addressTimer: ReturnType<typeof setTimeout> | 0 = 0;

  private writeAddress(): void {
    if (this.disposed || this.phase !== 'ready' || this.pages.length === 0) return;
    if (location.pathname !== `/reader/${this.mangaId}/${this.chapterId}`) return;
    const query = positionQuery(location.search, {
      page: this.paged ? this.index : this.vertical.index,
      real: this.countsRealPages ? { page: this.countPosition, total: this.totalCount } : null,
      fileCount: this.pages.length,
    });
    // Runs after every render: only a changed position costs a history update.
    if (query === null || `?${query}` === location.search) return;
    history.replaceState(history.state, '', `${location.pathname}?${query}${location.hash}`);
  }

  backToSeries(): void {
    this.navigate(`/manga/${this.mangaId}`);
  }

  // ---- vertical mode ----

  /** Scroll handler result: the page spanning the top edge, if any. */
  verticalScrolled(pos: VerticalPosition | null): void {
    if (!pos || this.paged) return;
    const indexChanged = pos.index !== this.vertical.index;
    this.vertical = pos;
    this.index = pos.index;
    const last = this.lastVerticalReport;
    if (!last || last.index !== pos.index || Math.abs(pos.ratio - last.ratio) >= 0.02 - 1e-9) {
      this.lastVerticalReport = { ...pos };
      this.scheduleReport();
    }
    if (indexChanged) this.notify();
  }

  verticalLastPageVisible(): void {
    this.preloadNextChapter();
  }

  verticalEndReached(): void {
    if (this.verticalEnded || this.paged) return;
    this.verticalEnded = true;
    this.index = this.pages.length - 1;
    this.vertical = { index: this.index, ratio: this.vertical.index === this.index ? this.vertical.ratio : 0 };
    const s = this.settings;
    if (s.auto_mark_read) this.reporter.flush(true);
    const next = this.nextChapter;
    if (s.auto_next_chapter && next) this.later(() => this.openChapter(next.id), AUTO_NEXT_VERTICAL_MS);
    this.notify();
  }

  restoreDone(): void {
    this.restore = null;
  }

  // ---- progress ----

  scheduleReport(): void {
    if (this.phase === 'ready') this.reporter.schedule();
  }

  flush(): void {
    this.reporter.flush();
  }

  // ---- input ----

  tap(x: number, width: number, at: number): void {
    if (this.phase !== 'ready') return;
    const zone: Zone = this.paged ? zoneAt(x, width) : 'centre';
    const s = this.settings;
    const action = interpretTap(this.tapState, at, zone, {
      mode: s.reading_mode,
      invert: s.invert_tap_zones,
      swipeOnly: s.swipe_only,
      hudReveal: s.hud_reveal,
    });
    if (action === 'toggle-bars') this.toggleBars();
    else if (action === 'next' || action === 'prev') this.turn(action);
  }

  swipeStart(x: number, y: number): void {
    if (!this.paged || this.pinchZoomed) return;
    this.swipe.setOptions({ freeScroll: this.freeScroll, viewWidth: this.view.width });
    this.swipe.start(x, y);
  }

  /** Returns whether the browser's default action must be suppressed. */
  swipeMove(x: number, y: number): boolean {
    if (!this.swipe.tracking) return false;
    const { offset, preventDefault } = this.swipe.move(x, y);
    if (this.swipe.axis === 'horizontal') {
      this.dragging = true;
      this.drag = offset;
      this.notify();
    }
    return preventDefault;
  }

  swipeEnd(x: number, y: number, at: number): void {
    if (!this.swipe.tracking) return;
    const dx = this.swipe.end(x, y);
    const wasDragging = this.dragging;
    this.dragging = false;
    this.drag = 0;
    if (dx !== null) {
      this.tapState.lastSwipeAt = at;
      const s = this.settings;
      this.turn(swipeTurn(dx, s.reading_mode, s.invert_tap_zones));
    } else if (wasDragging) {
      this.notify();
    }
  }

  swipeCancel(): void {
    this.swipe.cancel();
    if (this.dragging) {
      this.dragging = false;
      this.drag = 0;
      this.notify();
    }
  }

  key(e: KeyboardEvent): void {
    this.activity();
    if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
    const target = e.target as HTMLElement | null;
    const inField = !!target && (/^(INPUT|SELECT|TEXTAREA)$/.test(target.tagName) || target.isContentEditable);
    if (e.key === 'Escape') {
      e.preventDefault();
      if (this.shortcutsOpen) this.set(() => (this.shortcutsOpen = false));
      else if (this.drawerOpen) this.set(() => (this.drawerOpen = false));
      else this.backToSeries();
      return;
    }
    if (inField) return;
    if (this.phase === 'ready') this.showBars();
    if (e.key === '?') {
      e.preventDefault();
      this.set(() => (this.shortcutsOpen = !this.shortcutsOpen));
      return;
    }
    if (!this.paged || this.phase !== 'ready') return;
    let zone: 'left' | 'right' | null = null;
    if (e.key === 'ArrowLeft') zone = 'left';
    else if (e.key === 'ArrowRight' || e.key === ' ' || e.key === 'Spacebar') zone = 'right';
    if (!zone) return;
    e.preventDefault();
    const s = this.settings;
    this.turn(sideTapTurn(zone, s.reading_mode, s.invert_tap_zones));
  }

  // ---- bars, hints ----

  showBars(): void {
    this.barsVisible = true;
    if (this.barsTimer) clearTimeout(this.barsTimer);
    this.barsTimer = null;
    const v = this.view;
    if (this.settings.hud_auto_hide && (v.coarsePointer || !v.hover) && !v.fullscreen) {
      this.barsTimer = setTimeout(() => {
        this.barsTimer = null;
        this.set(() => (this.barsVisible = false));
      }, BARS_HIDE_MS);
    }
    this.notify();
  }

  hideBars(): void {
    if (this.barsTimer) clearTimeout(this.barsTimer);
    this.barsTimer = null;
    this.set(() => (this.barsVisible = false));
  }

  toggleBars(): void {
    if (this.barsVisible) this.hideBars();
    else this.showBars();
  }

  showHint(): void {
    this.hint = MODE_HINTS[this.mode] ?? null;
    if (this.hintTimer) clearTimeout(this.hintTimer);
    this.hintTimer = setTimeout(() => {
      this.hintTimer = null;
      this.set(() => (this.hint = null));
    }, HINT_MS);
    this.notify();
  }

  // ---- view changes ----

  setView(v: ViewInfo): void {
    const wasDouble = this.double;
    this.view = v;
    if (this.double && !wasDouble) this.index = pairStart(this.index, this.offset);
    this.notify();
  }

  setPinchZoomed(zoomed: boolean): void {
    if (zoomed === this.pinchZoomed) return;
    this.pinchZoomed = zoomed;
    if (zoomed) this.swipeCancel();
    this.notify();
  }

  // ---- settings ----

  setSetting<K extends keyof ReaderSettings>(key: K, value: ReaderSettings[K]): void {
    const wasMode = this.mode;
    const wasPaged = this.paged;
    const ch = applySettingChange(this.shared, this.overrides, this.deviceOnly, key, value);
    this.shared = ch.shared;
    if (ch.overrides !== this.overrides) {
      this.overrides = ch.overrides;
      saveOverrides(this.mangaId, this.overrides);
    }
    if (ch.write) this.writeShared();
    this.afterSettingsChange(wasMode, wasPaged);
  }

  private afterSettingsChange(wasMode: string, wasPaged: boolean): void {
    if (this.double) this.index = pairStart(this.index, this.offset);
    if (this.mode !== wasMode) {
      this.showHint();
      if (!this.paged) {
        // Switching to vertical scrolls to the file that was shown.
        this.vertical = { index: this.index, ratio: 0 };
        this.lastVerticalReport = { ...this.vertical };
        this.verticalEnded = false;
        this.scrollRequest++;
      } else if (!wasPaged) {
        this.segment = 0;
        this.measuredIndex = -1;
      }
      this.ended = false;
    }
    this.segment = Math.min(this.segment, this.segments - 1);
    this.preloadFrom(this.index);
    this.notify();
  }

  private writeShared(): void {
    const id = ++this.settingsWrite;
    api.setReaderSettings(this.mangaId, this.shared).then(
      (stored) => {
        // Only the answer to the latest write may replace what the user set since.
        if (id !== this.settingsWrite || this.disposed) return;
        const wasMode = this.mode;
        const wasPaged = this.paged;
        this.shared = normalizeSettings(stored);
        this.afterSettingsChange(wasMode, wasPaged);
      },
      () => {},
    );
  }

  setDeviceOnly(on: boolean): void {
    this.deviceOnly = on;
    writeFlag(DEVICE_ONLY_SWITCH_KEY, on ? '1' : null);
    this.notify();
  }

  setLandscapeDouble(on: boolean): void {
    this.landscapeDouble = on;
    writeFlag(LANDSCAPE_DOUBLE_KEY, on ? '1' : '0');
    if (this.double) this.index = pairStart(this.index, this.offset);
    this.notify();
  }

  resetOverride(key: DeviceOnlyKey | 'all'): void {
    const wasMode = this.mode;
    const wasPaged = this.paged;
    this.overrides = dropOverride(this.overrides, key);
    saveOverrides(this.mangaId, this.overrides);
    this.afterSettingsChange(wasMode, wasPaged);
  }

  /** Makes this series' settings the owner's defaults for every series without its own. */
  async saveAsDefaults(): Promise<void> {
    try {
      await api.setReaderDefaults(this.shared);
      toast.success('Réglages enregistrés comme réglages par défaut.');
    } catch (err) {
      toast.error(messageOf(err, "Impossible d'enregistrer les réglages par défaut."));
    }
  }

  /** Puts the owner's defaults back on this series. */
  async applyDefaults(): Promise<void> {
    try {
      const d = normalizeSettings(await api.readerDefaults());
      if (this.disposed) return;
      const wasMode = this.mode;
      const wasPaged = this.paged;
      this.shared = d;
      this.writeShared();
      this.afterSettingsChange(wasMode, wasPaged);
    } catch (err) {
      toast.error(messageOf(err, 'Impossible de lire les réglages par défaut.'));
    }
  }

  // ---- bookmark ----

  async toggleBookmark(): Promise<void> {
    if (this.phase !== 'ready') return;
    const existing = this.seriesBookmark;
    try {
      if (existing && this.bookmarkedHere) {
        await api.deleteBookmark(existing.id);
        this.set(() => (this.bookmarks = []));
        toast.success('Signet retiré.');
        return;
      }
      const n = this.countPosition;
      const b = await api.createBookmark({
        manga_id: this.mangaId,
        chapter_id: this.chapterId,
        real_page: n,
        real_total: this.totalCount,
      });
      this.set(() => (this.bookmarks = [b]));
      toast.success(existing ? `Signet déplacé — page ${n}.` : `Signet posé — page ${n}.`);
    } catch (err) {
      toast.error(messageOf(err, 'Impossible de modifier le signet.'));
    }
  }

  // ---- panels ----

  toggleShortcuts(): void {
    this.set(() => (this.shortcutsOpen = !this.shortcutsOpen));
  }
  setDrawer(open: boolean): void {
    this.set(() => (this.drawerOpen = open));
  }
  clearResume(): void {
    this.set(() => (this.resumeText = null));
  }

  // ---- inactivity return ----

  /** Any input restarts the inactivity clock. */
  activity(): void {
    if (this.inactivityTimer) this.armInactivity();
  }

  armInactivity(): void {
    if (this.inactivityTimer) clearTimeout(this.inactivityTimer);
    this.inactivityTimer = null;
    if (this.disposed || this.view.touch) return;
    const minutes = inactivityMinutes(readFlag(INACTIVITY_KEY));
    if (!(minutes > 0)) return;
    this.inactivityTimer = setTimeout(() => {
      this.inactivityTimer = null;
      if (this.disposed) return;
      if (document.visibilityState === 'hidden') {
        this.armInactivity();
        return;
      }
      this.reporter.flush();
      this.navigate('/');
    }, minutes * 60_000);
  }
}
