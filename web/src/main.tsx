import { render } from 'preact';
import { requestEarly } from './api/client';
import { App } from './app';
import { matchRoute } from './routes';
import './styles/app.css';

// The session check, and the library list when the page opens on it, start
// now rather than after the first renders have asked for them one by one.
requestEarly('/api/v1/auth/state');
if (matchRoute(location.pathname).name === 'library') requestEarly('/api/v1/mangas');

render(<App />, document.getElementById('app')!);

// The installed app's shell; only where the browser allows service workers
// (a secure context: localhost or https), and not in the dev server.
if (import.meta.env.PROD && 'serviceWorker' in navigator && window.isSecureContext) {
  navigator.serviceWorker.register('/sw.js').catch(() => {});
}
