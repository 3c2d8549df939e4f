// Placeholder until the reader screen lands in this folder.
// Contract with the shell: mounted at /reader/:mangaId/:chapterId without the
// navigation frame, props are the two ids; the query (page, rpage, rtotal) is
// read with useLocation().query from preact-iso. Pinch zoom: allowPinchZoom()
// of lib/viewport; navigation: useNavigate()/Link of navigation.tsx; API:
// `api` of api/; notifications: `toast` of lib/toast-store.
import { Link } from '../../navigation';

export function ReaderScreen({ mangaId, chapterId }: { mangaId: number; chapterId: number }) {
  return (
    <main class="reader-placeholder" data-chapter={chapterId}>
      <p>Le lecteur arrive bientôt.</p>
      <Link href={`/manga/${mangaId}`}>Retour au manga</Link>
    </main>
  );
}
