// The Events pane: the shared event log as plain text lines. At start it shows
// the ring's stored tail and then the live stream, joined by the seam of
// `events-seam.js` (the global `EventsSeam`); other panes add lines of their
// own through appendEvent(). The passthrough agent's messages ("control-event")
// go straight into the pane as "[agent] " lines, not through the event log,
// so they are not kept and do not come back after a reload.
import { agentLine, entryLine, logLineText } from './event-lines.js';
import { $, invoke, listen, subscribe } from './page-api.js';

// Appends one line to the log area, in the style `cls` ("meta" or "stderr",
// or none). Lines are never removed while the page lives.
export function appendEvent(text, cls) {
  const log = $('events-log');
  if (!log) return;
  $('events-empty')?.setAttribute('hidden', '');
  const line = document.createElement('span');
  if (cls) line.className = cls;
  line.textContent = logLineText(text);
  log.append(line);
  log.scrollTop = log.scrollHeight;
}

function renderEntry(entry) {
  const { text, cls } = entryLine(entry);
  appendEvent(text, cls);
}

// Creates the seam, holds the session marker back, subscribes to new entries
// and waits until that is in place, and only then fetches the tail: an entry
// logged in between arrives live and is dropped from the tail's copy by id.
export async function startEventsPane() {
  listen('control-event', (e) => {
    const { text, cls } = agentLine(e && e.payload);
    appendEvent(text, cls);
  });
  const seams = window.EventsSeam;
  const seam = seams && typeof seams.createSeam === 'function'
    ? seams.createSeam(renderEntry)
    : { live: renderEntry, backfill: (tail) => { if (Array.isArray(tail)) tail.forEach(renderEntry); } };
  seam.live({ timestamp: new Date().toISOString(), category: 'system', level: 'info', message: 'Lunaric session started' });
  try {
    await subscribe('event-logged', (e) => seam.live(e && e.payload));
  } catch (err) {
    console.warn('[events] live listener failed', err);
  }
  let tail = [];
  try {
    tail = await invoke('get_recent_events');
  } catch (err) {
    console.warn('[events] ring backfill failed', err);
    tail = [];
  }
  seam.backfill(tail);
}
