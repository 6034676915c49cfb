// The window's zoom: the stored factor, the zoom keys, the tray's zoom
// event and zoom requests posted by the page's own frames.
import { ZOOM_KEY, clampZoom, parseStoredZoom, stepZoom, zoomKeyDirection } from './zoom.js';
import { invoke, listen, storageGet, storageSet } from './page-api.js';

let currentZoom = 1;

export function applyWindowZoom(factor) {
  currentZoom = clampZoom(Number(factor));
  storageSet(ZOOM_KEY, String(currentZoom));
  invoke('set_webview_zoom', { factor: currentZoom }).catch((err) => console.error('[zoom] set_webview_zoom failed:', err));
  return currentZoom;
}

function stepWindowZoom(direction) {
  const next = stepZoom(currentZoom, direction);
  if (next !== null) applyWindowZoom(next);
}

export function currentWindowZoom() {
  return currentZoom;
}

function fromOwnOrigin(e) {
  const own = window.location.origin;
  return Boolean(own) && own !== 'null' && e.origin === own;
}

export function startWindowZoom() {
  currentZoom = parseStoredZoom(storageGet(ZOOM_KEY));
  applyWindowZoom(currentZoom);
  window.addEventListener('keydown', (e) => {
    const direction = zoomKeyDirection(e);
    if (!direction) return;
    e.preventDefault();
    stepWindowZoom(direction);
  }, true);
  listen('window-zoom', (e) => stepWindowZoom(e.payload));

  window.addEventListener('message', (e) => {
    const data = e.data;
    if (!data || typeof data.__zoom !== 'string' || !fromOwnOrigin(e)) return;
    stepWindowZoom(data.__zoom);
  });
}
