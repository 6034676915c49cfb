// What the chat page does with the host's events ("chat-event",
// "chat-notification", "agent-ws-event"), with the replay of the active
// session and the tagging of messages that announce scheduled tasks. The
// handlers act only through the transcript interface they are given.
import { activeChatId, followupsFromTasks, parseFollowups } from './chat-pickers.js';
import {
  DISCONNECT_NOTICE, isConnectionStatus, replyPreview, workingLabel,
} from './chat-transcript-model.js';

export const DISCONNECT_DELAY_MS = 800;
const WS_LOG_PAYLOAD_MAX = 220;
const SHOWN_WS_STATES = ['final', 'error', 'aborted'];

const textOf = (v) => (typeof v === 'string' ? v : '');

function firstText(...values) {
  for (const v of values) if (typeof v === 'string' && v !== '') return v;
  return '';
}

// Reads one frame of the agent's event stream:
//   null                      not an event frame (ignored)
//   { log: null }             a heartbeat (ignored quietly)
//   { log: [...] }            logged only
//   { log: [...], show }      a finished background run to show, with
//                             show = { state, sessionKey, text, taskId }
export function readWsFrame(raw) {
  let frame = raw;
  if (typeof frame === 'string') {
    try { frame = JSON.parse(frame); } catch { return null; }
  }
  if (!frame || typeof frame !== 'object' || frame.type !== 'event') return null;
  const event = frame.event;
  if (event === 'tick') return { log: null };
  const data = frame.payload && typeof frame.payload === 'object' ? frame.payload : {};
  let json = '';
  try { json = JSON.stringify(data) ?? ''; } catch { json = ''; }
  const log = ['[ws-event]', event, json.slice(0, WS_LOG_PAYLOAD_MAX)];
  if (event !== 'chat' || !SHOWN_WS_STATES.includes(data.state)) return { log };
  const content = data.message && Array.isArray(data.message.content) ? data.message.content : [];
  const text = content
    .filter((c) => c && (c.type === 'text' || c.kind === 'text') && typeof c.text === 'string')
    .map((c) => c.text)
    .join('') || firstText(data.errorMessage, data.error_message);
  const taskId = data.task_id ?? data.taskId ?? null;
  return {
    log,
    show: {
      state: data.state,
      sessionKey: firstText(data.sessionKey, data.session_key, data.legacy_session_key, data.key),
      text,
      taskId: taskId === null ? null : String(taskId),
    },
  };
}

// Whether a finished tool call started a background sub-agent: a
// "sessions_spawn" call whose output accepted a run.
export function startsSubAgent(toolName, status, content) {
  if (toolName !== 'sessions_spawn' || String(status ?? '').toLowerCase() !== 'completed' || !content) return false;
  try {
    const out = JSON.parse(content);
    return Boolean(out && out.status === 'accepted' && typeof out.run_id === 'string' && out.run_id !== '');
  } catch {
    return false;
  }
}

// The event handlers and the state they keep.
//   chat          the transcript interface
//   tags          the task tags (createTaskTags)
//   framed        whether the page runs in the main window's frame
//   refreshFollowups()  re-reads the scheduled follow-ups
//   setTimer(fn, ms) -> handle, clearTimer(handle)
//   warn(...), log(...)  console output
export function createChatEvents({
  chat, tags, framed = false, refreshFollowups = () => {},
  setTimer = (fn, ms) => setTimeout(fn, ms), clearTimer = (h) => clearTimeout(h),
  warn = () => {}, log = () => {},
}) {
  const state = {
    lastStatusText: null,
    lastSessionBackend: null,
    needsSetup: false,
    subAgents: 0,
  };
  let pendingDisconnect = null;

  function clearForegroundStatus() {
    chat.setActiveStatus(state.subAgents > 0 ? workingLabel(state.subAgents) : '');
  }

  function noteSubAgentStarted() {
    state.subAgents += 1;
    chat.setActiveStatus(workingLabel(state.subAgents));
  }

  function noteSubAgentFinished() {
    state.subAgents = Math.max(0, state.subAgents - 1);
    clearForegroundStatus();
  }

  function cancelDisconnectNotice() {
    if (pendingDisconnect !== null) clearTimer(pendingDisconnect);
    pendingDisconnect = null;
  }

  function onSessionStart(p) {
    const backend = p.backend === undefined || p.backend === null ? 'tessarine' : String(p.backend);
    chat.setProviderInfo(textOf(p.provider), textOf(p.model), Array.isArray(p.models) ? p.models : [], backend);
    state.needsSetup = p.needs_setup === true;
    chat.setNeedsSetup(state.needsSetup);
    const seen = state.lastSessionBackend;
    if ((seen !== null && backend !== seen) || (seen === null && backend !== 'tessarine')) chat.setAvailableCommands([]);
    state.lastSessionBackend = backend;
  }

  function onStatusLine(text) {
    if (pendingDisconnect !== null && (text === 'connecting…' || text === 'ready')) cancelDisconnectNotice();
    const previous = state.lastStatusText;
    chat.setStatus(text);
    if (text === 'ready' && isConnectionStatus(previous)) {
      chat.dismissTrailingErrors();
      chat.appendSystem('Agent ready.');
      chat.clearThinking();
    }
    if (text !== 'thinking…') {
      chat.clearThinking();
      clearForegroundStatus();
    }
    state.lastStatusText = text;
  }

  function onToolCallUpdate(p) {
    const id = textOf(p.id);
    const status = textOf(p.status);
    const content = textOf(p.content);
    chat.updateToolCall(id, status, content);
    const s = status.toLowerCase();
    if (state.lastStatusText === 'thinking…' && ['completed', 'success', 'failed', 'error'].includes(s)) {
      chat.setActiveStatus('Working…');
    }
    if (id && startsSubAgent(chat.toolCallName(id), s, content)) noteSubAgentStarted();
  }

  function handleChatEvent(p) {
    if (!p || typeof p !== 'object') return;
    switch (p.type) {
      case 'session_start': onSessionStart(p); break;
      case 'status_line': onStatusLine(textOf(p.text)); break;
      case 'user_echo': chat.appendUserMessage(textOf(p.text)); break;
      case 'agent_chunk': chat.appendAgentChunk(textOf(p.text)); break;
      case 'agent_thought':
        chat.appendThought(textOf(p.text));
        chat.setActiveStatus('Working…');
        break;
      case 'agent_end':
        chat.closeAgentBubble();
        chat.clearThinking();
        clearForegroundStatus();
        break;
      case 'agent_error':
        chat.appendError(textOf(p.message) || 'agent error', { connection: p.connection === true });
        clearForegroundStatus();
        break;
      case 'agent_ended':
        chat.clearThinking();
        clearForegroundStatus();
        cancelDisconnectNotice();
        pendingDisconnect = setTimer(() => {
          pendingDisconnect = null;
          chat.appendSystem(DISCONNECT_NOTICE, { thinking: false });
        }, DISCONNECT_DELAY_MS);
        break;
      case 'tool_call': {
        const name = textOf(p.name);
        const title = textOf(p.title);
        chat.beginToolCall(textOf(p.id), name, title, textOf(p.summary), textOf(p.status) || 'in_progress');
        const label = title || name;
        if (label) chat.setActiveStatus(`Working on ${label}…`);
        break;
      }
      case 'tool_call_update': onToolCallUpdate(p); break;
      case 'thinking': chat.showThinking(); break;
      case 'status': chat.setActiveStatus(textOf(p.text)); break;
      case 'clear': chat.clearMessages(); break;
      case 'available_commands':
        if (Array.isArray(p.commands)) chat.setAvailableCommands(p.commands);
        break;
      default:
        warn('[lunaric-vorel] unknown chat-event', p);
        if (p.type === 'followup_cancelled' && framed) refreshFollowups();
    }
  }

  function handleChatNotification(p) {
    if (!p || typeof p !== 'object' || typeof p.message !== 'string' || !p.message) return;
    const kind = textOf(p.kind);
    const text = (kind ? `[${kind}] ` : '') + p.message;
    const level = typeof p.level === 'string' ? p.level.toLowerCase() : 'info';
    if (level === 'error') chat.appendError(text);
    else chat.appendSystem(text);
  }

  function handleAgentWsEvent(p) {
    const read = readWsFrame(p && typeof p === 'object' ? p.raw : null);
    if (!read) return;
    if (read.log) log(...read.log);
    if (!read.show) return;
    const { state: runState, sessionKey, text, taskId } = read.show;
    const origin = tags.originFor(taskId, { fallback: true });
    const preview = origin ? replyPreview(chat.messageText(origin)) : null;
    if (origin) tags.markReplied(origin);
    if (runState === 'error') {
      chat.appendError(`[${sessionKey || 'agent'}] ${text || 'background run failed'}`);
    } else {
      chat.appendReply(text || `background run ${runState}`, {
        tag: sessionKey ? `↳ ${sessionKey}` : '↳ background reply',
        preview,
      });
    }
    chat.clearThinking();
    noteSubAgentFinished();
  }

  return {
    state,
    handleChatEvent,
    handleChatNotification,
    handleAgentWsEvent,
    clearForegroundStatus,
    noteSubAgentStarted,
    noteSubAgentFinished,
  };
}

function parseMetadata(meta) {
  if (meta && typeof meta === 'object') return meta;
  if (typeof meta !== 'string') return null;
  try {
    const parsed = JSON.parse(meta);
    return parsed && typeof parsed === 'object' ? parsed : null;
  } catch {
    return null;
  }
}

function metaTaskId(meta) {
  const m = parseMetadata(meta);
  return m && m.task_id !== undefined && m.task_id !== null && m.task_id !== '' ? String(m.task_id) : null;
}

// Replays the active session's history into the transcript (the in-VM
// agent only). Failures end the replay quietly (logged at debug level).
//   backend        the last announced backend, null when none yet
//   invoke(cmd, args) -> promise
export async function replayActiveSession({ backend, invoke, chat, tags, debug = () => {} }) {
  if (backend !== null && backend !== undefined && backend !== 'tessarine') return;
  let view;
  try {
    view = await invoke('list_chat_sessions', {});
  } catch (err) {
    debug('[chat] list_chat_sessions for replay skipped', err);
    return;
  }
  if (!view || !view.active_label || !Array.isArray(view.sessions)) return;
  const session = view.sessions.find((s) => s && s.label === view.active_label);
  if (!session) return;
  let history;
  try {
    history = await invoke('load_chat_session_history', { sessionKey: session.session_key });
  } catch (err) {
    debug('[chat] transcript replay skipped', err);
    return;
  }
  const messages = history && history.messages;
  if (!Array.isArray(messages) || !messages.length) return;
  chat.clearMessages();
  const announced = new Map();
  for (const m of messages) {
    if (!m || typeof m !== 'object') continue;
    const text = firstText(m.content, m.text);
    if (!text) continue;
    const kind = m.kind ?? 'message';
    if (kind === 'scheduled_reply') {
      const taskId = metaTaskId(m.metadata);
      const origin = taskId !== null ? announced.get(taskId) ?? null : null;
      const preview = origin ? replyPreview(chat.messageText(origin)) : null;
      if (origin && !tags.isReplied(origin)) tags.markReplied(origin);
      chat.appendReply(text, { tag: taskId !== null ? `↳ task #${taskId}` : '↳ scheduled reply', preview });
    } else if (m.is_from_bot === true) {
      chat.appendAgentChunk(text);
      chat.closeAgentBubble();
      const taskId = metaTaskId(m.metadata);
      const node = chat.recentAgentMessage();
      if (taskId !== null && node) {
        announced.set(taskId, node);
        tags.tag(node, taskId);
        tags.firstSight(taskId);
      }
    } else {
      chat.appendUserMessage(text);
    }
  }
}

// Tags the newest agent message with every scheduled task seen for the first
// time, unless that message already announces one; answers the list.
export function noteFollowups(text, { chat, tags }) {
  const list = parseFollowups(text);
  for (const f of list) {
    const id = String(f.task_id);
    if (!tags.firstSight(id)) continue;
    const node = chat.recentAgentMessage();
    if (node && tags.taskOf(node) === null) tags.tag(node, id);
  }
  return list;
}

// Reads the scheduled follow-ups of the active session: the chat id is
// looked up once (until found), then the active tasks of that chat.
//   invoke(cmd, args) -> promise; usable() whether the page can ask yet;
//   show(list) the follow-ups to draw
export function createFollowupPoll({ invoke, usable = () => true, show }) {
  let chatId = null;
  return {
    get chatId() { return chatId; },
    async refreshScheduledPills() {
      if (!usable()) return;
      if (chatId === null) {
        try { chatId = activeChatId(await invoke('list_chat_sessions', {})); } catch { /* next round */ }
      }
      if (chatId === null) {
        show([]);
        return;
      }
      let list = [];
      try {
        list = followupsFromTasks(await invoke('list_scheduled_tasks', { statuses: ['active'], chatId }));
      } catch {
        list = [];
      }
      show(list);
    },
  };
}
