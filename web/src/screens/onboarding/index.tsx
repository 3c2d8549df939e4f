// The first-run guide: how to lay out the library folder, where it is, how to
// choose another one and rescan. Shown inline while the library is empty, and
// as a dialog when the installer asked for it once.
import { Dialog } from '../../components/dialog';
import {
  CurrentFolder,
  FolderChooser,
  NextStartNotice,
  RescanButton,
  useLibraryFolder,
  type RescanResult,
} from '../../components/library-settings';

const example = `Mangas/            ← ta bibliothèque
├─ One Piece/      ← une série
│  ├─ cover.jpg    ← couverture (option)
│  ├─ Chapitre 1/  ← un chapitre
│  │  ├─ 001.jpg   ← une page
│  │  └─ 002.jpg
│  └─ Chapitre 2/
│     └─ 001.jpg
└─ Blue Lock/
   └─ Chapitre 1/
      └─ 001.png`;

function GuideBody({ onRescanned }: { onRescanned?: (r: RescanResult) => void }) {
  const { folder, setFolder, error } = useLibraryFolder();
  return (
    <>
      <p>
        Korvel lit tes mangas dans un dossier de ton ordinateur : <strong>un dossier par série</strong>, et dans chaque
        série <strong>un dossier par chapitre</strong> qui contient les pages, une image par page (JPEG, PNG, WebP…).
      </p>
      <pre class="folder-example" aria-label="Exemple de rangement">
        {example}
      </pre>
      <CurrentFolder folder={folder} error={error} />
      <p>Range tes séries dans ce dossier, ou indique celui où elles sont déjà.</p>
      <FolderChooser onChanged={setFolder} />
      <NextStartNotice />
      <p>Une fois les séries en place, actualise la bibliothèque :</p>
      <RescanButton onDone={onRescanned} />
      <p class="muted small">Pour lire sur ton téléphone, ouvre Réglages → Appareils et invite-le avec un code.</p>
    </>
  );
}

/** Inline guide, for the empty library. */
export function OnboardingGuide({ onRescanned }: { onRescanned?: (r: RescanResult) => void }) {
  return (
    <section class="panel onboarding" aria-labelledby="onboarding-title" data-testid="onboarding-guide">
      <h2 id="onboarding-title">Bienvenue dans Korvel</h2>
      <GuideBody onRescanned={onRescanned} />
    </section>
  );
}

/** The same guide in a dialog, offered once when the server says so. */
export function OnboardingDialog({ onClose }: { onClose: () => void }) {
  return (
    <Dialog title="Bienvenue dans Korvel" onClose={onClose}>
      <div class="onboarding-dialog" data-testid="onboarding-guide">
        <GuideBody />
      </div>
      <div class="dialog-actions">
        <button type="button" class="btn btn-primary" onClick={onClose}>
          Compris
        </button>
      </div>
    </Dialog>
  );
}
