import { useMemo } from 'preact/hooks';
import { qrDataURL } from '../../lib/qr';

/** A QR code image of `text`, `size` pixels wide. */
export function QrCode({ text, size = 256, label }: { text: string; size?: number; label: string }) {
  const src = useMemo(() => qrDataURL(text, size), [text, size]);
  return <img class="qr" src={src} width={size} height={size} alt={label} data-qr-text={text} />;
}
