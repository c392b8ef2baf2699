import { render } from 'preact';
import { App } from './App';
import { applyDocumentSettings, loadSettings } from './settings';
import './styles.css';

// Theme and direction before the first paint, so there is no flash.
applyDocumentSettings(loadSettings());
render(<App />, document.getElementById('app')!);
