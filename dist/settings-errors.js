// A save that fails on the Settings pane is told where the user acted: on
// the card's own error line (as well as on the projects pane's action error
// line, which is hidden while Settings shows), and the card's controls are
// drawn again from what is stored, so a slider or a choice that was not
// saved does not stay as if it had been. The line goes at the user's next
// action on that card.
import { $ } from './page-api.js';
import { showActionError } from './action-error.js';

let refreshView = null;

// The pane's view read, run after a failure.
export function setSettingsRefresh(refresh) {
  refreshView = refresh;
}

function errorLine(cardId) {
  const card = $(cardId);
  if (!card) return null;
  let line = card.querySelector(':scope > .settings-card-error');
  if (line) return line;
  line = document.createElement('p');
  line.id = `${cardId}-error`;
  line.className = 'settings-status error settings-card-error';
  line.setAttribute('role', 'alert');
  line.hidden = true;
  card.append(line);
  const dismiss = (e) => {
    if (e.isTrusted) line.hidden = true;
  };
  for (const type of ['input', 'change', 'click']) card.addEventListener(type, dismiss, true);
  return line;
}

// The showActionError of a card's flows.
export function cardError(cardId) {
  return (text) => {
    showActionError(text);
    const line = errorLine(cardId);
    if (line) {
      line.textContent = String(text ?? '');
      line.hidden = false;
    }
    Promise.resolve(refreshView?.()).catch(() => {});
  };
}
