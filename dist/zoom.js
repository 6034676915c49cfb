// Page zoom arithmetic: bounds, steps, the stored value and the keys.

export const ZOOM_MIN = 0.9;
export const ZOOM_MAX = 2.5;
export const ZOOM_STEP = 1.1;
export const ZOOM_RESET = 1;
export const ZOOM_KEY = 'lunaric.window.zoom';

export function clampZoom(factor) {
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, factor));
}

// The factor kept in storage; a missing key counts as "1", anything that is
// not a finite positive number gives 1.
export function parseStoredZoom(text) {
  const value = parseFloat(text == null ? '1' : String(text));
  return Number.isFinite(value) && value > 0 ? value : ZOOM_RESET;
}

// The directions a zoom request may name.
export const ZOOM_DIRECTIONS = Object.freeze(['in', 'out', 'reset']);

// The next factor for "in", "out" or "reset", unclamped and unrounded;
// null for any other direction.
export function stepZoom(current, direction) {
  switch (direction) {
    case 'in': return current * ZOOM_STEP;
    case 'out': return current / ZOOM_STEP;
    case 'reset': return ZOOM_RESET;
    default: return null;
  }
}

// The direction a key press asks for, or null: Ctrl or Command held, Alt not.
export function zoomKeyDirection(event) {
  if (!(event.ctrlKey || event.metaKey) || event.altKey) return null;
  switch (event.key) {
    case '=': case '+': return 'in';
    case '-': case '_': return 'out';
    case '0': return 'reset';
    default: return null;
  }
}
