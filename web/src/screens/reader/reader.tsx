// The reader screen's view: paged and vertical layouts, bars, end panel,
// settings drawer and shortcuts panel over one ReaderController.
import type { CSSProperties } from 'preact';
import { useEffect, useLayoutEffect, useReducer, useRef, useState } from 'preact/hooks';
import { allowPinchZoom } from '../../lib/viewport';
import { useNavigate } from '../../navigation';
import { PINCH_SCALE, ReaderController, readView, SLIDE_MS } from './controller';
import {
  backgroundColor,
  counterText,
  imageFilter,
  pagedImageStyle,
  pagedWidthLimit,
  verticalImageStyle,
} from './display';
import { pairSecond, pairStart } from './double-page';
import { segmentLabel } from './segments';
import {
  DEVICE_ONLY_KEYS,
  DEVICE_ONLY_LABELS,
  INACTIVITY_KEY,
  inactivityMinutes,
  readFlag,
  writeFlag,
  type ReaderSettings,
} from './settings';
import { currentVerticalPosition, restoreTarget, RESTORE_RETRY_MS, RESTORE_TOLERANCE_PX } from './vertical-position';

interface Query {
  page?: string | null;
  rpage?: string | null;
  rtotal?: string | null;
}

export function Reader({ mangaId, chapterId, query }: { mangaId: number; chapterId: number; query: Query }) {
  const navigate = useNavigate();
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const rerender = () => bump(undefined);
  const ref = useRef<ReaderController | null>(null);
  if (!ref.current) ref.current = new ReaderController(mangaId, chapterId, query, (p) => navigate(p), rerender);
  const c = ref.current;

  useEffect(() => {
    allowPinchZoom(true);
    c.start();

    const onKey = (e: KeyboardEvent) => c.key(e);
    const onResize = () => c.setView(readView());
    const onVisibility = () => {
      if (document.visibilityState === 'hidden') c.flush();
    };
    const onPageHide = () => c.reporter.flushPending();
    const onActivity = () => c.activity();
    const vv = window.visualViewport;
    const onViewport = () => c.setPinchZoomed(!!vv && vv.scale > PINCH_SCALE);

    window.addEventListener('keydown', onKey);
    window.addEventListener('resize', onResize);
    window.addEventListener('orientationchange', onResize);
    document.addEventListener('fullscreenchange', onResize);
    document.addEventListener('visibilitychange', onVisibility);
    window.addEventListener('pagehide', onPageHide);
    const activityEvents = ['mousemove', 'mousedown', 'wheel', 'touchstart'] as const;
    for (const ev of activityEvents) window.addEventListener(ev, onActivity, { passive: true });
    document.addEventListener('scroll', onActivity, { passive: true, capture: true });
    vv?.addEventListener('resize', onViewport);

    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('resize', onResize);
      window.removeEventListener('orientationchange', onResize);
      document.removeEventListener('fullscreenchange', onResize);
      document.removeEventListener('visibilitychange', onVisibility);
      window.removeEventListener('pagehide', onPageHide);
      for (const ev of activityEvents) window.removeEventListener(ev, onActivity);
      document.removeEventListener('scroll', onActivity, { capture: true });
      vv?.removeEventListener('resize', onViewport);
      c.dispose();
      // Moving to another chapter stays in the reader: keep zoom and full screen.
      if (!location.pathname.startsWith('/reader/')) {
        allowPinchZoom(false);
        if (document.fullscreenElement) document.exitFullscreen?.().catch(() => {});
      }
    };
  }, []);

  // After every change of state: the address follows the page shown.
  useEffect(() => c.syncAddress());

  const s = c.settings;
  const style = { background: backgroundColor(s.background) } as CSSProperties;
  return (
    <div class={`kr-reader kr-bg-${s.background}`} style={style} data-mode={s.reading_mode} data-testid="reader">
      {c.phase === 'loading' && <p class="kr-reader-status">Chargement…</p>}
      {c.phase === 'error' && (
        <div class="kr-reader-status kr-reader-error" role="alert">
          <p>{c.error}</p>
          <button type="button" onClick={() => c.backToSeries()}>
            Retour au manga
          </button>
        </div>
      )}
      {c.phase === 'ready' && (c.paged ? <PagedView c={c} /> : <VerticalView c={c} />)}
      {c.phase !== 'loading' && <TopBar c={c} />}
      {c.phase === 'ready' && <BottomBar c={c} />}
      {c.hint && (
        <div class="kr-reader-hint" role="status">
          {c.hint}
        </div>
      )}
      {c.resumeText && (
        <div class="kr-reader-resume" role="status">
          <span>{c.resumeText}</span>
          <button type="button" aria-label="Fermer" onClick={() => c.clearResume()}>
            ×
          </button>
        </div>
      )}
      {c.pinchZoomed && (
        <button type="button" class="kr-reader-unzoom" onClick={resetPinchZoom}>
          1:1
        </button>
      )}
      {c.ended && c.paged && (
        <div class="kr-reader-end" role="dialog" aria-label="Chapitre terminé">
          <EndContent c={c} />
        </div>
      )}
      {c.drawerOpen && <SettingsDrawer c={c} />}
      {c.shortcutsOpen && <Shortcuts c={c} />}
    </div>
  );
}

function resetPinchZoom() {
  // Re-locking the viewport scale snaps the browser back to 1, then it is freed again.
  allowPinchZoom(false);
  requestAnimationFrame(() => allowPinchZoom(true));
}

// ---------------------------------------------------------------- paged view

function PagedView({ c }: { c: ReaderController }) {
  const stage = useRef<HTMLDivElement>(null);
  const track = useRef<HTMLDivElement>(null);
  const s = c.settings;
  const shown = c.shown;
  const double = c.double;
  const limit = pagedWidthLimit(s.reading_width, double);
  const perImage = double && Number.isFinite(limit) ? limit / 2 : limit;
  const filter = imageFilter(s);
  const free = c.freeScroll;

  const measure = () => {
    const el = stage.current;
    if (!el) return;
    const imgs = Array.from(el.querySelectorAll<HTMLImageElement>('img[data-file]'));
    if (imgs.length === 0 || imgs.some((i) => !i.complete || i.naturalHeight === 0)) return;
    const index = Number(imgs[0].dataset.pair);
    c.measure(index, Math.max(...imgs.map((i) => i.offsetHeight)));
  };
  useLayoutEffect(measure);

  // Page-turn slide.
  const slideKey = c.slide?.key ?? 0;
  useLayoutEffect(() => {
    const el = track.current;
    const sl = c.slide;
    if (!el || !sl || typeof el.animate !== 'function') return;
    // The new page comes from the side the reader moves towards.
    const fromRight = (sl.dir === 'next') !== (s.reading_mode === 'rtl');
    el.animate(
      [
        { transform: `translateX(${fromRight ? 18 : -18}%)`, opacity: 0.6 },
        { transform: 'none', opacity: 1 },
      ],
      {
        duration: SLIDE_MS,
        easing: 'ease-out',
      },
    );
  }, [slideKey]);

  // Touch: swipes and edge-gesture suppression need a non-passive listener.
  useEffect(() => {
    const el = stage.current;
    if (!el) return;
    const start = (e: TouchEvent) => {
      if (e.touches.length !== 1) {
        c.swipeCancel();
        return;
      }
      c.swipeStart(e.touches[0].clientX, e.touches[0].clientY);
    };
    const move = (e: TouchEvent) => {
      if (e.touches.length !== 1) {
        c.swipeCancel();
        return;
      }
      if (c.swipeMove(e.touches[0].clientX, e.touches[0].clientY) && e.cancelable) e.preventDefault();
    };
    const end = (e: TouchEvent) => {
      const t = e.changedTouches[0];
      if (t) c.swipeEnd(t.clientX, t.clientY, performance.now());
    };
    const cancel = () => c.swipeCancel();
    el.addEventListener('touchstart', start, { passive: true });
    el.addEventListener('touchmove', move, { passive: false });
    el.addEventListener('touchend', end, { passive: true });
    el.addEventListener('touchcancel', cancel, { passive: true });
    return () => {
      el.removeEventListener('touchstart', start);
      el.removeEventListener('touchmove', move);
      el.removeEventListener('touchend', end);
      el.removeEventListener('touchcancel', cancel);
    };
  }, []);

  const onClick = (e: MouseEvent) => {
    const el = stage.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    c.tap(e.clientX - r.left, r.width, performance.now());
  };

  const styleFor = (i: number): CSSProperties => {
    const p = c.pages[i];
    const tallWidth = c.tallImageWidth(i);
    if (tallWidth !== null) return { width: `${tallWidth}px`, height: 'auto', filter };
    const st = pagedImageStyle(s.fit_mode, s.zoom_level, perImage, p.width ?? 0) as CSSProperties;
    if (s.fit_mode === 'height') st.maxHeight = `${c.view.height}px`;
    if (s.fit_mode === 'width' && double) st.width = Number.isFinite(perImage) ? `min(${perImage}px, 50vw)` : '50vw';
    return { ...st, filter };
  };

  const start = shown[0] ?? 0;
  return (
    <div ref={stage} class={`kr-stage${free ? ' kr-stage-free' : ''}`} onClick={onClick} data-testid="reader-stage">
      <div ref={track} class="kr-track" style={{ transform: c.drag ? `translate3d(${c.drag}px,0,0)` : undefined }}>
        <div
          class={`kr-spread${double ? ' kr-spread-double' : ''}`}
          style={{
            transform: c.segmentShift ? `translate3d(0,${-c.segmentShift}px,0)` : undefined,
            flexDirection: s.reading_mode === 'rtl' ? 'row-reverse' : 'row',
            minHeight: `${c.view.height}px`,
          }}
        >
          {shown.map((i) => (
            <img
              key={c.pages[i].id}
              src={c.pages[i].url}
              alt={`Page ${i + 1}`}
              data-file={i}
              data-pair={start}
              elementtiming="kr-page"
              draggable={false}
              decoding="async"
              width={c.pages[i].width}
              height={c.pages[i].height}
              style={styleFor(i)}
              onLoad={measure}
            />
          ))}
        </div>
      </div>
    </div>
  );
}

// ------------------------------------------------------------- vertical view

function VerticalView({ c }: { c: ReaderController }) {
  const box = useRef<HTMLDivElement>(null);
  const end = useRef<HTMLDivElement>(null);
  const s = c.settings;
  const filter = imageFilter(s);

  const pageEls = () => Array.from(box.current?.querySelectorAll<HTMLElement>('[data-vpage]') ?? []);

  const scrollToFile = (index: number, ratio: number) => {
    const el = box.current;
    const page = pageEls()[index];
    if (!el || !page) return 0;
    const top = page.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop;
    const target = restoreTarget(top, page.offsetHeight, ratio);
    el.scrollTop = target;
    return target;
  };

  // Position tracking.
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    let frame = 0;
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        const top = el.getBoundingClientRect().top;
        const boxes = pageEls().map((p) => {
          const r = p.getBoundingClientRect();
          return { top: r.top - top, height: r.height };
        });
        c.verticalScrolled(currentVerticalPosition(boxes));
      });
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      el.removeEventListener('scroll', onScroll);
      if (frame) cancelAnimationFrame(frame);
    };
  }, []);

  // Restoring the position: retried while images above it settle, abandoned on user input.
  useEffect(() => {
    const el = box.current;
    const r = c.restore;
    if (!el || !r) return;
    c.restoreDone();
    if (r.index === 0 && r.ratio === 0) return;
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const stop = () => {
      cancelled = true;
      if (timer) clearTimeout(timer);
    };
    const attempt = (n: number) => {
      if (cancelled) return;
      scrollToFile(r.index, r.ratio);
      // Images above may still change height as they load: check again later.
      timer = setTimeout(() => {
        if (cancelled) return;
        const page = pageEls()[r.index];
        if (!page) return;
        const rel = page.getBoundingClientRect().top - el.getBoundingClientRect().top;
        if (Math.abs(rel + page.offsetHeight * r.ratio) > RESTORE_TOLERANCE_PX && n < 15) attempt(n + 1);
      }, RESTORE_RETRY_MS);
    };
    el.addEventListener('touchstart', stop, { passive: true, once: true });
    el.addEventListener('wheel', stop, { passive: true, once: true });
    attempt(0);
    return () => {
      stop();
      el.removeEventListener('touchstart', stop);
      el.removeEventListener('wheel', stop);
    };
  }, []);

  // Jumps (slider, switching from a paged mode).
  useEffect(() => {
    if (c.scrollRequest === 0) return;
    scrollToFile(c.vertical.index, c.vertical.ratio);
  }, [c.scrollRequest]);

  // Watching the end of the chapter.
  useEffect(() => {
    const el = box.current;
    const pages = pageEls();
    if (!el || typeof IntersectionObserver !== 'function') return;
    const last = pages[pages.length - 1];
    const obs = new IntersectionObserver(
      (entries) => {
        for (const e of entries) {
          if (!e.isIntersecting || e.intersectionRatio < 0.5) continue;
          if (e.target === last) c.verticalLastPageVisible();
          else if (e.target === end.current) c.verticalEndReached();
        }
      },
      { root: el, threshold: [0, 0.5, 1] },
    );
    if (last) obs.observe(last);
    if (end.current) obs.observe(end.current);
    return () => obs.disconnect();
  }, []);

  const onClick = (e: MouseEvent) => {
    if ((e.target as HTMLElement).closest('button, a, select, input')) return;
    c.tap(0, 0, performance.now());
  };

  return (
    <div ref={box} class="kr-vscroll" onClick={onClick} data-testid="reader-vertical">
      {c.pages.map((p, i) => (
        <img
          key={p.id}
          data-vpage={i}
          class={p.width && p.height ? 'kr-vpage' : 'kr-vpage kr-vpage-unsized'}
          src={p.url}
          alt={`Page ${i + 1}`}
          loading={i < 2 ? 'eager' : 'lazy'}
          decoding="async"
          width={p.width}
          height={p.height}
          style={
            {
              ...verticalImageStyle(s.fit_mode, s.zoom_level, s.reading_width, p.width ?? 0),
              marginBottom: `${s.page_spacing}px`,
              filter,
            } as CSSProperties
          }
          onLoad={(e) => (e.currentTarget as HTMLElement).classList.remove('kr-vpage-unsized')}
        />
      ))}
      <div ref={end} class="kr-vend" data-testid="reader-vertical-end">
        <EndContent c={c} />
      </div>
    </div>
  );
}

// ---------------------------------------------------------------------- bars

function TopBar({ c }: { c: ReaderController }) {
  const s = c.settings;
  const chapter = c.currentChapter;
  const title = c.detail?.title ?? '';
  const fullscreen = async () => {
    try {
      if (document.fullscreenElement) await document.exitFullscreen();
      else if (document.documentElement.requestFullscreen) await document.documentElement.requestFullscreen();
      else c.hideBars();
    } catch {
      // Refused (iOS, embedded views): hiding the bars is the next best thing.
      c.hideBars();
    }
  };
  return (
    <header class={`kr-bar kr-bar-top${c.barsVisible ? '' : ' kr-bar-hidden'}`} aria-hidden={!c.barsVisible}>
      <button type="button" class="kr-icon" aria-label="Retour au manga" onClick={() => c.backToSeries()}>
        ←
      </button>
      <div class="kr-title">
        <span class="kr-title-series">{title}</span>
        {chapter && <span class="kr-title-chapter">Chapitre {chapter.chapter_key}</span>}
      </div>
      {c.phase === 'ready' && (
        <>
          <div class="kr-modes" role="group" aria-label="Sens de lecture">
            {(
              [
                ['rtl', 'Manga'],
                ['ltr', 'Comic'],
                ['vertical', 'Webtoon'],
              ] as const
            ).map(([m, label]) => (
              <button
                type="button"
                key={m}
                aria-pressed={s.reading_mode === m}
                class={s.reading_mode === m ? 'active' : ''}
                onClick={() => c.setSetting('reading_mode', m)}
              >
                {label}
              </button>
            ))}
          </div>
          <button
            type="button"
            class={`kr-icon${c.bookmarkedHere ? ' active' : ''}`}
            aria-label={c.bookmarkedHere ? 'Retirer le signet' : 'Poser un signet'}
            aria-pressed={c.bookmarkedHere}
            data-testid="reader-bookmark"
            onClick={() => c.toggleBookmark()}
          >
            {c.bookmarkedHere ? '★' : '☆'}
          </button>
          <button type="button" class="kr-icon" aria-label="Plein écran" onClick={fullscreen}>
            <svg
              width="16"
              height="16"
              viewBox="0 0 16 16"
              aria-hidden="true"
              fill="none"
              stroke="currentColor"
              stroke-width="2"
            >
              <path d="M1 5V1h4M11 1h4v4M15 11v4h-4M5 15H1v-4" />
            </svg>
          </button>
          <button
            type="button"
            class="kr-icon"
            aria-label="Réglages de lecture"
            onClick={() => c.setDrawer(!c.drawerOpen)}
          >
            ⚙
          </button>
          <button type="button" class="kr-icon" aria-label="Raccourcis" onClick={() => c.toggleShortcuts()}>
            ?
          </button>
        </>
      )}
    </header>
  );
}

function BottomBar({ c }: { c: ReaderController }) {
  const total = c.totalCount;
  const s = c.settings;
  const second = c.paged && c.double ? pairSecond(pairStart(c.index, c.offset), c.pages.length, c.offset) : -1;
  const counter = counterText({
    stackedPaged: c.countsRealPages,
    currentReal: c.countPosition,
    totalReal: total,
    index: c.index,
    second,
    files: c.pages.length,
  });
  const label = c.paged ? segmentLabel(c.segment, c.screensPerRealPage) : '';
  const prev = c.prevChapter;
  const next = c.nextChapter;
  return (
    <footer class={`kr-bar kr-bar-bottom${c.barsVisible ? '' : ' kr-bar-hidden'}`} aria-hidden={!c.barsVisible}>
      {total >= 2 && (
        <input
          type="range"
          class="kr-seek"
          aria-label="Aller à la page"
          min={1}
          max={total}
          step={1}
          value={c.countPosition}
          dir={s.reading_mode === 'rtl' ? 'rtl' : 'ltr'}
          style={{ direction: s.reading_mode === 'rtl' ? 'rtl' : 'ltr' }}
          onInput={(e) => {
            c.showBars();
            c.goToCount(Number((e.currentTarget as HTMLInputElement).value));
          }}
        />
      )}
      <div class="kr-footer-row">
        <button
          type="button"
          class="kr-chapter-step"
          disabled={!prev}
          aria-label="Chapitre précédent"
          onClick={() => prev && c.openChapter(prev.id)}
        >
          ‹
        </button>
        {c.paged && <span class="kr-direction">{s.reading_mode === 'rtl' ? '← manga' : 'comic →'}</span>}
        {c.chapters.length > 1 && (
          <select
            class="kr-chapter-select"
            aria-label="Chapitre"
            value={String(c.chapterId)}
            onChange={(e) => c.openChapter(Number((e.currentTarget as HTMLSelectElement).value))}
          >
            {c.chapters.map((ch) => (
              <option key={ch.id} value={String(ch.id)}>
                Chapitre {ch.chapter_key}
              </option>
            ))}
          </select>
        )}
        <span class="kr-counter" data-testid="reader-counter">
          {counter}
          {label && <span class="kr-segment"> {label}</span>}
        </span>
        <button
          type="button"
          class="kr-chapter-step"
          disabled={!next}
          aria-label="Chapitre suivant"
          onClick={() => next && c.openChapter(next.id)}
        >
          ›
        </button>
      </div>
    </footer>
  );
}

function EndContent({ c }: { c: ReaderController }) {
  const next = c.nextChapter;
  return (
    <div class="kr-end">
      <p class="kr-end-title">Chapitre terminé</p>
      <div class="kr-end-actions">
        {next && (
          <button type="button" class="primary" onClick={() => c.openNextFromEnd()}>
            {`Chapitre ${next.chapter_key} →`}
          </button>
        )}
        {!c.settings.auto_mark_read && (
          <button type="button" onClick={() => c.markRead()}>
            Marquer comme lu
          </button>
        )}
        <button type="button" onClick={() => c.backToSeries()}>
          Retour au manga
        </button>
      </div>
    </div>
  );
}

// -------------------------------------------------------------------- panels

function Shortcuts({ c }: { c: ReaderController }) {
  return (
    <div class="kr-panel kr-shortcuts" role="dialog" aria-label="Raccourcis clavier">
      <h2>Raccourcis</h2>
      <dl>
        <dt>← →</dt>
        <dd>Page précédente ou suivante (selon le sens de lecture)</dd>
        <dt>Espace</dt>
        <dd>Comme un tap à droite</dd>
        <dt>?</dt>
        <dd>Afficher ou masquer cette aide</dd>
        <dt>Échap</dt>
        <dd>Fermer cette aide, sinon revenir au manga</dd>
      </dl>
      <button type="button" onClick={() => c.toggleShortcuts()}>
        Fermer
      </button>
    </div>
  );
}

const FIT_LABELS: [ReaderSettings['fit_mode'], string][] = [
  ['width', 'Largeur'],
  ['height', 'Hauteur'],
  ['original', 'Taille originale'],
  ['zoom', 'Zoom'],
];
const WIDTHS = [0, 500, 600, 700, 800, 900, 1000, 1200, 1400, 1600, 2000, 2400];

function SettingsDrawer({ c }: { c: ReaderController }) {
  const s = c.settings;
  const set = <K extends keyof ReaderSettings>(k: K, v: ReaderSettings[K]) => c.setSetting(k, v);
  const overridden = DEVICE_ONLY_KEYS.filter((k) => k in c.overrides);
  const [inactivity, setInactivity] = useState(() => inactivityMinutes(readFlag(INACTIVITY_KEY)));

  const check = (k: keyof ReaderSettings, label: string) => (
    <label class="kr-field kr-check">
      <input
        type="checkbox"
        checked={s[k] as boolean}
        onChange={(e) => set(k, (e.currentTarget as HTMLInputElement).checked as never)}
      />
      {label}
    </label>
  );
  const choice = <K extends keyof ReaderSettings>(k: K, label: string, options: [ReaderSettings[K], string][]) => (
    <label class="kr-field">
      <span>{label}</span>
      <select
        value={String(s[k])}
        onChange={(e) => {
          const raw = (e.currentTarget as HTMLSelectElement).value;
          const opt = options.find(([v]) => String(v) === raw);
          if (opt) set(k, opt[0]);
        }}
      >
        {options.map(([v, l]) => (
          <option key={String(v)} value={String(v)}>
            {l}
          </option>
        ))}
      </select>
    </label>
  );
  const range = (
    k: keyof ReaderSettings,
    label: string,
    min: number,
    max: number,
    step: number,
    fmt = (v: number) => String(v),
  ) => (
    <label class="kr-field">
      <span>
        {label} <output>{fmt(s[k] as number)}</output>
      </span>
      <input
        type="range"
        min={min}
        max={max}
        step={step}
        value={s[k] as number}
        onChange={(e) => set(k, Number((e.currentTarget as HTMLInputElement).value) as never)}
      />
    </label>
  );

  return (
    <aside class="kr-panel kr-drawer" aria-label="Réglages de lecture" data-testid="reader-settings">
      <div class="kr-drawer-head">
        <h2>Réglages de lecture</h2>
        <button type="button" class="kr-icon" aria-label="Fermer les réglages" onClick={() => c.setDrawer(false)}>
          ×
        </button>
      </div>
      {choice('reading_mode', 'Sens de lecture', [
        ['rtl', 'Manga (droite à gauche)'],
        ['ltr', 'Comic (gauche à droite)'],
        ['vertical', 'Webtoon (vertical)'],
      ])}
      {check('double_page', 'Double page')}
      {check('double_page_offset', 'Première page seule')}
      {choice('fit_mode', 'Ajustement', FIT_LABELS)}
      {s.fit_mode === 'zoom' && range('zoom_level', 'Zoom', 0.5, 3, 0.1, (v) => `${Math.round(v * 100)} %`)}
      {choice(
        'reading_width',
        'Largeur de lecture',
        WIDTHS.map((w) => [w, w === 0 ? 'Pleine largeur' : `${w} px`] as [number, string]),
      )}
      {range('page_spacing', 'Espacement des pages (webtoon)', 0, 48, 2, (v) => `${v} px`)}
      {range('preload_count', 'Pages préchargées', 0, 10, 1)}
      {check('invert_tap_zones', 'Inverser les zones de tap')}
      {check('swipe_only', 'Tourner les pages par balayage uniquement')}
      {choice('hud_reveal', 'Afficher les barres', [
        ['tap', 'Tap au centre'],
        ['double-tap', 'Double tap'],
      ])}
      {check('hud_auto_hide', 'Masquer les barres automatiquement')}
      {check('auto_mark_read', 'Marquer comme lu à la fin du chapitre')}
      {check('auto_next_chapter', 'Passer au chapitre suivant automatiquement')}
      {choice('background', 'Fond', [
        ['black', 'Noir'],
        ['gray', 'Gris'],
        ['white', 'Blanc'],
      ])}
      {range('brightness', 'Luminosité', 0.3, 1.5, 0.05, (v) => `${Math.round(v * 100)} %`)}
      {range('contrast', 'Contraste', 0.5, 1.5, 0.05, (v) => `${Math.round(v * 100)} %`)}
      {choice('color_filter', 'Filtre', [
        ['none', 'Aucun'],
        ['sepia', 'Sépia'],
        ['warm', 'Chaud'],
      ])}

      <label class="kr-field kr-check">
        <input
          type="checkbox"
          checked={c.deviceOnly}
          onChange={(e) => c.setDeviceOnly((e.currentTarget as HTMLInputElement).checked)}
        />
        📱 Régler l'affichage pour cet appareil seulement
      </label>
      {c.view.touch && (
        <label class="kr-field kr-check">
          <input
            type="checkbox"
            checked={c.landscapeDouble}
            onChange={(e) => c.setLandscapeDouble((e.currentTarget as HTMLInputElement).checked)}
          />
          🔄 Double page automatique en paysage
        </label>
      )}
      {overridden.length > 0 && (
        <div class="kr-overrides">
          <p>Propres à cet appareil :</p>
          {overridden.map((k) => (
            <button
              type="button"
              key={k}
              onClick={() => c.resetOverride(k)}
              aria-label={`Remettre ${DEVICE_ONLY_LABELS[k]} comme le manga`}
            >
              {DEVICE_ONLY_LABELS[k]} ×
            </button>
          ))}
          <button type="button" onClick={() => c.resetOverride('all')}>
            Tout remettre comme le manga
          </button>
        </div>
      )}
      {!c.view.touch && (
        <label class="kr-field">
          <span>Retour à la bibliothèque après inactivité (minutes, 0 = jamais)</span>
          <input
            type="number"
            min={0}
            step={1}
            value={inactivity}
            onChange={(e) => {
              const v = Math.max(0, Math.floor(Number((e.currentTarget as HTMLInputElement).value) || 0));
              setInactivity(v);
              writeFlag(INACTIVITY_KEY, String(v));
              c.armInactivity();
            }}
          />
        </label>
      )}
      <div class="kr-drawer-actions">
        <button type="button" onClick={() => c.saveAsDefaults()}>
          Utiliser ces réglages pour tous les mangas
        </button>
        <button type="button" onClick={() => c.applyDefaults()}>
          Revenir aux réglages par défaut
        </button>
      </div>
    </aside>
  );
}
