// The VM card in the sidebar and the Overview pane's VM state and activity
// log.
import { vmCardView } from './vm-card.js';
import { $, invoke, listen } from './page-api.js';

const MAX_LOG_LINES = 200;

export function appendLogLine(entry, error = false) {
  const log = $('overview-log');
  if (!log) return;
  const line = document.createElement('div');
  line.className = `log-line level-${error ? 'error' : String(entry.level || 'info').toLowerCase()}`;
  const time = document.createElement('span');
  time.className = 'log-time';
  const when = entry.timestamp ? new Date(entry.timestamp) : new Date();
  time.textContent = Number.isNaN(when.getTime()) ? String(entry.timestamp) : when.toLocaleTimeString();
  const text = document.createElement('span');
  text.className = 'log-text';
  text.textContent = entry.message;
  line.append(time, text);
  log.append(line);
  while (log.childElementCount > MAX_LOG_LINES) log.firstElementChild.remove();
  log.scrollTop = log.scrollHeight;
  $('overview-log-empty')?.setAttribute('hidden', '');
}

function renderVm(view) {
  const card = vmCardView(view);
  const dot = $('sidebar-vm-dot');
  if (dot) dot.className = `sidebar-vm-dot${card.dot ? ` ${card.dot}` : ''}`;
  $('sidebar-vm-title').textContent = card.title;
  const tip = $('sidebar-vm-tip');
  if (tip) tip.replaceChildren(...card.tip.map((t) => Object.assign(document.createElement('div'), { textContent: t })));
  const group = $('sidebar-vm-actions');
  if (group) group.className = `sidebar-vm-actions is-${card.group}`;
  const buttons = { start: 'sidebar-vm-start', wake: 'sidebar-vm-wake', pause: 'sidebar-vm-pause', stop: 'sidebar-vm-stop' };
  for (const [key, id] of Object.entries(buttons)) {
    const b = $(id);
    if (!b) continue;
    b.hidden = !card.show[key];
    b.disabled = false;
  }
  const start = $('sidebar-vm-start');
  if (start) {
    start.title = card.startLabel;
    start.setAttribute('aria-label', card.startLabel);
  }
  const spinner = $('sidebar-vm-spinner');
  if (spinner) spinner.hidden = !card.show.spinner;
  const odot = $('overview-vm-dot');
  if (odot) odot.className = `state-dot ${card.kind}`;
  $('overview-vm-label').textContent = card.label;
  const detail = [];
  if (view && view.message) detail.push(view.message);
  if (view && view.pid) detail.push(`QEMU pid ${view.pid}`);
  if (view && view.started_at) detail.push(`started ${new Date(view.started_at).toLocaleString()}`);
  $('overview-vm-detail').textContent = detail.join(' · ');
}

export function startVmOverview() {
  document.querySelectorAll('[data-vm-command]').forEach((button) => {
    button.addEventListener('click', () => {
      const cmd = button.dataset.vmCommand;
      button.disabled = true;
      invoke(cmd).catch((err) => {
        button.disabled = false;
        appendLogLine({ message: `${cmd} failed: ${err}`, level: 'error' }, true);
      });
    });
  });

  renderVm({ kind: 'stopped', label: 'Stopped' });
  listen('vm-state-changed', (e) => renderVm(e.payload));
  listen('event-logged', (e) => appendLogLine(e.payload));
  invoke('get_vm_state_view').then(renderVm, (err) => console.warn('[vm] get_vm_state_view failed:', err));
  invoke('get_recent_events').then((entries) => {
    if (Array.isArray(entries)) entries.forEach((entry) => appendLogLine(entry));
  }, (err) => console.warn('[vm] get_recent_events failed:', err));
}
