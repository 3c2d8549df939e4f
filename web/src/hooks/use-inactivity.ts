import { useEffect, useRef } from 'preact/hooks';
import { inactivityMinutes } from '../lib/inactivity';

const activityEvents = ['mousemove', 'mousedown', 'keydown', 'wheel', 'scroll', 'touchstart'] as const;

function hasTouch(): boolean {
  return navigator.maxTouchPoints > 0 || 'ontouchstart' in window;
}

/**
 * On devices without touch input, calls `onIdle` after the configured minutes
 * without mouse, key, wheel, scroll or touch while the page is visible; a
 * hidden page starts the wait again.
 */
export function useInactivityReturn(onIdle: () => void): void {
  const latest = useRef(onIdle);
  latest.current = onIdle;
  useEffect(() => {
    const minutes = inactivityMinutes(localStorage);
    if (minutes <= 0 || hasTouch()) return;
    const ms = minutes * 60_000;
    let timer: ReturnType<typeof setTimeout>;
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(fire, ms);
    };
    const fire = () => {
      if (document.visibilityState !== 'visible') arm();
      else latest.current();
    };
    arm();
    for (const ev of activityEvents) window.addEventListener(ev, arm, { passive: true, capture: true });
    return () => {
      clearTimeout(timer);
      for (const ev of activityEvents) window.removeEventListener(ev, arm, { capture: true });
    };
  }, []);
}
