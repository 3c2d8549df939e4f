// The reader screen at /reader/:mangaId/:chapterId (?page, ?rpage, ?rtotal).
import { useLocation } from 'preact-iso';
import { Reader } from './reader';
import './reader.css';

export function ReaderScreen({ mangaId, chapterId }: { mangaId: number; chapterId: number }) {
  const loc = useLocation();
  const q = loc.query ?? {};
  // A new chapter (or a new position in the address) is a new reader instance:
  // its own session id, sequence and listeners.
  const key = `${mangaId}/${chapterId}?${q.page ?? ''}&${q.rpage ?? ''}&${q.rtotal ?? ''}`;
  return (
    <Reader
      key={key}
      mangaId={mangaId}
      chapterId={chapterId}
      query={{ page: q.page, rpage: q.rpage, rtotal: q.rtotal }}
    />
  );
}
