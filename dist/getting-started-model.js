// The getting-started card's rules, apart from the page: whether the card
// shows, its header (counter, bar, title and line), and each step's icon,
// action and remedy, from an onboarding view.

const ICONS = { done: '\u2713', in_progress: '\u23F3', needs_attention: '\u26A0' };
const TOKENS = { cli: 'CLI', vm_installed: 'VM', vm_running: 'runtime' };

export const COMPLETE_TITLE = "You're all set \u2014 ready to build.";
export const TITLE = 'Getting started';
export const LINE = 'Finish setup to start building.';

// The line of a complete card: "CLI · VM · runtime — all ready" when every
// step is one of those, otherwise "All N setup steps complete".
export function completeSummary(steps) {
  const tokens = steps.map((s) => (Object.prototype.hasOwnProperty.call(TOKENS, s.id) ? TOKENS[s.id] : null));
  if (tokens.length > 0 && tokens.every(Boolean)) return `${tokens.join(' \u00B7 ')} \u2014 all ready`;
  return `All ${steps.length} setup steps complete`;
}

// A remedy's reason and diagnostic: with two or more lines the last one is
// the diagnostic, shown beside Re-check.
export function splitRemedy(detail) {
  const text = typeof detail === 'string' ? detail : '';
  const lines = text.split('\n');
  if (lines.length >= 2) return { reason: lines.slice(0, -1).join('\n'), diagnostic: lines[lines.length - 1] };
  return { reason: text, diagnostic: null };
}

// A text cut at its backticks: [{text, code}] where the spans between a pair
// of backticks are code; a backtick without a partner stays as text.
export function codeSegments(value) {
  const text = typeof value === 'string' ? value : '';
  const out = [];
  const re = /`([^`]*)`/g;
  let last = 0;
  let m;
  while ((m = re.exec(text)) !== null) {
    if (m.index > last) out.push({ text: text.slice(last, m.index), code: false });
    out.push({ text: m[1], code: true });
    last = re.lastIndex;
  }
  if (last < text.length) out.push({ text: text.slice(last), code: false });
  return out;
}

function stepView(step) {
  const s = step && typeof step === 'object' ? step : {};
  const action = s.action && typeof s.action === 'object' && typeof s.action.kind === 'string'
    ? { kind: s.action.kind, label: String(s.action.label ?? '') } : null;
  const hasCommand = typeof s.command === 'string' && s.command !== '';
  const hasDetail = typeof s.detail === 'string' && s.detail !== '';
  return {
    id: String(s.id ?? ''),
    title: String(s.title ?? ''),
    status: String(s.status ?? 'pending'),
    icon: ICONS[s.status] || '',
    action,
    remedy: hasCommand ? { ...splitRemedy(s.detail), command: s.command } : null,
    detail: !hasCommand && hasDetail ? s.detail : null,
  };
}

// The card for an onboarding view, or null for no view. A dismissed card
// stays hidden unless a step needs attention.
export function gettingStartedView(view) {
  if (!view || typeof view !== 'object') return null;
  const raw = Array.isArray(view.steps) ? view.steps : [];
  const steps = raw.map(stepView);
  const attention = steps.some((s) => s.status === 'needs_attention');
  const hidden = view.dismissed === true && !attention;
  const total = steps.length;
  const done = steps.filter((s) => s.status === 'done').length;
  const complete = total > 0 && done >= total;
  return {
    hidden,
    complete,
    done,
    total,
    counter: total > 0 ? `${done} / ${total}` : null,
    percent: total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0,
    title: complete ? COMPLETE_TITLE : TITLE,
    line: complete ? completeSummary(steps) : LINE,
    steps,
  };
}

// The step's new status in a fresh view (for Re-check), or null when the
// view lacks it.
export function stepStatusIn(view, id) {
  const steps = view && Array.isArray(view.steps) ? view.steps : [];
  const step = steps.find((s) => s && s.id === id);
  return step ? step.status : null;
}
