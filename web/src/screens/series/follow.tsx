import { useEffect, useState } from 'preact/hooks';
import { api, messageOf, type MangaDetail, type RemoteChapter, type RemoteManga } from '../../api';
import { Dialog } from '../../components/dialog';
import { chapterLabel } from '../../lib/sources';
import { proposedResume, sortRemoteChapters } from '../../lib/follows';
import { toast } from '../../lib/toast-store';
import { saveWith } from './editing';

/** Follow and unfollow, and the relay to a source from a chosen chapter. */
export function FollowActions({ detail, reload }: { detail: MangaDetail; reload: () => Promise<void> }) {
  const [busy, setBusy] = useState(false);
  const [relayOpen, setRelayOpen] = useState(false);
  // Flipped on success without reading the series again.
  const [followed, setFollowed] = useState(detail.followed);
  useEffect(() => setFollowed(detail.followed), [detail.followed]);

  const toggle = () =>
    saveWith(setBusy, 'Impossible de modifier le suivi.', async () => {
      if (followed) {
        await api.unfollow(detail.id);
        toast.success('Tu ne suis plus cette série.');
      } else {
        await api.follow(detail.id);
        toast.success('Série suivie : tu seras prévenu des nouveaux chapitres.');
      }
      setFollowed(!followed);
    });

  return (
    <div class="follow-actions">
      <button type="button" class="btn" onClick={toggle} disabled={busy} aria-pressed={followed}>
        {followed ? 'Ne plus suivre' : 'Suivre'}
      </button>
      <button type="button" class="btn" onClick={() => setRelayOpen(true)}>
        Source de relève
      </button>
      {relayOpen && (
        <RelayDialog
          detail={detail}
          reload={reload}
          onRelayed={() => setFollowed(true)}
          onClose={() => setRelayOpen(false)}
        />
      )}
    </div>
  );
}

interface Candidate {
  providerName: string;
  manga: RemoteManga;
}

function RelayDialog({
  detail,
  reload,
  onRelayed,
  onClose,
}: {
  detail: MangaDetail;
  reload: () => Promise<void>;
  onRelayed: () => void;
  onClose: () => void;
}) {
  const [query, setQuery] = useState(detail.title);
  const [searching, setSearching] = useState(false);
  const [candidates, setCandidates] = useState<Candidate[] | null>(null);
  const [error, setError] = useState('');
  const [chosen, setChosen] = useState<Candidate | null>(null);
  const [chapters, setChapters] = useState<RemoteChapter[]>([]);
  const [resumeId, setResumeId] = useState('');
  const [saving, setSaving] = useState(false);

  const search = async (e: Event) => {
    e.preventDefault();
    if (!query.trim()) return;
    setError('');
    setChosen(null);
    await saveWith(
      setSearching,
      'La recherche a échoué.',
      async () => {
        const { results } = await api.search(query.trim());
        const found: Candidate[] = [];
        for (const block of results) {
          if (block.provider_id === 'local') continue;
          for (const m of block.mangas) found.push({ providerName: block.provider_name, manga: m });
        }
        setCandidates(found);
      },
      setError,
    );
  };

  const choose = async (c: Candidate) => {
    setChosen(c);
    setError('');
    try {
      const remote = await api.remoteManga(c.manga.provider_id, c.manga.remote_id);
      const sorted = sortRemoteChapters(remote.chapters);
      setChapters(sorted);
      setResumeId(proposedResume(detail.chapters, sorted)?.remote_id ?? '');
    } catch (err) {
      setChosen(null);
      setError(messageOf(err, 'Impossible de lire les chapitres de cette source.'));
    }
  };

  const confirm = async () => {
    if (!chosen || !resumeId) return;
    await saveWith(
      setSaving,
      'Impossible d’enregistrer la relève.',
      async () => {
        await api.relay(detail.id, {
          provider_id: chosen.manga.provider_id,
          remote_manga_id: chosen.manga.remote_id,
          resume_chapter_id: resumeId,
        });
        toast.success(
          `Source de relève enregistrée : ${chosen.providerName}. Le suivi et les téléchargements passent par elle.`,
        );
        onRelayed();
        await reload();
        onClose();
      },
      setError,
    );
  };

  return (
    <Dialog title="Source de relève" onClose={onClose}>
      <form class="relay-search" onSubmit={search}>
        <label>
          Titre à chercher
          <input type="search" value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
        </label>
        <button type="submit" class="btn" disabled={searching}>
          {searching ? 'Recherche…' : 'Chercher'}
        </button>
      </form>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {!chosen && candidates && candidates.length === 0 && <p class="muted">Aucun résultat dans les sources.</p>}
      {!chosen && candidates && candidates.length > 0 && (
        <ul class="relay-candidates">
          {candidates.map((c) => (
            <li key={`${c.manga.provider_id}/${c.manga.remote_id}`}>
              <button type="button" class="link-btn" onClick={() => choose(c)}>
                {c.manga.title}
              </button>
              <span class="muted small"> — {c.providerName}</span>
            </li>
          ))}
        </ul>
      )}
      {chosen && (
        <div class="relay-resume">
          <p>
            Source : <strong>{chosen.providerName}</strong> — {chosen.manga.title}
          </p>
          {chapters.length === 0 ? (
            <p class="muted">Cette source ne liste aucun chapitre.</p>
          ) : (
            <label>
              Reprendre à partir du chapitre
              <select value={resumeId} onChange={(e) => setResumeId((e.target as HTMLSelectElement).value)}>
                {chapters.map((c) => (
                  <option key={c.remote_id} value={c.remote_id}>
                    {chapterLabel(c)}
                  </option>
                ))}
              </select>
            </label>
          )}
          <div class="dialog-actions">
            <button type="button" class="btn btn-primary" onClick={confirm} disabled={saving || !resumeId}>
              {saving ? 'Enregistrement…' : 'Valider la relève'}
            </button>
            <button type="button" class="btn" onClick={() => setChosen(null)}>
              Choisir une autre source
            </button>
          </div>
        </div>
      )}
    </Dialog>
  );
}
