// The page's way into the program: commands, events, local storage and the
// analytics shorthand. Every other shell module goes through these helpers.
const api = window.__VOREL__ || null;

export const $ = (id) => document.getElementById(id);

export function pageApi() {
  return api;
}

export function invoke(cmd, args) {
  if (!api || !api.core || typeof api.core.invoke !== 'function') return Promise.reject('page interface unavailable');
  try {
    return Promise.resolve(api.core.invoke(cmd, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

export function listen(name, handler) {
  if (!api || !api.event || typeof api.event.listen !== 'function') return;
  Promise.resolve(api.event.listen(name, handler)).catch((err) => console.warn('[shell] listen failed:', name, err));
}

// Like listen(), for callers that must know when the subscription is in
// place: a promise that settles once it is (rejected when it cannot be made).
export function subscribe(name, handler) {
  if (!api || !api.event || typeof api.event.listen !== 'function') return Promise.reject('page interface unavailable');
  try {
    return Promise.resolve(api.event.listen(name, handler));
  } catch (err) {
    return Promise.reject(err);
  }
}

export function storageGet(key) {
  try { return window.localStorage.getItem(key); } catch { return null; }
}

export function storageSet(key, value) {
  try { window.localStorage.setItem(key, value); } catch { /* ignored */ }
}

export function storageRemove(key) {
  try { window.localStorage.removeItem(key); } catch { /* ignored */ }
}

// Analytics goes through the bootstrap's shorthand when it is there; without
// it every report is dropped quietly.
export function installTrackShorthand() {
  if (typeof window.track !== 'function') {
    window.track = function track(name, props) {
      try { window.Analytics?.capture?.(name, props); } catch { /* never throws */ }
    };
  }
}

export function track(name, props) {
  try { window.track(name, props); } catch { /* never throws */ }
}

export function scrubForAnalytics(text) {
  const scrub = window.AnalyticsEvents?.scrubPii;
  if (typeof scrub !== 'function') return undefined;
  try { return scrub(text); } catch { return undefined; }
}
