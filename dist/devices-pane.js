// The devices pane and the replug banner: the rows of the observed USB
// devices and of the allow list, their allow toggles and retry buttons, the
// form that adds an entry by typed ids, and the banner that asks for an
// unplug and replug. The rules live in devices-model.js.
import { $, invoke, listen } from './page-api.js';
import { showActionError } from './action-error.js';
import {
  addFailureText, addFormCall, createDevicesState, devicesPlan, replugView, retryCall, retryFailureText, toggleCall,
  toggleFailureText,
} from './devices-model.js';

const lists = createDevicesState();

// The glyph of each catalogue icon kind; anything else is a dashed circle.
const ICONS = {
  cpu: '<rect x="5.5" y="5.5" width="9" height="9" rx="1.5"/><rect x="8" y="8" width="4" height="4" rx=".5"/>'
    + '<path d="M8 3v2.5M12 3v2.5M8 14.5V17M12 14.5V17M3 8h2.5M3 12h2.5M14.5 8H17M14.5 12H17"/>',
  cable: '<path d="M4 16.5V13a3 3 0 0 1 3-3h6a3 3 0 0 0 3-3V3.5"/><rect x="2.5" y="14.5" width="3" height="3" rx=".6"/>'
    + '<rect x="14.5" y="2" width="3" height="3" rx=".6"/>',
  memorychip: '<rect x="2.5" y="6" width="15" height="7" rx="1"/><path d="M5.5 8.5v2M8.5 8.5v2M11.5 8.5v2M14.5 8.5v2'
    + 'M4.5 13v2M7.5 13v2M10.5 13v2M13.5 13v2"/>',
  shippingbox: '<path d="M3 6.5L10 3l7 3.5v7L10 17l-7-3.5z"/><path d="M3 6.5l7 3.5 7-3.5M10 10v7"/>',
  cursor: '<path d="M5 3l10 6.5-4.3 1L8.5 15z"/>',
  generic: '<circle cx="10" cy="10" r="6.5" stroke-dasharray="2.2 2.2"/>',
};

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

function icon(kind) {
  const span = element('span', `usb-icon ${kind}`);
  span.innerHTML = `<svg viewBox="0 0 20 20" aria-hidden="true">${ICONS[kind] || ICONS.generic}</svg>`;
  return span;
}

async function toggle(input, data) {
  const checked = input.checked;
  const call = toggleCall(data, checked);
  try {
    await invoke(call.cmd, call.args);
  } catch (err) {
    input.checked = !checked;
    showActionError(toggleFailureText(checked, err));
  }
}

async function retry(button, location) {
  button.disabled = true;
  const call = retryCall(location);
  try {
    await invoke(call.cmd, call.args);
  } catch (err) {
    showActionError(retryFailureText(err));
  } finally {
    button.disabled = false;
  }
}

function metaItem(key, value) {
  const item = element('span', 'usb-meta-item');
  item.append(element('span', 'usb-meta-key', key), ' ',
    value ? element('code', 'usb-meta-value', value) : element('span', 'usb-meta-value none', '—'));
  return item;
}

function rowElement(m) {
  const row = element('div', m.synthetic ? 'usb-row synthetic' : 'usb-row');
  row.dataset.testid = 'allowlist-row';
  Object.assign(row.dataset, m.data);

  const ident = element('div', 'usb-ident');
  const name = element('div', 'usb-name', m.title);
  name.title = m.title;
  const sub = element('div', 'usb-sub');
  const product = element('span', 'usb-product', m.product);
  if (m.product) product.title = m.product;
  sub.append(element('code', 'usb-vidpid', m.vidPid), product);
  ident.append(name, sub);

  const actions = element('div', 'usb-actions');
  if (m.attempts) {
    const tag = element('span', 'usb-attempts', m.attempts);
    tag.title = 'Attach attempts since last successful transition';
    actions.append(tag);
  }
  if (m.retry) {
    const button = element('button', 'icon-btn usb-retry', '↻');
    button.type = 'button';
    button.title = 'Resend device_available to the VM agent';
    button.addEventListener('click', () => { retry(button, m.data.location); });
    actions.append(button);
  }
  const pill = element('span', `usb-pill ${m.pill.cls}`, m.pill.text);
  if (m.synthetic) pill.classList.add('synthetic');
  const toggleLabel = element('label', 'usb-toggle');
  toggleLabel.title = 'Forward this device to the VM';
  const box = element('input');
  box.type = 'checkbox';
  box.dataset.testid = 'allowlist-toggle';
  box.checked = m.allowed;
  box.addEventListener('change', () => { toggle(box, m.data); });
  toggleLabel.append(box, element('span', 'usb-switch'));
  actions.append(pill, toggleLabel);

  row.append(icon(m.icon), ident, actions);
  if (m.meta) {
    const meta = element('div', 'usb-meta');
    meta.append(...m.meta.map(([k, v]) => metaItem(k, v)));
    row.append(meta);
  }
  if (m.note) row.append(element('div', `usb-note ${m.note.tone}`, m.note.text));
  return row;
}

function render() {
  const list = $('usb-list');
  const empty = $('usb-empty');
  if (!list) return;
  const plan = devicesPlan(lists.devices, lists.allow, window.usbCatalogLookup);
  if (empty) empty.hidden = !plan.empty;
  list.replaceChildren(...plan.rows.map(rowElement));
}

async function addByIds(event) {
  event.preventDefault();
  const vid = $('allow-vid');
  const pid = $('allow-pid');
  const label = $('allow-label');
  const call = addFormCall(vid.value, pid.value, label.value);
  if (call.error) {
    showActionError(call.error);
    return;
  }
  try {
    await invoke(call.cmd, call.args);
    vid.value = '';
    pid.value = '';
    label.value = '';
  } catch (err) {
    showActionError(addFailureText(err));
  }
}

function renderReplug(request) {
  const banner = $('replug-banner');
  const hint = $('replug-hint');
  const v = replugView(request);
  if (banner) banner.hidden = !v.show;
  if (hint) {
    hint.textContent = v.hint;
    hint.hidden = v.hint === '';
  }
}

function startDevicesPane() {
  if ($('replug-banner')) {
    listen('pending-twiddle-changed', (e) => renderReplug(e && e.payload));
    invoke('get_pending_twiddle').then(renderReplug, () => {});
  }
  if (!$('pane-devices')) return;
  $('allow-form')?.addEventListener('submit', addByIds);
  listen('usb-devices-changed', (e) => { lists.devicesChanged(e && e.payload); render(); });
  listen('allow-list-changed', (e) => { lists.allowChanged(e && e.payload); render(); });
  Promise.allSettled([invoke('list_devices'), invoke('list_allow_entries')]).then(([devices, allow]) => {
    lists.loaded(devices.status === 'fulfilled' ? devices.value : [], allow.status === 'fulfilled' ? allow.value : []);
    render();
  });
}

startDevicesPane();
