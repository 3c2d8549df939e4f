// A grid of equal cards that keeps only the rows near the viewport in the
// page: a library of ten thousand series costs the browser a few dozen cards.
// The page (window) scrolls; the grid holds the full height and places the
// rendered rows at their offsets. Keyboard: one card is in the Tab order and
// the arrows move the focus, rendering the row they reach (layout-grid
// pattern); screen readers get the grid's full size through aria-rowcount.
import { Component, type ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { columnsFor, gridHeight, moveIndex, rowCountFor, rowWindow, type RowWindow } from './layout';
import { rememberedScroll, rememberScroll, scrollKey } from './scroll-memory';
import './virtual-grid.css';

interface Props<T> {
  items: readonly T[];
  itemKey: (item: T) => string | number;
  renderItem: (item: T, index: number) => ComponentChildren;
  /** The grid's accessible name. */
  label: string;
  class?: string;
  /** Keeps the scroll position under this name with the history entry and restores it on return. */
  rememberAs?: string;
  /** Rows rendered beyond each edge of the viewport. */
  overscan?: number;
}

interface Metrics {
  width: number;
  columns: number;
  rowGap: number;
  rowHeight: number;
  /** rowHeight comes from a rendered row, not from the estimate. */
  measured: boolean;
}

const focusable = 'a[href], button, input, select, textarea, [tabindex]';

export function VirtualGrid<T>({ items, itemKey, renderItem, label, class: cls, rememberAs, overscan = 2 }: Props<T>) {
  const ref = useRef<HTMLDivElement>(null);
  const [metrics, setMetrics] = useState<Metrics | null>(null);
  const [range, setRange] = useState<RowWindow>({ first: 0, last: -1 });
  const [active, setActive] = useState(0);
  const focusPending = useRef(false);
  const anchor = useRef<{ index: number; offset: number } | null>(null);
  const memoryKey = useRef<string | null>(null);
  const restored = useRef(!rememberAs);

  const count = items.length;
  const columns = metrics?.columns ?? 1;
  const rows = rowCountFor(count, columns);
  const stride = metrics ? metrics.rowHeight + metrics.rowGap : 0;
  const current = Math.max(0, Math.min(active, count - 1));

  // What the scroll handler needs, without re-subscribing on every render.
  const live = useRef({ rows, stride, overscan, columns, current });
  live.current = { rows, stride, overscan, columns, current };

  const update = () => {
    const el = ref.current;
    if (!el) return;
    const { rows, stride, overscan, columns, current } = live.current;
    const top = el.getBoundingClientRect().top;
    const next = rowWindow(top, window.innerHeight, stride, rows, overscan);
    setRange((r) => (r.first === next.first && r.last === next.last ? r : next));
    // Scrolled away from the card in the Tab order while the focus is elsewhere:
    // Tab comes back into the grid on the first card in view, not far above or below.
    if (rows > 0 && stride > 0 && !el.contains(document.activeElement)) {
      const row = Math.floor(current / columns);
      const firstInView = Math.max(0, Math.min(rows - 1, Math.ceil(-top / stride)));
      const lastInView = Math.max(firstInView, Math.floor((window.innerHeight - top) / stride) - 1);
      if (row < firstInView || row > lastInView) setActive(firstInView * columns);
    }
  };

  // Width, columns and gaps from the container and its style sheet.
  const measureWidth = () => {
    const el = ref.current;
    if (!el) return;
    const style = getComputedStyle(el);
    const width = el.clientWidth;
    const colGap = parseFloat(style.columnGap) || 0;
    const rowGap = parseFloat(style.rowGap) || 0;
    const minColumn = parseFloat(style.getPropertyValue('--vgrid-min-column')) || 104;
    const cols = columnsFor(width, minColumn, colGap);
    // A new column count moves every card: keep the first one in view where it was.
    const before = live.current;
    const top = el.getBoundingClientRect().top;
    if (before.stride > 0 && before.columns !== cols && top < 0) {
      const row = Math.floor(-top / before.stride);
      anchor.current = { index: row * before.columns, offset: -top - row * before.stride };
    }
    setMetrics((m) => {
      if (m && m.width === width && m.columns === cols && m.rowGap === rowGap) return m;
      // Cover (2:3) plus about three lines of text, until a real row says better.
      const cell = (width - colGap * (cols - 1)) / cols;
      const estimate = m && m.columns === cols ? m.rowHeight : cell * 1.5 + 64;
      return { width, columns: cols, rowGap, rowHeight: estimate, measured: false };
    });
  };

  useLayoutEffect(() => {
    measureWidth();
    const el = ref.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => measureWidth());
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // Row height from the rendered rows (cards are styled to one height).
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !metrics || metrics.measured) return;
    let tallest = 0;
    for (const row of el.querySelectorAll<HTMLElement>(':scope > .vgrid-row')) {
      tallest = Math.max(tallest, row.getBoundingClientRect().height);
    }
    if (tallest > 0) setMetrics((m) => (m ? { ...m, rowHeight: tallest, measured: true } : m));
  });

  // The rows to render follow the scroll and the layout.
  useLayoutEffect(() => {
    update();
  }, [rows, stride, overscan]);

  useEffect(() => {
    let frame = 0;
    const onScroll = () => {
      if (restored.current && memoryKey.current) rememberScroll(memoryKey.current, window.scrollY);
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        update();
      });
    };
    window.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onScroll, { passive: true });
    return () => {
      window.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onScroll);
      if (frame) cancelAnimationFrame(frame);
    };
  }, []);

  useLayoutEffect(() => {
    const el = ref.current;
    const kept = anchor.current;
    if (!el || !kept || !metrics?.measured) return;
    anchor.current = null;
    const y = window.scrollY + el.getBoundingClientRect().top + Math.floor(kept.index / columns) * stride + kept.offset;
    window.scrollTo(0, y);
    update();
  });

  // Back to this history entry: the page goes where it was, once the grid has its real height.
  useLayoutEffect(() => {
    if (!rememberAs) return;
    memoryKey.current ??= scrollKey(rememberAs);
    if (restored.current || !metrics?.measured || count === 0) return;
    restored.current = true;
    const y = rememberedScroll(memoryKey.current);
    if (y !== undefined && y > 0) {
      window.scrollTo(0, y);
      update();
    }
  });

  // The arrows moved the focus to a card that was not rendered yet.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !focusPending.current) return;
    focusPending.current = false;
    el.querySelector<HTMLElement>(`[data-vgrid-index="${current}"]`)?.querySelector<HTMLElement>(focusable)?.focus();
  });

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.altKey || e.shiftKey) return;
    const cell = (e.target as HTMLElement).closest<HTMLElement>('[data-vgrid-index]');
    if (!cell || !ref.current?.contains(cell)) return;
    const pageRows = stride > 0 ? Math.max(1, Math.floor(window.innerHeight / stride) - 1) : 1;
    const next = moveIndex(
      Number(cell.dataset.vgridIndex),
      { key: e.key, ctrl: e.ctrlKey || e.metaKey },
      columns,
      count,
      pageRows,
    );
    if (next === null) return;
    e.preventDefault();
    focusPending.current = true;
    setActive(next);
    // The same index again (an edge): focus it anyway, nothing re-renders.
    if (next === current) {
      focusPending.current = false;
      cell.querySelector<HTMLElement>(focusable)?.focus();
    }
  };

  const onFocusIn = (e: FocusEvent) => {
    const cell = (e.target as HTMLElement).closest<HTMLElement>('[data-vgrid-index]');
    if (cell) setActive(Number(cell.dataset.vgridIndex));
  };

  // The rows in the window, and the focused card's row wherever it is.
  const shown: number[] = [];
  if (metrics) {
    const last = Math.min(range.last, rows - 1);
    for (let r = range.first; r <= last; r++) shown.push(r);
    const activeRow = count > 0 ? Math.floor(current / columns) : -1;
    if (activeRow >= 0 && (activeRow < range.first || activeRow > last)) shown.push(activeRow);
  }

  return (
    <div
      ref={ref}
      role="grid"
      aria-label={label}
      aria-rowcount={rows}
      aria-colcount={columns}
      class={cls ? `vgrid ${cls}` : 'vgrid'}
      style={{
        height: metrics ? `${gridHeight(rows, metrics.rowHeight, metrics.rowGap)}px` : undefined,
        '--vgrid-columns': columns,
      }}
      onKeyDown={onKeyDown}
      onFocusIn={onFocusIn}
    >
      {shown.map((r) => (
        <div
          key={r}
          role="row"
          aria-rowindex={r + 1}
          class="vgrid-row"
          style={{ transform: `translateY(${r * stride}px)` }}
        >
          {items.slice(r * columns, (r + 1) * columns).map((item, c) => (
            <Cell
              key={itemKey(item)}
              item={item}
              index={r * columns + c}
              column={c + 1}
              active={r * columns + c === current}
              render={renderItem}
            />
          ))}
        </div>
      ))}
    </div>
  );
}

interface CellProps<T> {
  item: T;
  index: number;
  column: number;
  /** This cell holds the grid's one Tab stop. */
  active: boolean;
  render: (item: T, index: number) => ComponentChildren;
}

/**
 * One card's cell: a scroll re-renders the grid, not the cards already on
 * screen, and each cell keeps its own Tab stop, so that a frame's work is the
 * rows that come in, not every card in the page.
 */
class Cell<T> extends Component<CellProps<T>> {
  private el: HTMLDivElement | null = null;
  private setRef = (el: HTMLDivElement | null) => {
    this.el = el;
  };

  shouldComponentUpdate(next: CellProps<T>) {
    const p = this.props;
    return (
      next.item !== p.item ||
      next.index !== p.index ||
      next.column !== p.column ||
      next.active !== p.active ||
      next.render !== p.render
    );
  }

  componentDidMount() {
    this.tabStops();
  }

  componentDidUpdate() {
    this.tabStops();
  }

  /** Only the active cell's first control is in the Tab order; the arrows reach the others. */
  private tabStops() {
    this.el?.querySelectorAll<HTMLElement>(focusable).forEach((f, i) => {
      const want = this.props.active && i === 0 ? 0 : -1;
      if (f.tabIndex !== want) f.tabIndex = want;
    });
  }

  render({ item, index, column, render }: CellProps<T>) {
    return (
      <div ref={this.setRef} role="gridcell" aria-colindex={column} class="vgrid-cell" data-vgrid-index={index}>
        {render(item, index)}
      </div>
    );
  }
}
