// The projects pane's action-error line: the failure of an action that has
// no status line of its own. Several panes report through it.
import { $ } from './page-api.js';

// Shows the text in the line; an empty or absent text hides and empties it.
export function showActionError(text) {
  const line = $('action-error');
  if (!line) return;
  const message = text === null || text === undefined ? '' : String(text);
  line.textContent = message;
  line.hidden = message === '';
}
