// The chat transcript's rules apart from the elements: badges and labels,
// which trailing items a recovered connection takes away, how an agent
// message's streamed text is rendered, and which message a background
// reply quotes.

export const DISCONNECT_NOTICE = 'Agent disconnected. Reset to reconnect.';

// The badge of a tool call's reported status: its text and its tone
// ("done", "failed" or "running").
export function toolBadge(status) {
  const s = String(status ?? '').toLowerCase();
  if (s === 'completed' || s === 'success' || s === 'ok') return { text: 'done', tone: 'done' };
  if (s === 'failed' || s === 'error') return { text: 'failed', tone: 'failed' };
  if (s === '' || s === 'pending' || s === 'in_progress' || s === 'running') return { text: 'running', tone: 'running' };
  return { text: String(status), tone: 'running' };
}

// The token estimate of a reasoning block of `count` UTF-16 code units.
export function thoughtBadge(count) {
  return `${Math.max(1, Math.round(count / 4))} t`;
}

// The activity pill's label while background sub-agents run.
export function workingLabel(subAgents) {
  if (subAgents <= 0) return 'Working…';
  if (subAgents === 1) return 'Working… (1 sub-agent)';
  return `Working… (${subAgents} sub-agents)`;
}

// Whether a status text speaks of the connection rather than of a turn.
export function isConnectionStatus(text) {
  return text === 'disconnected' || text === 'connecting…' || (typeof text === 'string' && text.startsWith('error'));
}

// The positions of the items a recovered connection takes away: walking
// back from the last item over `items` ({ bubble, connection, system, text }),
// connection errors and disconnect notices go; items that are not bubbles
// are passed over; any other bubble ends the walk.
export function trailingDismissals(items) {
  const gone = [];
  for (let i = items.length - 1; i >= 0; i--) {
    const it = items[i];
    if (!it.bubble) continue;
    if (it.connection || (it.system && String(it.text ?? '').trim() === DISCONNECT_NOTICE)) {
      gone.push(i);
      continue;
    }
    break;
  }
  return gone;
}

// The quoted preview of a message's text: trimmed, at most 160 characters
// and "…"; null when nothing is left.
export function replyPreview(text) {
  const t = String(text ?? '').trim();
  if (!t) return null;
  return t.length > 160 ? `${t.slice(0, 160)}…` : t;
}

// One agent message's body while text streams into it. Chunks gather in the
// raw text and are rendered at most once per animation frame, and a long
// message, whose every rendering takes the whole text again, is rendered
// less often: after a rendering that took t, the next waits until 2t have
// passed, so rendering never takes more than a third of the time however
// big the message grows. flush() renders at once (a closed message is
// complete when it returns), unless the page is hidden: nobody can see it
// then, and a hidden page's rendering of a long message holds up every
// page of its web process, so it waits until the page is shown again, or
// until settle() asks for the markup.
//   render(text) -> markup      the markdown renderer
//   paint(markup)               puts the markup into the body
//   requestFrame(fn) -> handle, cancelFrame(handle)
//   now() -> ms                 a clock (performance.now)
//   hidden() -> bool            whether the page is hidden
//   whenShown(fn)               calls fn once, the next time the page is shown
export function createStreamedBody({
  render, paint, requestFrame, cancelFrame, now = () => performance.now(),
  hidden = () => false, whenShown = () => {},
}) {
  let raw = '';
  let frame = null;
  let notBefore = 0;
  let drawn = true; // the painted markup is that of the whole raw text
  let waitingToBeShown = false;
  function draw() {
    const start = now();
    paint(render(raw));
    drawn = true;
    const end = now();
    notBefore = end + 2 * (end - start);
  }
  function onFrame() {
    if (now() < notBefore) {
      frame = requestFrame(onFrame);
      return;
    }
    frame = null;
    draw();
  }
  function settle() {
    if (frame !== null) {
      cancelFrame(frame);
      frame = null;
    }
    if (!drawn) draw();
  }
  return {
    get text() { return raw; },
    append(text) {
      raw += text;
      drawn = false;
      if (frame !== null) return;
      frame = requestFrame(onFrame);
    },
    flush() {
      if (frame !== null) {
        cancelFrame(frame);
        frame = null;
      }
      if (!hidden()) {
        draw();
        return;
      }
      if (drawn || waitingToBeShown) return;
      waitingToBeShown = true;
      whenShown(() => {
        waitingToBeShown = false;
        settle();
      });
    },
    // Renders now whatever is not rendered yet.
    settle,
  };
}

// Which agent message announced which scheduled task, and which of them a
// background reply has already quoted. Messages are opaque handles.
export function createTaskTags() {
  const taskOf = new Map();
  const byTask = new Map();
  const tagged = [];
  const replied = new Set();
  const seenIds = new Set();
  return {
    taskOf(handle) { return taskOf.has(handle) ? taskOf.get(handle) : null; },
    tag(handle, taskId) {
      const id = String(taskId);
      if (!taskOf.has(handle)) tagged.push(handle);
      taskOf.set(handle, id);
      byTask.set(id, handle);
    },
    // Whether `taskId` is new to the page (and remembers it).
    firstSight(taskId) {
      const id = String(taskId);
      if (seenIds.has(id)) return false;
      seenIds.add(id);
      return true;
    },
    // The message a reply to `taskId` quotes: the one that announced the
    // task; with `fallback`, else the first tagged one not yet replied to.
    originFor(taskId, { fallback = false } = {}) {
      if (taskId !== null && taskId !== undefined && taskId !== '' && byTask.has(String(taskId))) return byTask.get(String(taskId));
      if (!fallback) return null;
      return tagged.find((h) => !replied.has(h)) ?? null;
    },
    isReplied(handle) { return replied.has(handle); },
    markReplied(handle) { replied.add(handle); },
  };
}
