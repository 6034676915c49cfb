// The title bar's window dots (close, minimize, maximize), on the main view
// and on the wizard.
import { $, pageApi } from './page-api.js';

export function startWindowControls() {
  const currentWindow = pageApi()?.window?.getCurrentWindow?.() || null;
  if (!currentWindow) return;
  const wire = (id, op) => $(id)?.addEventListener('click', () => {
    Promise.resolve().then(() => currentWindow[op]()).catch(() => {});
  });
  for (const prefix of ['win', 'wiz-win']) {
    wire(`${prefix}-close`, 'close');
    wire(`${prefix}-min`, 'minimize');
    wire(`${prefix}-zoom`, 'toggleMaximize');
  }
}
