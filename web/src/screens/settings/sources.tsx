// The "Sources" section of the settings: the source engine's status, adult
// content and languages, extensions, the order and hiding of sources, and
// why each source is or is not asked.
import { useCallback, useEffect, useState } from 'preact/hooks';
import {
  api,
  messageOf,
  type Extension,
  type ExtensionList,
  type Provider,
  type SourceState,
  type SuwayomiSettings,
  type SuwayomiStatus,
} from '../../api';
import { useOnVisible } from '../../hooks/use-visible';
import {
  filterExtensions,
  languageLabel,
  languageOptions,
  localProviderId,
  moveItem,
  orderProviders,
  retryText,
  sourceStateLabel,
  suwayomiStatusText,
  toggleItem,
} from '../../lib/sources';
import { toast } from '../../lib/toast-store';
import '../../styles/catalogue.css';

interface SourceLists {
  providers: Provider[];
  order: string[];
  hidden: string[];
  states: SourceState[] | null;
}

export function SourcesSettings() {
  const [status, setStatus] = useState<SuwayomiStatus | null>(null);
  const [settings, setSettings] = useState<SuwayomiSettings | null>(null);
  const [settingsError, setSettingsError] = useState('');
  const [extensions, setExtensions] = useState<ExtensionList | null>(null);
  const [extError, setExtError] = useState('');
  const [lists, setLists] = useState<SourceLists | null>(null);
  const [listsError, setListsError] = useState('');

  const loadStatus = useCallback(async () => {
    try {
      setStatus(await api.suwayomiStatus());
    } catch {
      setStatus(null);
    }
  }, []);

  const loadSettings = useCallback(async () => {
    try {
      setSettings(await api.suwayomiSettings());
      setSettingsError('');
    } catch (err) {
      setSettingsError(messageOf(err, 'Impossible de lire les réglages'));
    }
  }, []);

  const loadExtensions = useCallback(async () => {
    try {
      setExtensions(await api.extensions());
      setExtError('');
    } catch (err) {
      setExtError(messageOf(err, 'Impossible de lister les extensions'));
    }
  }, []);

  const loadLists = useCallback(async () => {
    try {
      const [sources, order, hidden, states] = await Promise.all([
        api.sources(),
        api.sourceOrder(),
        api.hiddenSources(),
        api.sourceStates().then(
          (r) => r.sources,
          () => null,
        ),
      ]);
      setLists({ providers: sources.providers, order: order.order, hidden: hidden.hidden, states });
      setListsError('');
    } catch (err) {
      setListsError(messageOf(err, 'Impossible de lister les sources'));
    }
  }, []);

  const loadAll = useCallback(() => {
    void loadStatus();
    void loadSettings();
    void loadLists();
    void loadExtensions();
  }, [loadStatus, loadSettings, loadLists, loadExtensions]);

  useEffect(loadAll, [loadAll]);
  useOnVisible(loadAll);

  // Arriving from a link to this section (/settings#sources-adult, …).
  const ready = settings !== null;
  useEffect(() => {
    if (!ready || !location.hash.startsWith('#sources')) return;
    document.getElementById(location.hash.slice(1))?.scrollIntoView({ block: 'start' });
  }, [ready]);

  /** After a change that moves sources around: every list again. */
  const sourcesChanged = () => {
    void loadLists();
    void loadExtensions();
  };

  return (
    <section class="panel sources-settings" id="sources" aria-labelledby="sources-title">
      <h2 id="sources-title">Sources</h2>
      <EngineStatus status={status} />
      {settingsError && (
        <p class="form-error" role="alert">
          {settingsError}
        </p>
      )}
      {settings && (
        <ContentSettings
          settings={settings}
          available={extensions?.available_languages ?? []}
          onSaved={(s) => {
            setSettings(s);
            sourcesChanged();
          }}
        />
      )}
      <Extensions list={extensions} error={extError} onChanged={sourcesChanged} />
      {listsError && (
        <p class="form-error" role="alert">
          {listsError}
        </p>
      )}
      {lists && <SourceOrder lists={lists} setLists={setLists} reload={loadLists} />}
      {lists && <SourceStates lists={lists} setLists={setLists} reload={loadLists} />}
    </section>
  );
}

function EngineStatus({ status }: { status: SuwayomiStatus | null }) {
  if (!status) return <p class="muted small">Lecture de l’état du moteur de sources…</p>;
  const { tone, text } = suwayomiStatusText(status);
  return (
    <p class={`notice small tone-${tone}`} data-testid="suwayomi-status" data-reachable={status.reachable}>
      {text}
    </p>
  );
}

function ContentSettings({
  settings,
  available,
  onSaved,
}: {
  settings: SuwayomiSettings;
  available: string[];
  onSaved: (s: SuwayomiSettings) => void;
}) {
  // The change shows at once and is undone if the server refuses it.
  const [pending, setPending] = useState<Partial<SuwayomiSettings> | null>(null);
  const busy = pending !== null;
  const save = async (patch: Partial<SuwayomiSettings>, done: string) => {
    setPending(patch);
    try {
      onSaved(await api.setSuwayomiSettings(patch));
      toast.success(done);
    } catch (err) {
      toast.error(messageOf(err, 'Impossible de mettre à jour les réglages'));
    } finally {
      setPending(null);
    }
  };
  const shown = { ...settings, ...pending };
  const enabled = shown.enabled_languages;
  const options = languageOptions(available, enabled);

  return (
    <>
      <fieldset id="sources-adult" disabled={busy}>
        <legend>Contenu adulte</legend>
        <label class="check">
          <input
            type="checkbox"
            checked={shown.show_adult_content}
            onChange={(e) => {
              const on = e.currentTarget.checked;
              void save(
                { show_adult_content: on },
                on ? 'Contenu adulte affiché.' : 'Filtre +18 activé : le contenu adulte est masqué.',
              );
            }}
          />
          <span>Afficher le contenu adulte (+18)</span>
        </label>
        <p class="muted small">
          Coupé, Korvel n’interroge pas les sources réservées aux adultes et retire les titres pour adultes des titres
          du moment.
        </p>
      </fieldset>

      <fieldset id="sources-languages" disabled={busy}>
        <legend>Langues des sources</legend>
        <div class="languages">
          {options.map((code) => (
            <label key={code} class="check">
              <input
                type="checkbox"
                value={code}
                checked={enabled.includes(code)}
                onChange={(e) => {
                  const next = toggleItem(enabled, code, e.currentTarget.checked);
                  void save({ enabled_languages: next }, 'Langues enregistrées.');
                }}
              />
              <span>{languageLabel(code)}</span>
            </label>
          ))}
        </div>
        <p class="muted small">
          {options.includes('all') &&
            '« Multilingue » désigne les sources qui publient dans plusieurs langues à la fois. '}
          {enabled.length === 0
            ? 'Aucune langue cochée : les sources de toutes les langues sont acceptées.'
            : 'Seules les sources des langues cochées sont interrogées.'}
        </p>
      </fieldset>
    </>
  );
}

const extensionPage = 30;

function Extensions({ list, error, onChanged }: { list: ExtensionList | null; error: string; onChanged: () => void }) {
  const [filter, setFilter] = useState('');
  const [shown, setShown] = useState(extensionPage);
  const [busy, setBusy] = useState<Record<string, 'install' | 'uninstall'>>({});

  const run = async (e: Extension, op: 'install' | 'uninstall') => {
    setBusy((b) => ({ ...b, [e.pkg_name]: op }));
    try {
      if (op === 'install') {
        await api.installExtension(e.pkg_name);
        toast.success(`« ${e.name} » ajoutée : ses sources arrivent dans la recherche.`);
      } else {
        await api.uninstallExtension(e.pkg_name);
        toast.success(`« ${e.name} » retirée.`);
      }
      onChanged();
    } catch (err) {
      toast.error(messageOf(err, op === 'install' ? 'L’ajout a échoué.' : 'Le retrait a échoué.'));
    } finally {
      setBusy((b) => {
        const next = { ...b };
        delete next[e.pkg_name];
        return next;
      });
    }
  };

  const groups = list ? filterExtensions(list.extensions, filter) : null;
  const row = (e: Extension) => {
    const op = busy[e.pkg_name];
    return (
      <li key={e.pkg_name} class="ext-row" data-pkg={e.pkg_name}>
        <div class="row-text">
          <span class="row-name">
            {e.name}
            <span class="tag">{languageLabel(e.lang)}</span>
            {e.is_nsfw && <span class="tag">+18</span>}
            {e.has_update && <span class="tag">Mise à jour disponible</span>}
            {e.is_obsolete && <span class="tag">Obsolète</span>}
          </span>
          <span class="muted small">Version {e.version_name}</span>
        </div>
        <div class="row-actions">
          {e.is_installed ? (
            <button type="button" class="btn btn-small" disabled={!!op} onClick={() => void run(e, 'uninstall')}>
              {op === 'uninstall' ? 'Retrait…' : 'Retirer'}
              <span class="visually-hidden"> {e.name}</span>
            </button>
          ) : (
            <button
              type="button"
              class="btn btn-small btn-primary"
              disabled={!!op}
              onClick={() => void run(e, 'install')}
            >
              {op === 'install' ? 'Installation…' : 'Installer'}
              <span class="visually-hidden"> {e.name}</span>
            </button>
          )}
        </div>
      </li>
    );
  };

  return (
    <section class="extensions" aria-labelledby="extensions-title">
      <h3 id="extensions-title">Extensions</h3>
      <p class="muted small">Chaque extension ajoute une ou plusieurs sources en ligne.</p>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {!list && !error && <p class="muted small">Chargement des extensions…</p>}
      {list && groups && (
        <>
          <label class="field ext-filter">
            <span>Filtrer les extensions</span>
            <input
              type="search"
              value={filter}
              placeholder="Nom ou langue"
              onInput={(ev) => {
                setFilter(ev.currentTarget.value);
                setShown(extensionPage);
              }}
            />
          </label>
          {list.extensions.length === 0 && <p class="empty">Aucune extension proposée pour tes langues.</p>}
          {list.extensions.length > 0 && groups.installed.length + groups.available.length === 0 && (
            <p class="empty">Aucun résultat</p>
          )}
          {groups.installed.length > 0 && (
            <>
              <h4 class="muted small">Installées</h4>
              <ul class="ext-list" aria-label="Extensions installées">
                {groups.installed.map(row)}
              </ul>
            </>
          )}
          {groups.available.length > 0 && (
            <>
              <h4 class="muted small">Disponibles</h4>
              <ul class="ext-list" aria-label="Extensions disponibles">
                {groups.available.slice(0, shown).map(row)}
              </ul>
              {groups.available.length > shown && (
                <button type="button" class="btn btn-small" onClick={() => setShown(shown + extensionPage)}>
                  Afficher plus ({groups.available.length - shown} autres)
                </button>
              )}
            </>
          )}
        </>
      )}
    </section>
  );
}

interface ListProps {
  lists: SourceLists;
  setLists: (l: SourceLists) => void;
  reload: () => Promise<void>;
}

async function saveHidden({ lists, setLists, reload }: ListProps, id: string, name: string, hide: boolean) {
  const hidden = toggleItem(lists.hidden, id, hide);
  try {
    await api.setHiddenSources(hidden);
    setLists({ ...lists, hidden });
    toast.success(
      hide ? `« ${name} » est masquée : elle n’est plus interrogée.` : `« ${name} » est de nouveau interrogée.`,
    );
  } catch (err) {
    toast.error(messageOf(err, 'Impossible d’enregistrer'));
  }
  await reload();
}

function SourceOrder(props: ListProps) {
  const { lists, setLists } = props;
  const [saving, setSaving] = useState(false);
  const remote = orderProviders(
    lists.providers.filter((p) => p.id !== localProviderId),
    lists.order,
  );
  const local = lists.providers.find((p) => p.id === localProviderId);

  const move = async (index: number, delta: -1 | 1) => {
    const order = moveItem(
      remote.map((p) => p.id),
      index,
      delta,
    );
    const before = lists;
    setLists({ ...lists, order });
    setSaving(true);
    try {
      await api.setSourceOrder(order);
    } catch (err) {
      setLists(before);
      toast.error(messageOf(err, 'Impossible d’enregistrer l’ordre'));
    } finally {
      setSaving(false);
    }
  };

  return (
    <section class="source-order" aria-labelledby="source-order-title">
      <h3 id="source-order-title">Tes sources</h3>
      <p class="muted small">
        Les résultats s’affichent dans cet ordre, ta bibliothèque en premier. Une source masquée n’est plus interrogée.
      </p>
      {remote.length === 0 ? (
        <p class="empty">Aucune source en ligne pour l’instant : installe une extension ci-dessus.</p>
      ) : (
        <ol class="source-list">
          {local && (
            <li class="source-row" data-provider-id={local.id}>
              <div class="row-text">
                <span class="row-name">{local.name}</span>
                <span class="muted small">Toujours en premier</span>
              </div>
            </li>
          )}
          {remote.map((p, i) => {
            const hidden = lists.hidden.includes(p.id);
            return (
              <li key={p.id} class={hidden ? 'source-row is-hidden' : 'source-row'} data-provider-id={p.id}>
                <div class="row-text">
                  <span class="row-name">
                    {p.name}
                    {p.language && <span class="tag">{languageLabel(p.language)}</span>}
                    {hidden && <span class="tag">Masquée</span>}
                  </span>
                </div>
                <div class="row-actions">
                  <button
                    type="button"
                    class="icon-btn"
                    aria-label={`Monter « ${p.name} »`}
                    title="Monter"
                    disabled={saving || i === 0}
                    onClick={() => void move(i, -1)}
                  >
                    ↑
                  </button>
                  <button
                    type="button"
                    class="icon-btn"
                    aria-label={`Descendre « ${p.name} »`}
                    title="Descendre"
                    disabled={saving || i === remote.length - 1}
                    onClick={() => void move(i, 1)}
                  >
                    ↓
                  </button>
                  <button
                    type="button"
                    class="btn btn-small"
                    aria-pressed={hidden}
                    onClick={() => void saveHidden(props, p.id, p.name, !hidden)}
                  >
                    {hidden ? 'Réafficher' : 'Masquer'}
                    <span class="visually-hidden"> {p.name}</span>
                  </button>
                </div>
              </li>
            );
          })}
        </ol>
      )}
    </section>
  );
}

function SourceStates(props: ListProps) {
  const { lists, reload } = props;
  const [waking, setWaking] = useState('');

  const wake = async (s: SourceState) => {
    setWaking(s.provider_id);
    try {
      await api.wakeSource(s.provider_id);
      toast.success(`« ${s.name} » sera interrogée à la prochaine recherche.`);
    } catch (err) {
      toast.error(messageOf(err, `Impossible de réveiller « ${s.name} »`));
    } finally {
      setWaking('');
    }
    await reload();
  };

  const action = (s: SourceState) => {
    const label = s.action || 'Réessayer';
    switch (s.state) {
      case 'hidden':
        return (
          <button
            type="button"
            class="btn btn-small"
            onClick={() => void saveHidden(props, s.provider_id, s.name, false)}
          >
            {s.action || 'Réafficher'}
            <span class="visually-hidden"> {s.name}</span>
          </button>
        );
      case 'language_filtered':
        return (
          <a href="#sources-languages" class="btn btn-small">
            {s.action || 'Modifier les langues'}
          </a>
        );
      case 'adult_filtered':
        return (
          <a href="#sources-adult" class="btn btn-small">
            {s.action || 'Réglages → +18'}
          </a>
        );
      case 'asleep':
        return (
          <button type="button" class="btn btn-small" disabled={waking === s.provider_id} onClick={() => void wake(s)}>
            {waking === s.provider_id ? 'Un instant…' : label}
            <span class="visually-hidden"> {s.name}</span>
          </button>
        );
      default:
        return null;
    }
  };

  return (
    <section class="source-states" aria-labelledby="source-states-title">
      <h3 id="source-states-title">État des sources</h3>
      {lists.states === null && <p class="form-error">Impossible de lire l’état des sources.</p>}
      {lists.states?.length === 0 && <p class="empty">Aucune source en ligne pour l’instant.</p>}
      {lists.states && lists.states.length > 0 && (
        <ul class="state-list">
          {lists.states.map((s) => {
            const when = s.state === 'asleep' ? retryText(s.retry_at) : '';
            const tone = s.state === 'active' ? 'ok' : s.state === 'asleep' ? 'error' : 'warn';
            return (
              <li key={s.provider_id} class="state-row" data-provider-id={s.provider_id} data-state={s.state}>
                <div class="row-text">
                  <span class="row-name">
                    {s.name}
                    {s.language && <span class="tag">{languageLabel(s.language)}</span>}{' '}
                    <span class={`state-pill tone-${tone}`}>{sourceStateLabel(s.state)}</span>
                  </span>
                  <span class="muted small">
                    {s.explanation}
                    {when && ` Nouvel essai automatique ${when}.`}
                  </span>
                </div>
                <div class="row-actions">{action(s)}</div>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
