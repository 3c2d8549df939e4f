import { useEffect, useState } from 'preact/hooks';
import { toasts, type Toast } from '../../lib/toast-store';

export function Toasts() {
  const [list, setList] = useState<readonly Toast[]>(toasts.list());
  useEffect(() => toasts.subscribe(setList), []);
  return (
    <div class="toasts" aria-live="polite">
      {list.map((t) => (
        <div key={t.id} class={`toast toast-${t.kind}`} role={t.kind === 'error' ? 'alert' : 'status'}>
          <span class="toast-text">{t.text}</span>
          <button type="button" class="toast-close" aria-label="Fermer" onClick={() => toasts.dismiss(t.id)}>
            ✕
          </button>
        </div>
      ))}
    </div>
  );
}
