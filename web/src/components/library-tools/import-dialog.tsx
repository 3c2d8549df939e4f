// The "Importer" flow: pick or drop one or several archives, each is sent
// with a progress bar, previewed (title to edit, layout, chapters), then
// confirmed or cancelled; the new series shows up in the library.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, messageOf } from '../../api';
import { toast } from '../../lib/toast-store';
import { Link } from '../../navigation';
import { Dialog } from '../dialog';
import { importApi, uploadArchive, type ImportPreview } from './api';
import { byteSize, isArchiveName, layoutLabel, percent } from './report';
import './library-tools.css';

type Step =
  | { kind: 'pick' }
  | { kind: 'upload'; sent: number; total: number }
  | { kind: 'preview'; preview: ImportPreview }
  | { kind: 'confirm'; preview: ImportPreview }
  | { kind: 'failed'; message: string };

interface Done {
  file: string;
  title: string;
  chapters: number;
  mangaId: number | null;
}

export function ImportDialog({ onClose, onImported }: { onClose: () => void; onImported: () => void }) {
  const [queue, setQueue] = useState<File[]>([]);
  const [index, setIndex] = useState(0);
  const [step, setStep] = useState<Step>({ kind: 'pick' });
  const [done, setDone] = useState<Done[]>([]);
  const [refused, setRefused] = useState<string[]>([]);
  const abort = useRef<AbortController | null>(null);
  const file = queue[index] as File | undefined;

  const choose = (files: FileList | File[] | null) => {
    const all = [...(files ?? [])];
    const ok = all.filter((f) => isArchiveName(f.name));
    setRefused(all.filter((f) => !isArchiveName(f.name)).map((f) => f.name));
    if (ok.length === 0) return;
    setQueue(ok);
    setIndex(0);
    setDone([]);
  };

  // Sends the current file as soon as it is the current one.
  useEffect(() => {
    if (!file) return;
    const ctl = new AbortController();
    abort.current = ctl;
    setStep({ kind: 'upload', sent: 0, total: file.size });
    uploadArchive(file, (sent, total) => setStep({ kind: 'upload', sent, total }), ctl.signal).then(
      (preview) => setStep({ kind: 'preview', preview }),
      (err) => {
        if (ctl.signal.aborted) return;
        setStep({ kind: 'failed', message: messageOf(err, 'L’envoi de l’archive a échoué') });
      },
    );
    return () => ctl.abort();
  }, [file]);

  const next = () => {
    if (index + 1 < queue.length) {
      setIndex(index + 1);
    } else {
      setQueue([]);
      setIndex(0);
      setStep({ kind: 'pick' });
    }
  };

  const close = () => {
    abort.current?.abort();
    if (step.kind === 'preview') void importApi.cancel(step.preview.id).catch(() => {});
    onClose();
  };

  const cancelOne = async (preview: ImportPreview) => {
    try {
      await importApi.cancel(preview.id);
    } catch {
      // Forgotten by the server at its next start anyway.
    }
    next();
  };

  const confirm = async (preview: ImportPreview, title: string, flatten: boolean) => {
    setStep({ kind: 'confirm', preview });
    try {
      const res = await importApi.confirm(preview.id, title, flatten);
      let mangaId: number | null = null;
      try {
        const list = await api.mangas({ q: title });
        mangaId = list.mangas.find((m) => m.title === title)?.id ?? list.mangas[0]?.id ?? null;
      } catch {
        mangaId = null;
      }
      setDone((d) => [...d, { file: file?.name ?? '', title, chapters: res.chapters, mangaId }]);
      toast.success(`« ${title} » ajouté à la bibliothèque.`);
      onImported();
      next();
    } catch (err) {
      setStep({ kind: 'preview', preview });
      toast.error(messageOf(err, 'L’import a échoué'));
    }
  };

  return (
    <Dialog title="Importer des archives" onClose={close}>
      <div class="import-dialog">
        {queue.length > 1 && file && (
          <p class="muted small" data-testid="import-position">
            Fichier {index + 1} sur {queue.length} : {file.name}
          </p>
        )}
        {step.kind === 'pick' && <Picker onFiles={choose} />}
        {refused.length > 0 && (
          <p class="form-error">
            Ignoré{refused.length > 1 ? 's' : ''} (ni .cbz ni .zip) : {refused.join(', ')}
          </p>
        )}
        {step.kind === 'upload' && file && <Upload name={file.name} sent={step.sent} total={step.total} />}
        {step.kind === 'failed' && (
          <div class="import-failed">
            <p class="form-error">{step.message}</p>
            <button type="button" class="btn" onClick={next}>
              {index + 1 < queue.length ? 'Fichier suivant' : 'Choisir d’autres fichiers'}
            </button>
          </div>
        )}
        {(step.kind === 'preview' || step.kind === 'confirm') && (
          <PreviewForm
            key={step.preview.id}
            preview={step.preview}
            busy={step.kind === 'confirm'}
            onConfirm={(title, flatten) => void confirm(step.preview, title, flatten)}
            onCancel={() => void cancelOne(step.preview)}
          />
        )}
        {done.length > 0 && (
          <ul class="import-done" aria-label="Archives importées">
            {done.map((d) => (
              <li key={d.file + d.title}>
                <span>
                  « {d.title} » : {d.chapters} chapitre{d.chapters > 1 ? 's' : ''} importé{d.chapters > 1 ? 's' : ''}
                </span>
                {d.mangaId !== null && (
                  <Link href={`/manga/${d.mangaId}`} class="btn btn-small" onClick={onClose}>
                    Ouvrir la série
                  </Link>
                )}
              </li>
            ))}
          </ul>
        )}
        <div class="dialog-actions">
          <button type="button" class="btn" onClick={close}>
            Fermer
          </button>
        </div>
      </div>
    </Dialog>
  );
}

function Picker({ onFiles }: { onFiles: (files: FileList | File[] | null) => void }) {
  const [over, setOver] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  return (
    <div
      class={over ? 'drop-zone over' : 'drop-zone'}
      data-testid="import-drop-zone"
      onDragOver={(e) => {
        e.preventDefault();
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        e.preventDefault();
        setOver(false);
        onFiles(e.dataTransfer?.files ?? null);
      }}
    >
      <p>Dépose ici une ou plusieurs archives .cbz ou .zip</p>
      <p class="muted small">ou</p>
      <button type="button" class="btn btn-primary" onClick={() => input.current?.click()}>
        Choisir des fichiers
      </button>
      <input
        ref={input}
        type="file"
        accept=".cbz,.zip,application/zip,application/vnd.comicbook+zip"
        multiple
        hidden
        aria-label="Archives à importer"
        onChange={(e) => {
          onFiles(e.currentTarget.files);
          e.currentTarget.value = '';
        }}
      />
    </div>
  );
}

function Upload({ name, sent, total }: { name: string; sent: number; total: number }) {
  const p = percent(sent, total);
  return (
    <div class="upload" aria-live="polite">
      <p>
        Envoi de <strong>{name}</strong>…
      </p>
      <progress max={100} value={p} aria-label="Progression de l’envoi" />
      <p class="muted small">
        {p} % · {byteSize(sent)} sur {byteSize(total)}
      </p>
    </div>
  );
}

function PreviewForm({
  preview,
  busy,
  onConfirm,
  onCancel,
}: {
  preview: ImportPreview;
  busy: boolean;
  onConfirm: (title: string, flatten: boolean) => void;
  onCancel: () => void;
}) {
  const [title, setTitle] = useState(preview.title_guess);
  const [flatten, setFlatten] = useState(false);
  const ambiguous = preview.layout === 'ambiguous';
  const empty = title.trim() === '';
  return (
    <form
      class="import-preview"
      onSubmit={(e) => {
        e.preventDefault();
        if (!empty && (!ambiguous || flatten)) onConfirm(title.trim(), flatten);
      }}
    >
      <label class="field">
        <span>Titre de la série</span>
        <input type="text" value={title} onInput={(e) => setTitle(e.currentTarget.value)} disabled={busy} />
      </label>
      {empty && <p class="form-error small">Donne un titre à la série.</p>}
      <p class="import-layout" data-layout={preview.layout}>
        {layoutLabel(preview.layout)}
      </p>
      {ambiguous ? (
        <fieldset class="import-choice" disabled={busy}>
          <legend>Comment l’importer ?</legend>
          <label>
            <input type="radio" name="flatten" checked={flatten} onChange={() => setFlatten(true)} />
            Tout en un chapitre ({preview.total_pages} page{preview.total_pages > 1 ? 's' : ''}, dossiers compris)
          </label>
          <label>
            <input type="radio" name="flatten" checked={!flatten} onChange={() => setFlatten(false)} />
            Ne pas importer cette archive
          </label>
        </fieldset>
      ) : (
        <ul class="import-chapters" aria-label="Chapitres">
          {preview.chapters.map((c) => (
            <li key={c.name}>
              <span>{c.name}</span>
              <span class="muted small">
                {c.pages} page{c.pages > 1 ? 's' : ''}
              </span>
            </li>
          ))}
        </ul>
      )}
      {!ambiguous && (
        <p class="muted small">
          {preview.chapters.length} chapitre{preview.chapters.length > 1 ? 's' : ''}, {preview.total_pages} page
          {preview.total_pages > 1 ? 's' : ''} en tout
        </p>
      )}
      <div class="import-actions">
        <button type="button" class="btn" onClick={onCancel} disabled={busy}>
          Annuler cet import
        </button>
        <button type="submit" class="btn btn-primary" disabled={busy || empty || (ambiguous && !flatten)}>
          {busy ? 'Import en cours…' : 'Importer'}
        </button>
      </div>
    </form>
  );
}
