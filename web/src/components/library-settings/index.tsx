// The library folder: where it is, changing it (typed path or the server's
// folder picker), opening it, and rescanning it. Shared by the settings
// screen and the first-run guide.
import { useCallback, useEffect, useState } from 'preact/hooks';
import { messageOf } from '../../api';
import { toast } from '../../lib/toast-store';
import { libraryApi, type LibraryFolder, type RescanResult } from './api';
import { nextStartNotice, rescanSummary, rescanWarnings, typedFolder } from './summary';
import './library-settings.css';

export { libraryApi } from './api';
export type { LibraryFolder, RescanResult } from './api';

/** The stored library folder, read once on mount. */
export function useLibraryFolder() {
  const [folder, setFolder] = useState<LibraryFolder | null>(null);
  const [error, setError] = useState('');
  const reload = useCallback(async () => {
    try {
      setFolder(await libraryApi.folder());
      setError('');
    } catch (err) {
      setError(messageOf(err, 'Impossible de lire le dossier de la bibliothèque'));
    }
  }, []);
  useEffect(() => void reload(), [reload]);
  return { folder, setFolder, error };
}

export function CurrentFolder({ folder, error }: { folder: LibraryFolder | null; error: string }) {
  if (error) return <p class="form-error">{error}</p>;
  if (!folder) return <p class="muted">Chargement…</p>;
  return (
    <p class="current-folder">
      Dossier de la bibliothèque : <code data-testid="library-path">{folder.path}</code>
      {folder.is_default && <span class="tag">Dossier par défaut</span>}
    </p>
  );
}

export function NextStartNotice() {
  return <p class="next-start small">{nextStartNotice}</p>;
}

/** Changes the folder by typing its path or with the picker shown on the server's computer. */
export function FolderChooser({ onChanged }: { onChanged: (f: LibraryFolder) => void }) {
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [saved, setSaved] = useState<LibraryFolder | null>(null);

  const save = async (path: string) => {
    setError('');
    try {
      const f = await libraryApi.setFolder(path);
      onChanged(f);
      setSaved(f);
      setText('');
      toast.success('Dossier de la bibliothèque enregistré.');
    } catch (err) {
      setError(messageOf(err, 'Impossible d’enregistrer ce dossier'));
    }
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    const typed = typedFolder(text);
    if ('error' in typed) {
      setError(typed.error);
      return;
    }
    setBusy(true);
    await save(typed.path);
    setBusy(false);
  };

  const browse = async () => {
    setBusy(true);
    setError('');
    try {
      const { path } = await libraryApi.browse();
      if (path) await save(path); // '' when the owner closed the picker
    } catch (err) {
      setError(messageOf(err, 'Impossible d’ouvrir le sélecteur de dossier'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="folder-chooser" onSubmit={submit}>
      <label class="field">
        <span>Chemin complet d’un autre dossier</span>
        <input
          type="text"
          name="library-path"
          value={text}
          placeholder="/home/moi/Mangas"
          autocomplete="off"
          spellcheck={false}
          onInput={(e) => setText(e.currentTarget.value)}
        />
      </label>
      <div class="library-actions">
        <button type="submit" class="btn btn-primary" disabled={busy}>
          Utiliser ce dossier
        </button>
        <button type="button" class="btn" disabled={busy} onClick={browse}>
          Choisir un autre dossier…
        </button>
      </div>
      <p class="muted small">Le sélecteur de dossier s’ouvre sur l’ordinateur où Korvel est lancé.</p>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {saved && (
        <p class="next-start" role="status">
          Nouveau dossier enregistré : <code>{saved.path}</code>. {nextStartNotice}
        </p>
      )}
    </form>
  );
}

/** Rescans the library folder the server started with, then shows what it found. */
export function RescanButton({ onDone }: { onDone?: (r: RescanResult) => void }) {
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<RescanResult | null>(null);
  const run = async () => {
    setBusy(true);
    try {
      const r = await libraryApi.rescan();
      setResult(r);
      onDone?.(r);
    } catch (err) {
      toast.error(messageOf(err, 'L’actualisation de la bibliothèque a échoué'));
    } finally {
      setBusy(false);
    }
  };
  const warnings = result ? rescanWarnings(result) : [];
  return (
    <div class="rescan">
      <button type="button" class="btn" disabled={busy} onClick={run}>
        {busy ? 'Actualisation…' : 'Actualiser la bibliothèque'}
      </button>
      {result && (
        <div class="rescan-result" role="status" data-testid="rescan-result">
          <p>{rescanSummary(result)}</p>
          {warnings.length > 0 && (
            <>
              <p class="muted small">
                {warnings.length > 1 ? `${warnings.length} dossiers ignorés :` : '1 dossier ignoré :'}
              </p>
              <ul class="rescan-warnings">
                {warnings.map((w, i) => (
                  <li key={i}>{w}</li>
                ))}
              </ul>
            </>
          )}
        </div>
      )}
    </div>
  );
}

/** The library section of the settings screen. */
export function LibrarySettings() {
  const { folder, setFolder, error } = useLibraryFolder();

  const open = async () => {
    try {
      await libraryApi.open();
      toast.success('Le dossier s’ouvre sur l’ordinateur où Korvel est lancé.');
    } catch (err) {
      toast.error(messageOf(err, 'Impossible d’ouvrir le dossier'));
    }
  };
  const backToDefault = async () => {
    try {
      setFolder(await libraryApi.setFolder(''));
      toast.success('Retour au dossier par défaut enregistré.');
    } catch (err) {
      toast.error(messageOf(err, 'Impossible d’enregistrer ce dossier'));
    }
  };

  return (
    <section class="panel library-settings" aria-labelledby="library-settings-title">
      <h2 id="library-settings-title">Bibliothèque</h2>
      <CurrentFolder folder={folder} error={error} />
      <NextStartNotice />
      <div class="library-actions">
        <button type="button" class="btn" onClick={open}>
          Ouvrir le dossier
        </button>
        {folder && !folder.is_default && (
          <button type="button" class="btn" onClick={backToDefault}>
            Revenir au dossier par défaut
          </button>
        )}
      </div>
      <FolderChooser onChanged={setFolder} />
      <RescanButton />
    </section>
  );
}
