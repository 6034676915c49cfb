// Which desktop the page runs on, and the copy that differs on Linux.
import { isMacPlatform } from './shortcuts.js';
import { $ } from './page-api.js';

const platformText = String(navigator.platform || navigator.userAgent || '');
export const isMac = isMacPlatform(platformText);

export function startPlatform() {
  if (!isMac) document.body.classList.add('platform-linux');
  if (/linux/i.test(platformText)) {
    const usb = $('usb-attach-copy');
    if (usb) usb.textContent = 'Toggle a row to put it on the allow list.';
    const build = $('brand-point-build');
    if (build) build.textContent = 'Build images in clean, reproducible containers';
  }
}
