// Text helpers shared by the main page's views: HTML escaping and the local
// time of day of a timestamp.

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// `text` (any value, absent as "") safe to place in HTML text or attributes.
export function escapeHtml(text) {
  return String(text ?? '').replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

const pad2 = (n) => String(n).padStart(2, '0');

// "HH:MM:SS" (24-hour, local time zone) of an RFC 3339 text or a Date; an
// absent value gives "", a text that is not a time comes back unchanged.
export function localTimeOfDay(value) {
  if (value === undefined || value === null || value === '') return '';
  const when = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(when.getTime())) return String(value);
  return `${pad2(when.getHours())}:${pad2(when.getMinutes())}:${pad2(when.getSeconds())}`;
}
