// The Overview pane (the VM card with its lifecycle buttons, the live metrics,
// the guest facts and the SDK containers) and the sidebar's VM card, both
// kept in step with the VM state; it also gates the Settings pane's Apply
// button. Only elements, commands and events live here: the rules are in
// overview-model.js and vm-card.js.
import {
  HIBERNATED_METERS, METERS, applyGate, containerRows, guestRows, meterRows, metricsOnState, metricsVisibility,
  overviewButtons, vmErrorReport, vmFacts, vmStatusLine,
} from './overview-model.js';
import { vmCardView } from './vm-card.js';
import { appendEvent } from './events-pane.js';
import { $, invoke, listen, scrubForAnalytics, track } from './page-api.js';
import { hook } from './views.js';

let lastVmView = null;
let lastVmKind = 'stopped';
let vmPrevKind = null;

// The last VM state view rendered (null before the first), for the first-run
// wizard and the getting-started card.
export function currentVmView() {
  return lastVmView;
}

const OVERVIEW_BUTTONS = {
  start: 'overview-vm-start', wake: 'overview-vm-wake', pause: 'overview-vm-pause',
  restart: 'overview-vm-restart', terminal: 'overview-vm-terminal', stop: 'overview-vm-stop',
};
const SIDEBAR_BUTTONS = { start: 'sidebar-vm-start', wake: 'sidebar-vm-wake', pause: 'sidebar-vm-pause', stop: 'sidebar-vm-stop' };

const errorText = (err) => (err instanceof Error ? err.message : String(err));

// The getting-started card shows its own Start for the VM while the element
// `getting-started-card` has no `hidden` attribute and holds a button inside
// an element marked `data-gs-step="start-vm"`.
function gettingStartedOffersStart() {
  const card = $('getting-started-card');
  return Boolean(card && !card.hidden && card.querySelector('[data-gs-step="start-vm"] button'));
}

// Shows or hides the Overview's lifecycle buttons for the last rendered
// state; the getting-started card calls it when it appears, changes or goes.
export function reconcileVmActions() {
  const show = overviewButtons(lastVmKind, gettingStartedOffersStart());
  for (const [key, id] of Object.entries(OVERVIEW_BUTTONS)) {
    const button = $(id);
    if (button) button.hidden = !show[key];
  }
}

// One meter: its texts, a bar as wide as the fraction (clamped to 0..1) and
// the tint ("", "busy" or "error") on the primary text and the bar.
export function setMeter(name, primary, secondary, fraction, tint) {
  const meter = document.querySelector(`.ov-meter[data-meter="${name}"]`);
  if (!meter) return;
  const f = Number.isFinite(Number(fraction)) ? Math.min(1, Math.max(0, Number(fraction))) : 0;
  const primaryEl = meter.querySelector('.ov-meter-primary');
  const bar = meter.querySelector('.ov-meter-fill');
  primaryEl.textContent = primary;
  meter.querySelector('.ov-meter-secondary').textContent = secondary;
  bar.style.width = `${(f * 100).toFixed(1)}%`;
  for (const el of [primaryEl, bar]) {
    el.classList.remove('busy', 'error');
    if (tint) el.classList.add(tint);
  }
}

function setMeters(rows) {
  for (const name of METERS) {
    const m = rows[name];
    setMeter(name, m.primary, m.secondary, m.fraction, m.tint);
  }
}

function renderSidebarCard(card) {
  const dot = $('sidebar-vm-dot');
  if (dot) dot.className = `sidebar-vm-dot${card.dot ? ` ${card.dot}` : ''}`;
  const title = $('sidebar-vm-title');
  if (title) title.textContent = card.title;
  const tip = $('sidebar-vm-tip');
  if (tip) tip.innerHTML = card.tipHtml;
  const group = $('sidebar-vm-actions');
  if (group) group.className = `sidebar-vm-actions is-${card.group}`;
  for (const [key, id] of Object.entries(SIDEBAR_BUTTONS)) {
    const button = $(id);
    if (!button) continue;
    button.hidden = !card.show[key];
    button.disabled = false;
  }
  const start = $('sidebar-vm-start');
  if (start) {
    start.title = card.startLabel;
    start.setAttribute('aria-label', card.startLabel);
  }
  const spinner = $('sidebar-vm-spinner');
  if (spinner) spinner.hidden = !card.show.spinner;
}

function renderSettingsApply(kind) {
  const button = $('settings-vm-apply');
  if (!button) return;
  const status = $('settings-vm-apply-status');
  const gate = applyGate(kind, status ? status.textContent : '');
  button.disabled = gate.disabled;
  if (gate.label !== undefined) button.textContent = gate.label;
  if (status && gate.status !== undefined) status.textContent = gate.status;
}

function paintVm(view) {
  const card = vmCardView(view);
  const kind = card.kind;
  renderSidebarCard(card);

  const dot = $('overview-vm-dot');
  if (dot) dot.className = `state-dot ${kind}`;
  const label = $('overview-vm-label');
  if (label) label.textContent = card.label;
  const line = vmStatusLine(view);
  const lineEl = $('overview-vm-line');
  if (lineEl) {
    lineEl.textContent = line.text;
    lineEl.hidden = !line.text;
    lineEl.classList.toggle('is-hint', line.hint);
  }
  const facts = vmFacts(view);
  const pid = $('overview-vm-pid');
  if (pid) pid.textContent = facts.pid ?? '';
  $('overview-vm-pid-fact')?.toggleAttribute('hidden', facts.pid === null);
  const started = $('overview-vm-started');
  if (started) started.textContent = facts.started ?? '';
  $('overview-vm-started-fact')?.toggleAttribute('hidden', facts.started === null);
  $('overview-vm-facts')?.toggleAttribute('hidden', facts.pid === null && facts.started === null);

  const onState = metricsOnState(kind);
  if (onState === 'hibernated') setMeters(HIBERNATED_METERS);
  else if (onState === 'clear') paintMetrics(null);
  const visible = metricsVisibility(kind);
  $('overview-metrics-empty')?.toggleAttribute('hidden', !visible.empty);
  $('overview-meters')?.toggleAttribute('hidden', !visible.meters);

  for (const id of Object.values(OVERVIEW_BUTTONS)) {
    const button = $(id);
    if (button) button.disabled = false;
  }
  reconcileVmActions();
  renderSettingsApply(kind);
}

// Renders a VM state view: the Overview's VM card, the sidebar's VM card and
// the Settings pane's Apply button.
export function renderVm(view) {
  lastVmView = view;
  lastVmKind = vmCardView(view).kind;
  paintVm(view);
}

function renderMetrics(snapshot) {
  // A late snapshot must not paint over the hibernation placeholders.
  if (lastVmKind === 'paused') return;
  paintMetrics(snapshot);
}

function paintMetrics(snapshot) {
  setMeters(meterRows(snapshot));
  const rows = guestRows(snapshot);
  const list = $('overview-guest-rows');
  if (list) {
    list.replaceChildren(...rows.flatMap(([name, value]) => [
      Object.assign(document.createElement('dt'), { textContent: name }),
      Object.assign(document.createElement('dd'), { textContent: value }),
    ]));
  }
  $('overview-guest-card')?.toggleAttribute('hidden', rows.length === 0);
}

function killButton(row) {
  const button = document.createElement('button');
  button.className = 'vm-btn ov-kill';
  button.title = row.killTitle;
  button.setAttribute('aria-label', row.killLabel);
  button.innerHTML = '<svg viewBox="0 0 20 20" aria-hidden="true"><path d="M6 6l8 8M14 6l-8 8"/></svg>';
  button.addEventListener('click', () => {
    button.disabled = true;
    invoke('kill_container', { id: row.id }).catch((err) => {
      button.disabled = false;
      button.title = `Kill failed: ${errorText(err)}`;
    });
  });
  return button;
}

function cell(cls, text) {
  return Object.assign(document.createElement('span'), { className: cls, textContent: text });
}

function renderContainers(list) {
  const rows = containerRows(list);
  const host = $('overview-containers');
  if (host) {
    host.replaceChildren(...rows.map((row) => {
      const el = document.createElement('div');
      el.className = 'ov-container';
      el.dataset.containerId = row.id;
      const image = cell('ov-container-image', row.image);
      if (row.target) image.append(cell('ov-badge', row.target));
      el.append(cell('ov-container-id', row.shortId), cell('ov-container-name', row.name), image,
        cell('ov-container-status', row.status), killButton(row));
      return el;
    }));
    host.hidden = rows.length === 0;
  }
  $('overview-containers-empty')?.toggleAttribute('hidden', rows.length !== 0);
}

function wireLifecycleButtons() {
  // The Overview's and the sidebar's lifecycle buttons name their command.
  document.querySelectorAll('[data-vm-command]').forEach((button) => {
    button.addEventListener('click', () => {
      const cmd = button.dataset.vmCommand;
      button.disabled = true;
      invoke(cmd).catch((err) => {
        button.disabled = false;
        appendEvent(`${cmd} failed: ${errorText(err)}`, 'stderr');
      });
    });
  });
  const terminal = $('overview-vm-terminal');
  terminal?.addEventListener('click', () => {
    terminal.disabled = true;
    invoke('open_vm_terminal')
      .catch((err) => appendEvent(`open_vm_terminal failed: ${errorText(err)}`, 'stderr'))
      .finally(() => { terminal.disabled = false; });
  });
}

function onVmStateChanged(view) {
  const report = vmErrorReport(vmPrevKind, view, scrubForAnalytics);
  vmPrevKind = view && typeof view === 'object' ? view.kind : null;
  if (report) track('vm_error', report);
  renderVm(view);
  hook('renderWizardVm')?.(view);
  hook('updateHandoffNext')?.();
}

export function startVmOverview() {
  wireLifecycleButtons();
  paintVm(null);
  renderContainers([]);
  listen('vm-state-changed', (e) => onVmStateChanged(e && e.payload));
  listen('vm-metrics', (e) => renderMetrics(e && e.payload));
  listen('containers-changed', (e) => renderContainers(e && e.payload));
  invoke('get_vm_state_view').then(renderVm, () => {});
  invoke('list_containers').then(renderContainers, () => {});
  invoke('get_vm_metrics').then(renderMetrics, () => {});
}
