import { render } from 'preact';
import { startFirstReads } from './api';
import { App } from './app';
import { matchRoute } from './routes';
import './styles/app.css';

startFirstReads(matchRoute(location.pathname).name === 'library');

render(<App />, document.getElementById('app')!);

// The installed app's shell; only where the browser allows service workers
// (a secure context: localhost or https), and not in the dev server.
if (import.meta.env.PROD && 'serviceWorker' in navigator && window.isSecureContext) {
  navigator.serviceWorker.register('/sw.js').catch(() => {});
}
