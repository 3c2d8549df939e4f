import { useEffect, useRef } from 'preact/hooks';
import { eventsURL } from '../api';

/** Re-reads on every library or download change while the screen is shown (and `enabled`). */
export function useLiveEvents(onChange: () => void, enabled = true): void {
  const latest = useRef(onChange);
  latest.current = onChange;
  useEffect(() => {
    if (!enabled || typeof EventSource === 'undefined') return;
    const es = new EventSource(eventsURL);
    const handler = () => latest.current();
    es.addEventListener('library.updated', handler);
    es.addEventListener('download.updated', handler);
    return () => es.close();
  }, [enabled]);
}
