// Scripts the window shell puts into the page. Kept apart from the GTK code
// so they read as the JavaScript they are.
#pragma once

namespace tarvik {

// Injected at document start in the top frame: the window methods as
// `window.tarvik.<Method>(...)`, each returning a promise of the shell's
// answer. The shell registers one message handler with replies per method.
inline constexpr const char* kWindowMethodsScript = R"JS((() => {
  if (window.tarvik) return;
  const send = (name, arg) => {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const h = handlers && handlers[name];
    if (!h) return Promise.reject(new Error('window method unavailable: ' + name));
    try {
      return Promise.resolve(h.postMessage(arg === undefined ? null : arg));
    } catch (err) {
      return Promise.reject(err);
    }
  };
  const nothing = () => undefined;
  const methods = Object.freeze({
    TznQuit: () => send('TznQuit').then(nothing),
    TznWindowMinimise: () => send('TznWindowMinimise').then(nothing),
    TznWindowToggleMaximise: () => send('TznWindowToggleMaximise').then(nothing),
    TznOpenURL: (url) => send('TznOpenURL', url == null ? '' : String(url)),
    TznSelectFolder: () => send('TznSelectFolder').then((p) => (typeof p === 'string' ? p : '')),
  });
  Object.defineProperty(window, 'tarvik', { value: methods, enumerable: false, configurable: false, writable: false });
})();)JS";

// Run by the page-ready hook (and again on every reload): the caption
// buttons, the drag regions of the frameless window and the chrome styles.
// GTK has no drag-region property, so regions carry the inherited custom
// property --tarvik-drag (drag / no-drag) and a press on a drag region is
// reported to the shell, which moves the window once the pointer moves.
inline constexpr const char* kWindowControlsScript = R"JS((() => {
  if (document.getElementById('win-controls')) return;

  const call = (name) => {
    try {
      const t = window.tarvik;
      const p = t && typeof t[name] === 'function' ? t[name]() : null;
      if (p && typeof p.catch === 'function') p.catch(() => {});
    } catch (_) {
      // The page stays usable when a window method is unavailable.
    }
  };

  const icon = (shape) =>
    '<svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true" focusable="false" ' +
    'fill="none" stroke="currentColor" stroke-width="1">' + shape + '</svg>';
  const buttons = [
    ['tb-min', 'Minimize', icon('<path d="M0 5.5h10"/>'), 'TznWindowMinimise'],
    ['tb-max', 'Maximize', icon('<rect x="0.5" y="0.5" width="9" height="9"/>'), 'TznWindowToggleMaximise'],
    ['tb-close', 'Close', icon('<path d="M0.5 0.5l9 9M9.5 0.5l-9 9"/>'), 'TznQuit'],
  ];

  const bar = document.createElement('div');
  bar.id = 'win-controls';
  bar.setAttribute('role', 'group');
  bar.setAttribute('aria-label', 'Window');
  for (const [id, title, svg, method] of buttons) {
    const b = document.createElement('button');
    b.type = 'button';
    b.id = id;
    b.className = 'titlebar-btn';
    b.title = title;
    b.setAttribute('aria-label', title);
    b.innerHTML = svg;
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      call(method);
    });
    bar.appendChild(b);
  }

  const style = document.createElement('style');
  style.id = 'win-controls-style';
  style.textContent = `
#win-controls { position: fixed; top: 0; right: 0; height: 48px; display: flex;
  z-index: 2147483647; --tarvik-drag: no-drag; }
#win-controls .titlebar-btn { width: 46px; height: 48px; margin: 0; padding: 0; border: 0;
  border-radius: 0; display: flex; align-items: center; justify-content: center;
  background: transparent; color: var(--fg, #ffe9ea); cursor: default;
  font: 10px "Segoe Fluent Icons", "Segoe MDL2 Assets", sans-serif;
  transition: background-color 0.1s; outline-offset: -2px; }
#win-controls .titlebar-btn:hover { background: rgba(255, 255, 255, 0.09); }
#win-controls #tb-close:hover { background: #e81123; color: #fff; }
html, body { margin: 0; padding: 0; height: 100vh; overflow: hidden; }
header { --tarvik-drag: drag; padding-right: 138px; box-sizing: border-box;
  position: relative; z-index: 50; }
.sidebar > :first-child, aside > :first-child { --tarvik-drag: drag; }
button, a, input, select, textarea, label, summary, [contenteditable]:not([contenteditable="false"]),
[role="button"], [role="combobox"], [role="tab"], [role="menuitem"], [role="option"],
[class*="btn"], [class*="Btn"] { --tarvik-drag: no-drag; }
body, header, nav, aside, .sidebar, button, .panel {
  -webkit-user-select: none; user-select: none; }
.md, .message, .msg, .content, .thinking, .thinking-body, pre, code {
  -webkit-user-select: text; user-select: text; }
.tarvik-scroll::-webkit-scrollbar { width: 6px; height: 6px; }
.tarvik-scroll::-webkit-scrollbar-track { background: transparent; }
.tarvik-scroll::-webkit-scrollbar-thumb { background: rgba(255, 255, 255, 0.1); border-radius: 3px; }
.tarvik-scroll::-webkit-scrollbar-thumb:hover { background: rgba(255, 255, 255, 0.2); }
`;
  (document.head || document.documentElement).appendChild(style);
  (document.body || document.documentElement).appendChild(bar);

  const elementOf = (node) => (node && node.nodeType === 1 ? node : node && node.parentElement);
  const dragMark = (el) => (el ? getComputedStyle(el).getPropertyValue('--tarvik-drag').trim() : '');

  // Only a plain primary press on a drag region can start a move; the shell
  // waits for the pointer to move, so a double click still reaches the page.
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.detail > 1) return;
    if (dragMark(elementOf(e.target)) !== 'drag') return;
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarvikDrag;
    if (h) {
      try {
        h.postMessage({ x: e.screenX, y: e.screenY });
      } catch (_) {}
    }
  }, true);

  document.addEventListener('dblclick', (e) => {
    const el = elementOf(e.target);
    if (!el || !el.closest('header')) return;
    if (el.closest('button, a, input, select, textarea, [role="button"]')) return;
    call('TznWindowToggleMaximise');
  });

  // Pages that render their header after this moment get it marked later.
  const markHeader = () => {
    const h = document.querySelector('header');
    if (!h) return;
    h.style.paddingRight = '138px';
    h.style.boxSizing = 'border-box';
    h.style.setProperty('--tarvik-drag', 'drag');
  };
  setTimeout(markHeader, 500);
  setTimeout(markHeader, 2000);
})();)JS";

}  // namespace tarvik
