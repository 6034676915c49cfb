// The chat input's rules apart from the elements: whether a submitted text
// goes out, waits in the queue or is refused, the queue itself, the recall
// of sent messages, the keys and the input's height.

export const RECALL_LIMIT = 500;
export const INPUT_MIN_PX = 44;
export const INPUT_MAX_PX = 200;

export const SETUP_NOTICE = 'The agent isn’t set up yet. Choose and enable a backend in Settings to start chatting.';

// What a submitted text does: "send" it now, "queue" it until the agent is
// ready, or "setup" (refused: no backend is set up). The in-VM agent (also
// assumed before the host has said which backend runs) takes prompts only
// while ready; other backends take them at any time and the host decides.
export function submitDecision({ backend, ready, needsSetup }) {
  const inVm = backend === null || backend === undefined || backend === 'tessarine';
  if (!inVm || ready) return 'send';
  return needsSetup ? 'setup' : 'queue';
}

// Messages waiting for the agent, each { id, text } with ids counting up
// from 1 over the page's life.
export function createQueue() {
  let items = [];
  let seq = 0;
  return {
    get items() { return items.slice(); },
    get size() { return items.length; },
    add(text) {
      seq += 1;
      const item = { id: seq, text };
      items.push(item);
      return item;
    },
    take() { return items.length ? items.shift() : null; },
    remove(id) { items = items.filter((m) => m.id !== id); },
    clear() { items = []; },
  };
}

// The sent messages the arrow keys bring back. `index` runs from 0 to the
// number of entries (the end, where the input holds the user's draft).
export function createRecall(limit = RECALL_LIMIT) {
  let entries = [];
  let index = 0;
  let draft = '';
  return {
    get entries() { return entries.slice(); },
    get index() { return index; },
    remember(text) {
      if (text && entries[entries.length - 1] !== text) {
        entries.push(text);
        if (entries.length > limit) entries = entries.slice(entries.length - limit);
      }
      index = entries.length;
    },
    // The older entry for the arrow up, or null when there is none; leaving
    // the end keeps `current` as the draft.
    up(current) {
      if (!entries.length || index <= 0) return null;
      if (index >= entries.length) draft = current;
      index -= 1;
      return entries[index];
    },
    // The newer entry for the arrow down, the draft past the newest, or
    // null at the end.
    down() {
      if (index >= entries.length) return null;
      index += 1;
      return index === entries.length ? draft : entries[index];
    },
    // The user typed: back to the end, no draft.
    edited() {
      index = entries.length;
      draft = '';
    },
    clear() {
      entries = [];
      index = 0;
      draft = '';
    },
  };
}

// Whether the caret at `caret` is on the first / last line of `value`.
export function caretOnFirstLine(value, caret) {
  return !String(value).slice(0, caret).includes('\n');
}

export function caretOnLastLine(value, caret) {
  return !String(value).slice(caret).includes('\n');
}

// What a key on the input means when the palette did not take it: "submit",
// "cancel" (interrupt the agent), "up" or "down" (recall), or null.
export function composerKeyAction(key, { ready, value, caret }) {
  if (key.isComposing) return null;
  switch (key.key) {
    case 'Enter': return key.shiftKey ? null : 'submit';
    case 'Escape': return ready ? null : 'cancel';
    case 'ArrowUp':
    case 'ArrowDown': {
      if (key.shiftKey || key.ctrlKey || key.metaKey || key.altKey) return null;
      if (key.key === 'ArrowUp') return caretOnFirstLine(value, caret) ? 'up' : null;
      return caretOnLastLine(value, caret) ? 'down' : null;
    }
    default: return null;
  }
}

export function inputHeight(contentHeight) {
  return Math.min(INPUT_MAX_PX, Math.max(INPUT_MIN_PX, contentHeight));
}

// Where submitted texts go: sent, queued until the agent is ready, or
// refused while no backend is set up. The agent's readiness is tracked here:
// each change to ready releases one queued message.
//   send(message)        posts a chat_send message
//   notice(text)         a notice in the transcript (no waiting dots)
//   log(...parts)        console output
//   changed()            the queue changed (redraw its row)
export function createOutbox({ send, notice = () => {}, log = () => {}, changed = () => {} }) {
  const queue = createQueue();
  let ready = false;
  return {
    get ready() { return ready; },
    get queued() { return queue.items; },
    // Answers what became of `text` ("send", "queue", "setup"), or null
    // when it was blank.
    submit(text, { backend, needsSetup }) {
      const t = String(text ?? '').trim();
      if (!t) return null;
      const decision = submitDecision({ backend, ready, needsSetup });
      log('[chat] submit', JSON.stringify(t.slice(0, 40)), { decision, backend: backend ?? null, ready, needsSetup });
      if (decision === 'send') send({ type: 'send', text: t });
      else if (decision === 'setup') notice(SETUP_NOTICE);
      else {
        queue.add(t);
        changed();
      }
      return decision;
    },
    // The status line changed; answers whether the agent just became ready.
    setReady(isReady) {
      const became = isReady && !ready;
      ready = isReady;
      if (became) {
        const next = queue.take();
        if (next) {
          changed();
          send({ type: 'send', text: next.text });
        }
      }
      return became;
    },
    remove(id) {
      queue.remove(id);
      changed();
    },
    clear() {
      queue.clear();
      changed();
    },
  };
}
