// The page forbids pinch zoom except on the reader screen.

const noZoom = 'width=device-width, initial-scale=1, maximum-scale=1, user-scalable=no, viewport-fit=cover';
const zoom = 'width=device-width, initial-scale=1, viewport-fit=cover';

export function allowPinchZoom(allowed: boolean): void {
  const meta = document.querySelector('meta[name="viewport"]');
  if (meta) meta.setAttribute('content', allowed ? zoom : noZoom);
}
