// The chat page's pickers and pill rows as elements: the slash-command
// palette over the input, the model popover, the past-sessions popover, the
// scheduled follow-ups and the queued messages. What they show comes from
// chat-pickers.js; every text goes in as text.
import {
  FALLBACK_SLASH_COMMANDS, applyCompletion, followupPill, matchSlashCommands, modelPickMessage, modelRows,
  paletteKeyAction, palettePlacement, sessionPickMessage, sessionRows, sessionsErrorText,
} from './chat-pickers.js';

function el(doc, tag, className, text) {
  const node = doc.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Closes `close` on a mouse press outside every element of `inside`.
function closeOnOutsidePress(doc, inside, isOpen, close) {
  doc.addEventListener('mousedown', (e) => {
    if (!isOpen()) return;
    if (inside().some((node) => node && node.contains(e.target))) return;
    close();
  }, true);
}

// The slash-command palette.
//   input          the textarea
//   submit()       sends the input as it is
//   resize()       fits the input's height to its text
export function createSlashPalette({ doc, win, input, submit, resize }) {
  let commands = FALLBACK_SLASH_COMMANDS.slice();
  let matches = [];
  let index = 0;
  let node = null;

  function element() {
    if (!node) {
      node = el(doc, 'div', 'slash-palette');
      node.hidden = true;
      node.setAttribute('role', 'listbox');
      doc.body.appendChild(node);
    }
    return node;
  }

  function isOpen() {
    return Boolean(node && !node.hidden && matches.length);
  }

  function closeSlashPalette() {
    matches = [];
    index = 0;
    if (node) node.hidden = true;
  }

  function applySlashCompletion(command) {
    input.value = applyCompletion(input.value, command.name);
    const end = input.value.length;
    input.setSelectionRange(end, end);
    resize();
    closeSlashPalette();
  }

  function renderSlashPalette() {
    const box = element();
    box.replaceChildren();
    matches.forEach((command, i) => {
      const row = el(doc, 'div', i === index ? 'slash-row active' : 'slash-row');
      row.setAttribute('role', 'option');
      row.appendChild(el(doc, 'span', 'slash-name', command.name));
      row.appendChild(el(doc, 'span', 'slash-desc', command.description));
      // A press, not a click: the click would come after the input lost focus.
      row.addEventListener('mousedown', (e) => {
        e.preventDefault();
        applySlashCompletion(command);
      });
      box.appendChild(row);
    });
    const place = palettePlacement(input.getBoundingClientRect(), win.innerHeight);
    box.style.left = `${place.left}px`;
    box.style.width = `${place.width}px`;
    box.style.bottom = `${place.bottom}px`;
    box.style.maxHeight = `${place.maxHeight}px`;
    box.hidden = false;
    const active = box.children[index];
    if (active) active.scrollIntoView({ block: 'nearest' });
  }

  function refreshSlashPalette() {
    matches = matchSlashCommands(input.value, commands);
    if (!matches.length) {
      closeSlashPalette();
      return;
    }
    if (index >= matches.length) index = 0;
    renderSlashPalette();
  }

  // Gives the palette the key first; answers whether it took it.
  function handleKey(e) {
    if (!isOpen()) return false;
    const action = paletteKeyAction(e, { input: input.value, matches, index });
    if (!action) return false;
    e.preventDefault();
    if (action.move !== undefined) {
      index = action.move;
      renderSlashPalette();
    } else if (action.submit) {
      closeSlashPalette();
      submit();
    } else if (action.complete) {
      applySlashCompletion(action.complete);
    } else {
      closeSlashPalette();
    }
    return true;
  }

  input.addEventListener('blur', () => win.setTimeout(() => { if (doc.activeElement !== input) closeSlashPalette(); }, 0));
  closeOnOutsidePress(doc, () => [node, input], isOpen, closeSlashPalette);

  return {
    refreshSlashPalette,
    closeSlashPalette,
    handleKey,
    setCommands(list) {
      commands = list;
      if (isOpen()) refreshSlashPalette();
    },
  };
}

// The model picker in the header.
//   send(message)   posts a chat_send message
export function createModelPicker({ doc, trigger, nameEl, popover, providerEl, list, send }) {
  let info = { provider: '', model: '', models: [] };
  let needsSetup = false;

  const enabled = () => info.models.length > 0 && !needsSetup;
  const isOpen = () => !popover.hidden;

  function closeModelPopover() {
    popover.hidden = true;
    trigger.classList.remove('open');
  }

  function renderModelList() {
    const { title, rows } = modelRows(info);
    providerEl.textContent = title;
    list.replaceChildren();
    for (const row of rows) {
      const item = el(doc, 'div', `model-row ${row.kind}${row.current ? ' current' : ''}`);
      item.setAttribute('role', 'option');
      item.appendChild(el(doc, 'span', 'model-row-name', row.text));
      if (row.kind === 'model' && row.current) item.appendChild(el(doc, 'span', 'model-check', '✓'));
      if (row.pickable) {
        item.addEventListener('click', () => {
          closeModelPopover();
          const message = modelPickMessage(row, info.model);
          if (message) send(message);
        });
      }
      list.appendChild(item);
    }
  }

  function apply() {
    nameEl.textContent = needsSetup ? '—' : info.model || '—';
    trigger.classList.toggle('has-options', enabled());
    if (!enabled()) closeModelPopover();
    else if (isOpen()) renderModelList();
  }

  function openModelPopover() {
    if (!enabled()) return;
    renderModelList();
    popover.hidden = false;
    trigger.classList.add('open');
  }

  trigger.addEventListener('click', () => {
    if (isOpen()) {
      closeModelPopover();
      return;
    }
    openModelPopover();
  });
  closeOnOutsidePress(doc, () => [popover, trigger], isOpen, closeModelPopover);

  return {
    closeModelPopover,
    setInfo(provider, model, models) {
      info = { provider, model, models: Array.isArray(models) ? models.map(String) : [] };
      apply();
    },
    setNeedsSetup(flag) {
      needsSetup = Boolean(flag);
      apply();
    },
  };
}

// The past-sessions popover.
//   invoke()       bridgeInvoke, or null while there is none
//   send(message)  posts a chat_send message
export function createSessionsPopover({ doc, trigger, popover, list, refreshButton, invoke, send, warn = () => {} }) {
  const isOpen = () => !popover.hidden;

  function note(text, className = 'sessions-note') {
    list.replaceChildren(el(doc, 'div', className, text));
  }

  function closeSessionsPopover() {
    popover.hidden = true;
  }

  function renderSessions(view) {
    const rows = sessionRows(view);
    if (!rows.length) {
      note('No past sessions yet.', 'sessions-note empty');
      return;
    }
    list.replaceChildren();
    for (const row of rows) {
      const item = el(doc, 'div', row.current ? 'session-row current' : 'session-row');
      item.setAttribute('role', 'option');
      const text = item.appendChild(el(doc, 'div', 'session-text'));
      const first = text.appendChild(el(doc, 'div', 'session-first', row.first));
      first.title = row.firstTitle;
      const when = text.appendChild(el(doc, 'div', 'session-when', row.when));
      when.title = row.whenTitle;
      const del = item.appendChild(el(doc, 'button', 'session-delete', '×'));
      del.type = 'button';
      del.title = 'Delete this session';
      del.addEventListener('click', (e) => {
        e.stopPropagation();
        const call = invoke();
        if (!call) return;
        call('delete_chat_session', { sessionKey: row.sessionKey })
          .then(() => refreshSessions(), (err) => warn('[sessions] delete failed', err));
      });
      item.addEventListener('click', () => {
        closeSessionsPopover();
        const message = sessionPickMessage(row);
        if (message) send(message);
      });
      list.appendChild(item);
    }
  }

  function refreshSessions() {
    const call = invoke();
    if (!call) {
      note('Bridge not ready.');
      return Promise.resolve();
    }
    note('Loading…');
    return call('list_chat_sessions', {}).then(renderSessions, (err) => note(sessionsErrorText(err), 'sessions-note error'));
  }

  function openSessionsPopover() {
    popover.hidden = false;
    refreshSessions();
  }

  trigger.addEventListener('click', () => {
    if (isOpen()) {
      closeSessionsPopover();
      return;
    }
    openSessionsPopover();
  });
  refreshButton.addEventListener('click', () => refreshSessions());
  closeOnOutsidePress(doc, () => [popover, trigger], isOpen, closeSessionsPopover);

  return { closeSessionsPopover, refreshSessions };
}

// A row of pills kept by id: pills are updated in place, new ones added at
// the end, vanished ones removed.
function syncPills(list, items, make, update) {
  const existing = new Map();
  for (const node of Array.from(list.children)) existing.set(node.dataset.id, node);
  const keep = new Set();
  for (const item of items) {
    keep.add(item.id);
    let node = existing.get(item.id);
    if (!node) {
      node = make(item);
      node.dataset.id = item.id;
    }
    update(node, item);
    list.appendChild(node);
  }
  for (const [id, node] of existing) if (!keep.has(id)) node.remove();
}

// The scheduled follow-ups row.
export function createFollowupsRow({ doc, row, count, list, send }) {
  return {
    renderFollowups(followups) {
      if (!followups.length) {
        row.hidden = true;
        list.replaceChildren();
        return;
      }
      count.textContent = String(followups.length);
      syncPills(list, followups.map((f) => followupPill(f)), (pill) => {
        const node = el(doc, 'div', 'pill followup-pill');
        node.appendChild(el(doc, 'span', 'pill-text'));
        node.appendChild(el(doc, 'span', 'pill-when'));
        const x = node.appendChild(el(doc, 'button', 'pill-cancel', '×'));
        x.type = 'button';
        x.title = 'Cancel this scheduled follow-up';
        x.addEventListener('click', () => send(node.cancelMessage));
        return node;
      }, (node, pill) => {
        node.children[0].textContent = pill.text;
        node.children[0].title = pill.title;
        node.children[1].textContent = pill.when;
        node.cancelMessage = pill.cancel;
      });
      row.hidden = false;
    },
  };
}

// The queued messages row; `remove(id)` drops one message.
export function createQueuedRow({ doc, row, count, list, remove }) {
  return {
    render(items) {
      if (!items.length) {
        row.hidden = true;
        list.replaceChildren();
        return;
      }
      count.textContent = String(items.length);
      syncPills(list, items.map((m) => ({ id: String(m.id), text: m.text, n: m.id })), (item) => {
        const node = el(doc, 'div', 'pill queued-pill');
        node.appendChild(el(doc, 'span', 'pill-text'));
        const x = node.appendChild(el(doc, 'button', 'pill-cancel', '×'));
        x.type = 'button';
        x.title = 'Cancel this queued message';
        x.addEventListener('click', () => remove(item.n));
        return node;
      }, (node, item) => {
        node.children[0].textContent = item.text;
        node.children[0].title = item.text;
      });
      row.hidden = false;
    },
  };
}
