import { useState } from 'preact/hooks';

/** A series cover, or its title's first letter when there is none or it fails. */
export function Cover({ url, title, eager = false }: { url?: string; title: string; eager?: boolean }) {
  const [failed, setFailed] = useState(false);
  if (!url || failed) {
    return (
      <div class="cover cover-empty" aria-hidden="true">
        <span>{title.trim().charAt(0).toUpperCase() || '?'}</span>
      </div>
    );
  }
  return (
    <img
      class="cover"
      src={url}
      alt=""
      loading={eager ? 'eager' : 'lazy'}
      decoding="async"
      onError={() => setFailed(true)}
    />
  );
}
