// "Importer les archives du dossier": imports every .cbz/.zip dropped into the
// library folder (at its root or one folder down) and says what happened to each.
import { useState } from 'preact/hooks';
import { messageOf } from '../../api';
import { toast } from '../../lib/toast-store';
import { importApi, type FolderImportReport } from './api';
import { folderReportLines } from './report';
import './library-tools.css';

export function FolderImport() {
  const [busy, setBusy] = useState(false);
  const [report, setReport] = useState<FolderImportReport | null>(null);
  const [error, setError] = useState('');

  const run = async () => {
    setBusy(true);
    setError('');
    try {
      const r = await importApi.scanFolder();
      setReport(r);
      if (r.chapters_added > 0) toast.success('Archives importées dans la bibliothèque.');
    } catch (err) {
      setError(messageOf(err, 'Impossible d’importer les archives du dossier'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="panel" aria-labelledby="folder-import-title">
      <h2 id="folder-import-title">Importer les archives du dossier</h2>
      <p class="muted small">
        Les archives .cbz ou .zip posées dans le dossier de la bibliothèque (ou dans le dossier d’une série) sont
        extraites à côté d’elles. Les archives restent en place.
      </p>
      <button type="button" class="btn btn-primary" disabled={busy} onClick={run}>
        {busy ? 'Import en cours…' : 'Importer les archives du dossier'}
      </button>
      {error && <p class="form-error">{error}</p>}
      {report && (
        <div class="tool-report" data-testid="folder-import-report">
          {folderReportLines(report).map((l) => (
            <p key={l}>{l}</p>
          ))}
          {report.ambiguous && report.ambiguous.length > 0 && (
            <>
              <p class="warn-text">
                Structure ambiguë (images à la racine et dans des dossiers) : à importer une par une avec le bouton «
                Importer » de la bibliothèque.
              </p>
              <ul class="path-list">
                {report.ambiguous.map((p) => (
                  <li key={p}>
                    <code>{p}</code>
                  </li>
                ))}
              </ul>
            </>
          )}
          {report.failed && report.failed.length > 0 && (
            <>
              <p class="form-error">Échecs :</p>
              <ul class="path-list">
                {report.failed.map((f) => (
                  <li key={f.path}>
                    <code>{f.path}</code> : {f.reason}
                  </li>
                ))}
              </ul>
            </>
          )}
        </div>
      )}
    </section>
  );
}
