import { useState } from 'preact/hooks';

const descriptionClamp = 320;

/** A synopsis, clamped when long, with "Voir plus" / "Réduire". */
export function Description({ text }: { text: string }) {
  const [open, setOpen] = useState(false);
  const long = text.length > descriptionClamp;
  return (
    <div class="description">
      <p class={long && !open ? 'clamped' : ''}>{text}</p>
      {long && (
        <button type="button" class="link-btn" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? 'Réduire' : 'Voir plus'}
        </button>
      )}
    </div>
  );
}
