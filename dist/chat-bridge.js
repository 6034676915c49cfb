// The chat panel's width rules and the bridge between the main page and the
// chat page framed inside it (the frame has no page interface of its own).
import { ZOOM_DIRECTIONS } from './zoom.js';

export const PANEL_WIDTH_KEY = 'lunaric.chatPanel.width';
export const PANEL_MIN = 320;
export const PANEL_MAX = 800;
export const MAIN_PANE_MIN = 360;

// The width a drag asks for, kept within the panel's limits and leaving the
// main pane its minimum where the window allows; never below the minimum.
export function clampPanelWidth(proposed, windowWidth, sidebarWidth) {
  const limit = Math.min(PANEL_MAX, Math.max(PANEL_MIN, windowWidth - sidebarWidth - MAIN_PANE_MIN));
  return Math.round(Math.min(Math.max(proposed, PANEL_MIN), limit));
}

// The stored width when it is usable at start, else null (the default).
export function parseStoredPanelWidth(text) {
  const value = parseInt(text == null ? '' : String(text), 10);
  return Number.isFinite(value) && value >= PANEL_MIN ? value : null;
}

export const BRIDGE_COMMANDS = Object.freeze([
  'chat_send', 'list_chat_sessions', 'load_chat_session_history', 'delete_chat_session',
  'list_scheduled_tasks', 'cancel_scheduled_task',
]);

export const RELAYED_EVENTS = Object.freeze(['chat-event', 'chat-notification', 'agent-ws-event']);

// The chat page is framed from an origin of its own, the page's host with a
// "chat." label in front (vorel://localhost -> vorel://chat.localhost), which
// serves the same files: from there it cannot reach the page's interface or
// its command channel, only the bridge below. Null when the page's address
// has no host to put the label in front of.
export function chatFrameOrigin(location) {
  const protocol = location && typeof location.protocol === 'string' ? location.protocol : '';
  const host = location && typeof location.host === 'string' ? location.host : '';
  if (!protocol || !host) return null;
  return `${protocol}//chat.${host}`;
}

// The address the frame loads: `src`, a path of the page's files, on the
// frame's own origin; null when there is none.
export function chatFrameUrl(src, location) {
  const origin = chatFrameOrigin(location);
  if (!origin) return null;
  return `${origin}/${String(src).replace(/^\/+/, '')}`;
}

// A window message counts as the chat frame's only when it comes from that
// frame's window and from the frame's own origin.
export function isFromChatFrame(event, frameWindow, frameOrigin) {
  return Boolean(event && frameWindow && event.source === frameWindow && typeof frameOrigin === 'string'
    && frameOrigin !== '' && frameOrigin !== 'null' && event.origin === frameOrigin);
}

// The zoom step a window message asks of the main page: "in", "out" or
// "reset" when the message is the chat frame's (isFromChatFrame) and its data
// is an object whose `__zoom` member names one of them; null otherwise.
export function chatFrameZoomRequest(event, frameWindow, frameOrigin) {
  if (!isFromChatFrame(event, frameWindow, frameOrigin)) return null;
  const data = event.data;
  if (!data || typeof data !== 'object') return null;
  return ZOOM_DIRECTIONS.includes(data.__zoom) ? data.__zoom : null;
}

// The console line a window message carries for the main page's log: the
// text of `__chatDevLog` when the message is the chat frame's
// (isFromChatFrame); null otherwise.
export function chatFrameDevLog(event, frameWindow, frameOrigin) {
  if (!isFromChatFrame(event, frameWindow, frameOrigin)) return null;
  const data = event.data;
  return data && typeof data === 'object' && typeof data.__chatDevLog === 'string' ? data.__chatDevLog : null;
}

// The size of a relayed message the bridge aims at, in characters of the
// events' text.
export const RELAY_MESSAGE_CHARS = 64 * 1024;

// What one event counts for: a little for the event itself and the length
// of its payload's text members (a streamed chunk's text; nested members
// are not counted).
function eventChars(payload) {
  let chars = 64;
  if (payload && typeof payload === 'object') {
    for (const key in payload) {
      const value = payload[key];
      if (typeof value === 'string') chars += value.length;
    }
  } else if (typeof payload === 'string') {
    chars += payload.length;
  }
  return chars;
}

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// The bridge's logic, given its surroundings:
//   invoke(cmd, args) -> promise    the page interface's command call
//   frameWindow() -> window|null    the chat frame's window, null while none
//   frameOrigin                     the chat frame's origin (chatFrameOrigin)
//   post(message)                   posts to the chat frame; by default to
//                                   frameWindow(), addressed to frameOrigin only
//   zoom(direction)                 a zoom step the frame asks for
//   devLog(line)                    a console line of the frame
//   track(name, props)              analytics
//   scrub(text)                     the analytics scrubber for error texts
//   log(...parts)                   console logging
//   defer(fn)                       runs fn after the current task's events
//                                   (queueMicrotask): the events relayed in
//                                   one go reach the frame as one message
export function createChatBridge({
  invoke, post, frameWindow = () => null, frameOrigin = null, zoom = () => {}, devLog = () => {},
  track = () => {}, scrub = (t) => t, log = () => {}, defer = (fn) => queueMicrotask(fn),
}) {
  let lastErrorSignature = null;

  if (!post) {
    post = (message) => {
      const target = frameWindow();
      if (!target || !frameOrigin) return;
      try {
        target.postMessage(message, frameOrigin);
      } catch (err) {
        log('[index] post to chat frame failed', err);
      }
    };
  }

  function noteChatEvent(payload) {
    if (!payload || typeof payload !== 'object' || payload.type === undefined || payload.type === null) return;
    if (payload.type !== 'agent_error') {
      lastErrorSignature = null;
      return;
    }
    const message = payload.message == null ? '' : String(payload.message);
    const signature = `${payload.connection === true ? 'c:' : 'e:'}${message}`;
    if (signature === lastErrorSignature) return;
    lastErrorSignature = signature;
    track('agent_error', { connection: payload.connection === true, error: scrub(message) });
  }

  // Events wait in `outbox` until the task that relayed them is over: a
  // streamed answer arrives as many events at once, and one window message
  // per event would cost the frame a task each. One event goes as
  // {__chatBridge: "event", name, payload}, more as {__chatBridge: "events",
  // events: [{name, payload}, ...]}, in order. An outbox that has grown to
  // RELAY_MESSAGE_CHARS goes at once: the clone of a message of megabytes
  // writes into a buffer that grows, and is copied, many times over.
  let outbox = [];
  let outboxChars = 0;
  function flushEvents() {
    if (outbox.length === 0) return;
    const events = outbox;
    outbox = [];
    outboxChars = 0;
    post(events.length === 1 ? { __chatBridge: 'event', ...events[0] } : { __chatBridge: 'events', events });
  }

  function relayEvent(name, payload) {
    if (name === 'chat-event') noteChatEvent(payload);
    outbox.push({ name, payload });
    outboxChars += eventChars(payload);
    if (outboxChars >= RELAY_MESSAGE_CHARS) flushEvents();
    else if (outbox.length === 1) defer(flushEvents);
  }

  // A command's answer goes after the events relayed before it.
  function reply(message) {
    flushEvents();
    post(message);
  }

  // Handles one message already known to come from the chat frame; answers
  // a promise that settles once any reply has been posted.
  function handleMessage(data) {
    if (!data || typeof data !== 'object' || data.__chatBridge !== 'invoke') return Promise.resolve();
    const { cmd, id } = data;
    const hasId = id !== undefined && id !== null;
    if (!BRIDGE_COMMANDS.includes(cmd)) {
      if (hasId) reply({ __chatBridge: 'invoke_result', id, error: `cmd '${cmd}' not allowed via iframe bridge` });
      return Promise.resolve();
    }
    const args = data.args && typeof data.args === 'object' ? data.args : {};
    if (cmd === 'chat_send' && args.msg && args.msg.type === 'send') {
      const text = args.msg.text;
      track('agent_message_sent', { message_length: typeof text === 'string' ? text.length : null });
    }
    let call;
    try {
      call = Promise.resolve(invoke(cmd, args));
    } catch (err) {
      call = Promise.reject(err);
    }
    return call.then(
      (value) => { if (hasId) reply({ __chatBridge: 'invoke_result', id, value }); },
      (err) => {
        if (hasId) reply({ __chatBridge: 'invoke_result', id, error: errorText(err) });
        else log('[index] iframe invoke failed', cmd, err);
      },
    );
  }

  // Handles one window message of the main page: only the chat frame's
  // window, on the frame's origin, is heard (zoom steps, console lines and
  // command requests); everything else is ignored. Answers a promise that
  // settles once any reply has been posted.
  function handleWindowMessage(event) {
    if (!isFromChatFrame(event, frameWindow(), frameOrigin)) return Promise.resolve();
    const direction = chatFrameZoomRequest(event, frameWindow(), frameOrigin);
    if (direction) {
      zoom(direction);
      return Promise.resolve();
    }
    const line = chatFrameDevLog(event, frameWindow(), frameOrigin);
    if (line !== null) {
      devLog(line);
      return Promise.resolve();
    }
    return handleMessage(event.data);
  }

  return { relayEvent, handleMessage, handleWindowMessage };
}
