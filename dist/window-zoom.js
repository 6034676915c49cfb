// The window's zoom: the stored factor, the zoom keys and the tray's zoom
// event. The chat panel passes on the chat frame's zoom requests
// (stepWindowZoom); no other window message changes the zoom.
import { ZOOM_KEY, clampZoom, parseStoredZoom, stepZoom, zoomKeyDirection } from './zoom.js';
import { invoke, listen, storageGet, storageSet } from './page-api.js';

let currentZoom = 1;

export function applyWindowZoom(factor) {
  currentZoom = clampZoom(Number(factor));
  storageSet(ZOOM_KEY, String(currentZoom));
  invoke('set_webview_zoom', { factor: currentZoom }).catch((err) => console.error('[zoom] set_webview_zoom failed:', err));
  return currentZoom;
}

// One step "in", "out" or "reset" from the current factor; any other
// direction changes nothing.
export function stepWindowZoom(direction) {
  const next = stepZoom(currentZoom, direction);
  if (next !== null) applyWindowZoom(next);
}

export function currentWindowZoom() {
  return currentZoom;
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
}
