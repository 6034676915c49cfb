// The USB/IP health report in the main window: the lines in the provision
// drawer and the devices pane (a dot and a text each, hidden until first
// painted), and the USB approval banner, which shows only when the USB
// daemon asks for approval.
import { $, invoke, listen } from './page-api.js';
import { healthOf, healthPaint } from './devices-model.js';
import { hook } from './views.js';

const LINES = ['provision-usb-health', 'devices-usb-health'];
let lastHealth = { status: 'unknown' };

function part(line, className) {
  let el = line.querySelector(`.${className}`);
  if (!el) {
    el = document.createElement('span');
    el.className = className;
    line.append(el);
  }
  return el;
}

export function paintUsbHealth() {
  const p = healthPaint(lastHealth);
  for (const id of LINES) {
    const line = $(id);
    if (!line) continue;
    line.classList.add('usb-health');
    line.classList.remove('ready', 'unavailable', 'unknown');
    line.classList.add(p.cls);
    part(line, 'usb-health-dot');
    part(line, 'usb-health-text').textContent = p.text;
    if (p.title === null) line.removeAttribute('title');
    else line.title = p.title;
    line.hidden = false;
  }
}

function refreshApprovalBanner() {
  const banner = $('usb-approval-banner');
  if (!banner) return;
  invoke('get_usbip_daemon_status').then(
    (status) => { banner.hidden = status !== 'requiresApproval'; },
    () => { banner.hidden = true; },
  );
}

function statusChanged() {
  refreshApprovalBanner();
  if ($('wizard-perm-list')) hook('renderWizardPermissions')?.();
}

function startUsbipHealth() {
  $('usb-approval-action')?.addEventListener('click', () => {
    invoke('open_system_settings', { pane: 'usb' }).catch((err) => console.error('[usb] open Login Items failed', err));
  });
  listen('usbip-health', (e) => {
    lastHealth = healthOf(e && e.payload);
    paintUsbHealth();
    statusChanged();
  });
  invoke('get_usbip_health').then((answer) => {
    lastHealth = healthOf(answer);
    paintUsbHealth();
  }, () => {});
  refreshApprovalBanner();
}

startUsbipHealth();
