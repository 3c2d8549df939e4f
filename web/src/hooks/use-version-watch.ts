import { useEffect } from 'preact/hooks';
import { api } from '../api';
import { VersionWatch } from '../lib/version-watch';

/**
 * Asks the server's version at start and whenever the page comes back; a new
 * version reloads the page so an open tab picks up the new web reader.
 */
export function useVersionWatch(enabled: boolean, onDevChannel: (dev: boolean) => void): void {
  useEffect(() => {
    if (!enabled) return;
    const watch = new VersionWatch(api.updateStatus, () => window.location.reload(), onDevChannel);
    const check = () => void watch.check();
    const onVisible = () => {
      if (document.visibilityState === 'visible') check();
    };
    check();
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('focus', check);
    window.addEventListener('pageshow', check);
    return () => {
      document.removeEventListener('visibilitychange', onVisible);
      window.removeEventListener('focus', check);
      window.removeEventListener('pageshow', check);
    };
  }, [enabled]);
}
