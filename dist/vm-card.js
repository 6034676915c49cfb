// What the sidebar's VM card shows for a VM state view.
import { escapeHtml, localTimeOfDay } from './page-text.js';

const WORDS = {
  stopped: 'Stopped', starting: 'Starting', running: 'Running', paused: 'Hibernated', stopping: 'Stopping',
  error: 'Error',
};
// The word at the head of the tooltip.
const TIP_WORDS = {
  stopped: 'Stopped', starting: 'Starting…', running: 'Running', paused: 'Hibernated', stopping: 'Stopping…',
  error: 'Error',
};

export function vmCardView(view) {
  const kind = view && WORDS[view.kind] ? view.kind : 'stopped';
  const inFlight = kind === 'starting' || kind === 'stopping';
  const usable = kind === 'running' || kind === 'paused';
  const group = inFlight ? 'busy' : kind;
  const dot = inFlight ? 'busy' : kind === 'stopped' ? '' : kind;
  const tip = [];
  if (view && view.message) tip.push(String(view.message));
  if (view && view.pid) tip.push(`PID ${view.pid}`);
  if (view && view.started_at) tip.push(`Started ${localTimeOfDay(view.started_at)}`);
  const tipMuted = !tip.length;
  if (tipMuted) {
    tip.push(kind === 'error' ? 'Check the Overview pane for details.'
      : inFlight ? 'One moment…' : 'The virtual machine is not running.');
  }
  const tipWord = TIP_WORDS[kind];
  const lineClass = tipMuted ? 'sidebar-vm-tip-line muted' : 'sidebar-vm-tip-line';
  const tipHtml = `<div class="sidebar-vm-tip-head"><span class="sidebar-vm-dot${dot ? ` ${dot}` : ''}"></span>`
    + `<span>${escapeHtml(tipWord)}</span></div>`
    + tip.map((line) => `<div class="${lineClass}">${escapeHtml(line)}</div>`).join('');
  return {
    kind,
    title: `VM ${WORDS[kind]}`,
    label: view && view.label ? String(view.label) : WORDS[kind],
    dot,
    group,
    tip,
    tipWord,
    tipMuted,
    tipHtml,
    startLabel: kind === 'error' ? 'VM error — click to start' : 'Start VM',
    show: {
      start: !inFlight && !usable,
      wake: kind === 'paused',
      pause: kind === 'running',
      stop: usable,
      spinner: inFlight,
    },
  };
}
