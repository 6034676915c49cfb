// The chat page's main script: builds the transcript interface `chat`, wires
// the input, the header and its popovers, hands the host's events to their
// handlers and says "ready". Everything reaches the program through the
// bridge shim (chat-shim.js), which has run before this module.
import { renderMarkdown } from './chat-markdown.js';
import { composerKeyAction, createOutbox, createRecall, inputHeight } from './chat-composer.js';
import {
  createChatEvents, createFollowupPoll, noteFollowups, replayActiveSession,
} from './chat-events.js';
import {
  createFollowupsRow, createModelPicker, createQueuedRow, createSessionsPopover, createSlashPalette,
} from './chat-pickers-view.js';
import { normalizeCommands } from './chat-pickers.js';
import { createTaskTags } from './chat-transcript-model.js';
import { createTranscript } from './chat-transcript.js';

const FOLLOWUP_POLL_MS = 5000;
const EMPTY_TEXTS = {
  ready: ['Ask anything', 'The agent can answer questions about Lunaric and run commands inside your VM.'],
  setup: ['Set up the agent', 'Choose and enable a backend in Settings to start chatting.'],
};

const $ = (id) => document.getElementById(id);
const input = $('input');
const statusEl = $('status');
const framed = window.self !== window.top;
const send = (message) => window.__lunaricChatBridge.postMessage(message);
const bridge = () => (typeof window.bridgeInvoke === 'function' ? window.bridgeInvoke : null);

const tags = createTaskTags();
const recall = createRecall();
let didReplaySession = false;

function resizeInput() {
  input.style.height = 'auto';
  input.style.height = `${inputHeight(input.scrollHeight)}px`;
}

const queuedRow = createQueuedRow({
  doc: document, row: $('queued-messages'), count: $('queued-messages-count'), list: $('queued-messages-list'),
  remove: (id) => outbox.remove(id),
});

const outbox = createOutbox({
  send,
  notice: (text) => chat.appendSystem(text, { thinking: false }),
  log: (...parts) => console.log(...parts),
  changed: () => queuedRow.render(outbox.queued),
});

const transcript = createTranscript({
  doc: document,
  messages: $('messages'),
  empty: $('empty'),
  jump: $('jump-latest'),
  renderMarkdown,
  hasSelection: () => {
    const sel = window.getSelection ? window.getSelection() : null;
    return Boolean(sel && !sel.isCollapsed && String(sel) !== '');
  },
  onUserMessage: (text) => recall.remember(text),
  onClear: () => {
    outbox.clear();
    recall.clear();
  },
});

const modelPicker = createModelPicker({
  doc: document,
  trigger: $('model-trigger'),
  nameEl: $('model-name'),
  popover: $('model-popover'),
  providerEl: $('model-popover-provider'),
  list: $('model-list'),
  send,
});

const sessions = createSessionsPopover({
  doc: document,
  trigger: $('sessions-trigger'),
  popover: $('sessions-popover'),
  list: $('sessions-list'),
  refreshButton: $('sessions-refresh'),
  invoke: bridge,
  send,
  warn: (...parts) => console.warn(...parts),
});

const followupsRow = createFollowupsRow({
  doc: document, row: $('scheduled-followups'), count: $('scheduled-followups-count'), list: $('scheduled-followups-list'),
  send,
});

function submit() {
  const text = input.value.trim();
  if (!text) return;
  input.value = '';
  resizeInput();
  palette.closeSlashPalette();
  outbox.submit(text, { backend: events.state.lastSessionBackend, needsSetup: events.state.needsSetup });
}

const palette = createSlashPalette({ doc: document, win: window, input, submit, resize: resizeInput });

const chat = {
  ...transcript,
  setAvailableCommands(list) {
    palette.setCommands(normalizeCommands(list));
  },
  setNeedsSetup(flag) {
    const [title, body] = flag ? EMPTY_TEXTS.setup : EMPTY_TEXTS.ready;
    $('empty-title').textContent = title;
    $('empty-body').textContent = body;
    modelPicker.setNeedsSetup(flag);
  },
  setStatus(text) {
    statusEl.textContent = text;
    const becameReady = outbox.setReady(text === 'ready');
    if (becameReady && !didReplaySession) {
      didReplaySession = true;
      replayActiveSession({
        backend: events.state.lastSessionBackend,
        invoke: (cmd, args) => window.bridgeInvoke(cmd, args),
        chat,
        tags,
        debug: (...parts) => console.debug(...parts),
      });
    }
  },
  setProviderInfo(provider, model, models) {
    modelPicker.setInfo(provider, model, models);
  },
  setScheduledFollowups(text) {
    followupsRow.renderFollowups(noteFollowups(text, { chat, tags }));
  },
};

const poll = createFollowupPoll({
  invoke: (cmd, args) => window.bridgeInvoke(cmd, args),
  usable: () => Boolean(bridge() && window.chat),
  show: (list) => chat.setScheduledFollowups(JSON.stringify(list)),
});

const events = createChatEvents({
  chat,
  tags,
  framed,
  refreshFollowups: () => poll.refreshScheduledPills(),
  warn: (...parts) => console.warn(...parts),
  log: (...parts) => console.log(...parts),
});

input.addEventListener('input', () => {
  recall.edited();
  palette.refreshSlashPalette();
  resizeInput();
});

input.addEventListener('keydown', (e) => {
  if (palette.handleKey(e)) return;
  const action = composerKeyAction(e, { ready: outbox.ready, value: input.value, caret: input.selectionStart });
  if (action === 'submit') {
    e.preventDefault();
    submit();
  } else if (action === 'cancel') {
    send({ type: 'cancel' });
    chat.appendSystem('Interrupted.');
    chat.clearThinking();
    events.clearForegroundStatus();
  } else if (action === 'up' || action === 'down') {
    const text = action === 'up' ? recall.up(input.value) : recall.down();
    if (text === null) return;
    e.preventDefault();
    input.value = text;
    input.setSelectionRange(text.length, text.length);
    resizeInput();
  }
});

$('reset').addEventListener('click', () => send({ type: 'reset' }));

document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  modelPicker.closeModelPopover();
  sessions.closeSessionsPopover();
});

window.chat = chat;
window.clearForegroundStatus = events.clearForegroundStatus;
window.noteSubAgentStarted = events.noteSubAgentStarted;
window.noteSubAgentFinished = events.noteSubAgentFinished;
for (const name of ['lastStatusText', 'lastSessionBackend', 'needsSetup']) {
  Object.defineProperty(window, name, { get: () => events.state[name], configurable: true });
}
window.__chatEventHandlers = {
  'chat-event': events.handleChatEvent,
  'chat-notification': events.handleChatNotification,
  'agent-ws-event': events.handleAgentWsEvent,
};

resizeInput();
send({ type: 'ready' });
poll.refreshScheduledPills();
window.setInterval(() => poll.refreshScheduledPills(), FOLLOWUP_POLL_MS);
