// The message bridge between the main page's editor column and the editor
// frame (monaco.html). The frame runs on an origin of its own, the page's
// host with an "editor." label in front (vorel://localhost ->
// vorel://editor.localhost), which serves the same files: from there the
// editor cannot reach the page's interface or its command channel. Each side
// posts to the other's exact origin and hears only the other's window on
// that origin. No DOM here beyond the windows and events handed in.
import { ZOOM_DIRECTIONS } from './zoom.js';

const FRAME_LABEL = 'editor.';

// The frame's origin for a page at `location`; null when the address has no
// host to put the label in front of.
export function editorFrameOrigin(location) {
  const protocol = location && typeof location.protocol === 'string' ? location.protocol : '';
  const host = location && typeof location.host === 'string' ? location.host : '';
  if (!protocol || !host) return null;
  return `${protocol}//${FRAME_LABEL}${host}`;
}

// The address the frame loads: `src`, a path of the page's files, on the
// frame's origin; null when there is none.
export function editorFrameUrl(src, location) {
  const origin = editorFrameOrigin(location);
  if (!origin) return null;
  return `${origin}/${String(src).replace(/^\/+/, '')}`;
}

// Seen from inside the frame: the origin of the page that frames it, or null
// when the frame is not on an editor origin (then it talks to nobody).
export function parentPageOrigin(location) {
  const protocol = location && typeof location.protocol === 'string' ? location.protocol : '';
  const host = location && typeof location.host === 'string' ? location.host : '';
  if (!protocol || !host.startsWith(FRAME_LABEL) || host.length === FRAME_LABEL.length) return null;
  return `${protocol}//${host.slice(FRAME_LABEL.length)}`;
}

// Whether a window message comes from `expectedWindow` on `expectedOrigin`.
export function isFrom(event, expectedWindow, expectedOrigin) {
  return Boolean(event && expectedWindow && event.source === expectedWindow && typeof expectedOrigin === 'string'
    && expectedOrigin !== '' && expectedOrigin !== 'null' && event.origin === expectedOrigin);
}

// A function that posts a message to the window `getTarget()` gives, on
// `origin` only; it does nothing without a window or an origin and swallows
// the errors of a window that has gone.
export function makePoster(getTarget, origin) {
  return (message) => {
    if (typeof origin !== 'string' || origin === '' || origin === 'null') return false;
    let target = null;
    try { target = getTarget(); } catch { target = null; }
    if (!target || typeof target.postMessage !== 'function') return false;
    try {
      target.postMessage(message, origin);
      return true;
    } catch {
      return false;
    }
  };
}

// ---- the main page's side --------------------------------------------------

export const FRAME_TO_PAGE = Object.freeze(['ready', 'contentChanged', 'save', 'cursorExtension', 'contentSnapshot',
  'loadError']);
const CONSOLE_LEVELS = Object.freeze(['log', 'info', 'warn', 'error', 'debug']);
// A console line from the frame is cut to this many characters.
export const CONSOLE_LINE_MAX = 16384;

function asText(value) {
  return typeof value === 'string' ? value : '';
}

// What a window message means to the main page, or null when it is not the
// editor frame's (wrong window or origin) or not understood:
//   { kind: 'message', type, content?, name? }   the editor protocol
//   { kind: 'zoom', direction }                   a zoom shortcut in the frame
//   { kind: 'console', level, message }           a console line of the frame
export function readFrameMessage(event, frameWindow, frameOrigin) {
  if (!isFrom(event, frameWindow, frameOrigin)) return null;
  const data = event.data;
  if (!data || typeof data !== 'object') return null;
  if (Object.hasOwn(data, '__zoom')) {
    return ZOOM_DIRECTIONS.includes(data.__zoom) ? { kind: 'zoom', direction: data.__zoom } : null;
  }
  if (Object.hasOwn(data, '__devConsole')) {
    const line = data.__devConsole;
    if (!line || typeof line !== 'object' || typeof line.message !== 'string') return null;
    const level = CONSOLE_LEVELS.includes(line.level) ? line.level : 'log';
    return { kind: 'console', level, message: line.message.slice(0, CONSOLE_LINE_MAX) };
  }
  if (!FRAME_TO_PAGE.includes(data.type)) return null;
  switch (data.type) {
    case 'contentChanged':
    case 'save':
    case 'contentSnapshot':
      return { kind: 'message', type: data.type, content: asText(data.content) };
    case 'cursorExtension':
      return { kind: 'message', type: data.type, name: typeof data.name === 'string' ? data.name : null };
    case 'loadError':
      return { kind: 'message', type: data.type, message: asText(data.message).slice(0, CONSOLE_LINE_MAX) };
    default:
      return { kind: 'message', type: data.type };
  }
}

// ---- the frame's side ------------------------------------------------------

export const PAGE_TO_FRAME = Object.freeze(['loadFile', 'updateContent', 'highlightLines', 'setReadOnly', 'applyEdits',
  'requestContent']);

// The protocol message a window message carries to the frame, or null when
// it is not from the framing page (wrong window or origin) or of another type.
export function readPageMessage(event, parentWindow, parentOrigin) {
  if (!isFrom(event, parentWindow, parentOrigin)) return null;
  const data = event.data;
  if (!data || typeof data !== 'object' || !PAGE_TO_FRAME.includes(data.type)) return null;
  return data;
}

// One console call's text: the arguments joined by blanks, texts as they
// are, anything else as its JSON text or, failing that, its plain text.
export function consoleLineText(args) {
  return Array.prototype.map.call(args, (part) => {
    if (typeof part === 'string') return part;
    try {
      const json = JSON.stringify(part);
      if (json !== undefined) return json;
    } catch { /* not JSON */ }
    try { return String(part); } catch { return '[unprintable]'; }
  }).join(' ');
}

// The line of an uncaught error: "{message} @ {file or ?}:{line or 0}".
export function uncaughtErrorText(message, filename, lineno) {
  return `${message} @ ${filename || '?'}:${lineno || 0}`;
}
