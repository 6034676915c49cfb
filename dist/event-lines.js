// The Events pane's text rules: how an event-log entry reads as one line, and
// how terminal escape sequences are taken out of a line before it is shown.
import { localTimeOfDay } from './page-text.js';

// Operating-system commands: ESC "]", any run of characters but BEL and ESC,
// ended by BEL or by ESC "\". Control sequences: ESC "[", parameter bytes
// (digits, ";" and "?"), intermediate bytes (0x20-0x2F), one final byte
// (0x40-0x7E). Each repeated class is disjoint from what follows it, so a
// failed attempt gives up after one pass over its run: the scan is linear.
const TERMINAL_ESCAPES = /\x1b(?:\][^\x07\x1b]*(?:\x07|\x1b\\)|\[[0-9;?]*[\x20-\x2f]*[\x40-\x7e])/g;

// `text` without its terminal escape sequences; an ESC that starts neither
// form stays.
export function stripTerminalEscapes(text) {
  return String(text ?? '').replace(TERMINAL_ESCAPES, '');
}

// The text of one line of the log area: escapes removed, ending in a line
// feed.
export function logLineText(text) {
  const clean = stripTerminalEscapes(text);
  return clean.endsWith('\n') ? clean : `${clean}\n`;
}

const field = (value) => (value === undefined || value === null ? '' : String(value));

// One event-log entry (`id`, `timestamp`, `category`, `level`, `message`) as
// the line the pane shows: "[HH:MM:SS] category/level message", in the style
// "stderr" for level "error" and "meta" otherwise. Anything that is not an
// object reads as an entry with empty fields.
export function entryLine(entry) {
  const e = entry !== null && typeof entry === 'object' ? entry : {};
  return {
    text: `[${localTimeOfDay(e.timestamp)}] ${field(e.category)}/${field(e.level)} ${field(e.message)}`,
    cls: e.level === 'error' ? 'stderr' : 'meta',
  };
}

// One message of the passthrough agent in the VM (the "control-event"
// payload, `kind` and `message`) as the pane's line: "[agent] " and the
// message, in the muted style of the pane's own informational lines.
export function agentLine(payload) {
  const p = payload !== null && typeof payload === 'object' ? payload : {};
  return { text: `[agent] ${field(p.message)}`, cls: 'meta' };
}
