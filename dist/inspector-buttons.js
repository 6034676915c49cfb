// The Settings buttons that open the web inspector on the dashboard or on
// the chat window, with a short status line after each.
import { $, invoke } from './page-api.js';

export function startInspectorButtons() {
  const devtoolsStatus = $('devtools-status');
  let devtoolsTimer = null;
  for (const [id, windowLabel, label] of [
    ['open-main-devtools', 'main', 'Dashboard inspector'],
    ['open-chat-devtools', 'chat', 'Chat inspector'],
  ]) {
    $(id)?.addEventListener('click', () => {
      clearTimeout(devtoolsTimer);
      if (devtoolsStatus) devtoolsStatus.textContent = '';
      invoke('open_devtools', { window: windowLabel }).then(() => {
        if (!devtoolsStatus) return;
        devtoolsStatus.textContent = `Opened ${label}.`;
        devtoolsTimer = setTimeout(() => { devtoolsStatus.textContent = ''; }, 2500);
      }, (err) => {
        if (devtoolsStatus) devtoolsStatus.textContent = `${label}: ${err}`;
      });
    });
  }
}
