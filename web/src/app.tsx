import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { LocationProvider, useLocation } from 'preact-iso';
import { api, ApiError, sessionLostEvent, unreachableMessage } from './api';
import { Dialog } from './components/dialog';
import { Toasts } from './components/toasts';
import { allowPinchZoom } from './lib/viewport';
import { Link, useNavigate } from './navigation';
import { activeNavRoute, availableRoutes, matchRoute, navEntries, routeTitles, type Route } from './routes';
import { DiscoverScreen } from './screens/discover';
import { DownloadsScreen } from './screens/downloads';
import { HistoryScreen } from './screens/history';
import { HomeScreen } from './screens/home';
import { LibraryScreen } from './screens/library';
import { NotFoundScreen } from './screens/not-found';
import { OnboardingDialog } from './screens/onboarding';
import { showRestoreReport } from './screens/settings/restore-flow';
import { PairScreen } from './screens/pair';
import { ReaderScreen } from './screens/reader';
import { RemoteScreen } from './screens/remote';
import { SearchScreen } from './screens/search';
import { SeriesScreen } from './screens/series';
import { SettingsScreen } from './screens/settings';
import { SourceScreen } from './screens/source';
import { UnpairedScreen } from './screens/unpaired';
import { desktop } from './lib/desktop';
import { onDevChannel, versionWatch } from './lib/version-watch';

// 'offline': the server did not answer at start (the installed app opened
// from its cached shell while Korvel is stopped).
type AuthState = 'loading' | 'unpaired' | 'authenticated' | 'offline';

export function App() {
  return (
    <LocationProvider>
      <Shell />
    </LocationProvider>
  );
}

function Shell() {
  const loc = useLocation();
  const navigate = useNavigate();
  const route = matchRoute(loc.path);
  const [auth, setAuth] = useState<AuthState>('loading');
  const [guide, setGuide] = useState(false);
  const checking = useRef(false);

  const startAuthenticated = useCallback(() => {
    setAuth('authenticated');
    void versionWatch.check();
    api.onboarding().then(
      (o) => o.show_guide && setGuide(true),
      () => {},
    );
    // The report of a restore done while this page was away, given once.
    api.restoreStatus().then(showRestoreReport, () => {});
  }, []);

  // Start-up: a pairing path needs no session; anything else asks first.
  useEffect(() => {
    if (route.name === 'pair' || auth !== 'loading' || checking.current) return;
    checking.current = true;
    api.authState().then(
      (s) => {
        if (!s.authenticated) {
          setAuth('unpaired');
          return;
        }
        startAuthenticated();
      },
      (err) => {
        checking.current = false;
        setAuth(err instanceof ApiError && err.status === 0 ? 'offline' : 'unpaired');
      },
    );
  }, [route.name, auth]);

  // The version watch: again whenever the page comes back to the front.
  useEffect(() => {
    if (auth !== 'authenticated') return;
    const again = () => {
      if (document.visibilityState === 'visible') void versionWatch.check();
    };
    document.addEventListener('visibilitychange', again);
    window.addEventListener('focus', again);
    window.addEventListener('pageshow', again);
    return () => {
      document.removeEventListener('visibilitychange', again);
      window.removeEventListener('focus', again);
      window.removeEventListener('pageshow', again);
    };
  }, [auth]);

  useEffect(() => {
    const lost = () => setAuth('unpaired');
    window.addEventListener(sessionLostEvent, lost);
    return () => window.removeEventListener(sessionLostEvent, lost);
  }, []);

  // Pinch zoom is the reader's alone.
  useEffect(() => {
    if (route.name !== 'reader') allowPinchZoom(false);
  }, [route.name]);

  useEffect(() => {
    const title = routeTitles[route.name];
    if (route.name !== 'manga') document.title = title ? `${title} · Korvel` : 'Korvel';
  }, [route.name]);

  const onPaired = () => {
    startAuthenticated();
    navigate('/');
  };

  if (route.name === 'pair') {
    return (
      <>
        <PairScreen code={route.code} onPaired={onPaired} />
        <Toasts />
      </>
    );
  }
  if (auth === 'loading') {
    return (
      <main class="gate">
        <p class="muted">Chargement…</p>
      </main>
    );
  }
  if (auth === 'offline') {
    return (
      <main class="gate">
        <div class="gate-card" role="alert">
          <h1 class="gate-brand">Korvel</h1>
          <p>{unreachableMessage}</p>
          <button type="button" class="btn btn-primary" onClick={() => setAuth('loading')}>
            Réessayer
          </button>
        </div>
      </main>
    );
  }
  if (auth === 'unpaired') {
    return (
      <>
        <UnpairedScreen />
        <Toasts />
      </>
    );
  }
  if (route.name === 'reader') {
    return (
      <>
        <ReaderScreen mangaId={route.mangaId} chapterId={route.chapterId} />
        <Toasts />
        <CloseDialog />
      </>
    );
  }

  return (
    <div class="app">
      <Header route={route} />
      <main class="content" id="content">
        <Screen route={route} />
      </main>
      <BottomNav route={route} />
      <ScrollTop />
      <Toasts />
      <CloseDialog />
      {guide && <OnboardingDialog onClose={() => setGuide(false)} />}
    </div>
  );
}

function Screen({ route }: { route: Route }) {
  if (!availableRoutes.has(route.name)) return <NotFoundScreen path={location.pathname} />;
  switch (route.name) {
    case 'home':
      return <HomeScreen />;
    case 'library':
      return <LibraryScreen />;
    case 'manga':
      return <SeriesScreen key={route.id} id={route.id} />;
    case 'history':
      return <HistoryScreen />;
    case 'search':
      return <SearchScreen />;
    case 'discover':
      return <DiscoverScreen />;
    case 'source':
      return <SourceScreen key={route.providerId} providerId={route.providerId} />;
    case 'remote':
      return (
        <RemoteScreen
          key={`${route.providerId}/${route.remoteMangaId}`}
          providerId={route.providerId}
          remoteMangaId={route.remoteMangaId}
        />
      );
    case 'downloads':
      return <DownloadsScreen />;
    case 'settings':
      return <SettingsScreen />;
    case 'notfound':
      return <NotFoundScreen path={route.path} />;
    default:
      return <NotFoundScreen path={location.pathname} />;
  }
}

function NavLinks({ route, short }: { route: Route; short: boolean }) {
  const active = activeNavRoute(route);
  return (
    <>
      {navEntries.map((e) => {
        const isActive = e.route === active;
        return (
          <Link
            key={e.path}
            href={e.path}
            class={isActive ? 'nav-link active' : 'nav-link'}
            aria-current={isActive ? 'page' : undefined}
            onClick={(ev) => {
              if (isActive && location.pathname === e.path) {
                ev.preventDefault();
                window.scrollTo({ top: 0, behavior: 'smooth' });
              }
            }}
          >
            <Icon name={e.route} />
            <span class="nav-label">{short ? e.short : e.label}</span>
          </Link>
        );
      })}
    </>
  );
}

const navIcons: Partial<Record<Route['name'], string>> = {
  home: 'home',
  library: 'library',
  search: 'search',
  discover: 'discover',
  downloads: 'downloads',
  settings: 'settings',
};

function Icon({ name }: { name: Route['name'] }) {
  return (
    <svg class="nav-icon" aria-hidden="true" width="22" height="22">
      <use href={`/icons.svg#${navIcons[name] ?? 'home'}`} />
    </svg>
  );
}

function Header({ route }: { route: Route }) {
  const [dev, setDev] = useState(false);
  useEffect(() => onDevChannel(setDev), []);
  return (
    <header class="topbar">
      <Link href="/" class="brand">
        Korvel
      </Link>
      {dev && <span class="dev-badge">DEV</span>}
      <nav class="topnav" aria-label="Navigation principale">
        <NavLinks route={route} short={false} />
      </nav>
    </header>
  );
}

function BottomNav({ route }: { route: Route }) {
  return (
    <nav class="bottomnav" aria-label="Navigation">
      <NavLinks route={route} short={true} />
    </nav>
  );
}

function ScrollTop() {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const onScroll = () => setShown(window.scrollY > 500);
    onScroll();
    window.addEventListener('scroll', onScroll, { passive: true });
    return () => window.removeEventListener('scroll', onScroll);
  }, []);
  if (!shown) return null;
  return (
    <button type="button" class="scroll-top" onClick={() => window.scrollTo({ top: 0, behavior: 'smooth' })}>
      Remonter en haut
    </button>
  );
}

/** The application window asks before closing: hide in the tray or quit. */
function CloseDialog() {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    const onRequest = () => {
      setOpen(true);
      desktop.closeDialogShown();
    };
    window.addEventListener('kr:close-requested', onRequest);
    return () => window.removeEventListener('kr:close-requested', onRequest);
  }, []);
  const close = useCallback(() => setOpen(false), []);
  if (!open) return null;
  return (
    <Dialog title={'Fermer Korvel\u00a0?'} onClose={close}>
      <p>Les téléchargements et l’accès depuis tes autres appareils ne fonctionnent que tant que Korvel est lancé.</p>
      <div class="dialog-actions">
        <button
          type="button"
          class="btn btn-primary"
          onClick={() => {
            close();
            desktop.hide();
          }}
        >
          Réduire dans la barre des tâches
        </button>
        <button
          type="button"
          class="btn btn-danger"
          onClick={() => {
            close();
            desktop.quit();
          }}
        >
          Quitter complètement
        </button>
        <button type="button" class="btn" onClick={close}>
          Annuler
        </button>
      </div>
    </Dialog>
  );
}
