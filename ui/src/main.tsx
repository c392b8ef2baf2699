import { render } from 'preact';
import { App } from './App';
import { applyDocumentSettings, loadSettings } from './settings';
import { adoptLaunchToken, safeLocalStorage } from './token';
import './styles.css';
import './first-run.css';

// The launch address's token, before any API call and out of the address bar.
adoptLaunchToken(window.location, safeLocalStorage(), window.history);
// Theme and direction before the first paint, so there is no flash.
applyDocumentSettings(loadSettings(undefined, false));
// The native window binds its methods on the page; mark the document so the
// layout can leave room for the window's caption buttons.
const markShell = () => window.tarvik && document.documentElement.classList.add('has-shell');
markShell();
setTimeout(markShell, 500);
render(<App />, document.getElementById('app')!);
