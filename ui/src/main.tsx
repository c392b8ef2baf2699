import { render } from 'preact';
import { App } from './App';
import { applyDocumentSettings, loadSettings } from './settings';
import './styles.css';

// Theme and direction before the first paint, so there is no flash.
applyDocumentSettings(loadSettings());
// The native window binds its methods on the page; mark the document so the
// layout can leave room for the window's caption buttons.
const markShell = () => window.tarvik && document.documentElement.classList.add('has-shell');
markShell();
setTimeout(markShell, 500);
render(<App />, document.getElementById('app')!);
