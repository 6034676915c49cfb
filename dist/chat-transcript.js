// The chat transcript's elements: user and agent messages, notices, errors,
// background replies, tool calls, reasoning blocks, the waiting dots and the
// activity pill, and the scrolling that follows new content. Text from the
// agent or the host goes in as text; only the markdown renderer's output is
// put in as markup.
import {
  createStreamedBody, thoughtBadge, toolBadge, trailingDismissals,
} from './chat-transcript-model.js';

export const STICK_THRESHOLD = 48;
// An agent message whose markup is longer than this is laid out without
// breaking inside words, and scrolls sideways where a word is too long:
// breaking anywhere makes the engine weigh every character of an overlong
// word, which for a message of many megabytes costs gigabytes and brings
// the page down.
export const OVERSIZED_MARKUP = 256 * 1024;
// The waiting dots and the activity pill come into view once a wait has
// lasted this long: an answer that comes sooner never flashes them, and the
// page draws nothing in the moments when the first words are on their way.
export const INDICATOR_DELAY_MS = 150;

// Builds the transcript inside `messages` (which scrolls) around its empty
// state `empty`.
//   doc                      the document
//   jump                     the "Jump to latest" button
//   renderMarkdown(text)     markup for an agent message's text
//   requestFrame, cancelFrame   animation frames (window's by default)
//   setTimer, clearTimer     time-outs (window's by default)
//   hasSelection()           whether the user has text selected
//   onUserMessage(text)      a user message was added (for the recall list)
//   onClear()                the transcript was emptied
export function createTranscript({
  doc, messages, empty, jump, renderMarkdown,
  requestFrame = (fn) => window.requestAnimationFrame(fn),
  cancelFrame = (handle) => window.cancelAnimationFrame(handle),
  setTimer = (fn, ms) => window.setTimeout(fn, ms),
  clearTimer = (handle) => window.clearTimeout(handle),
  hasSelection = () => false,
  onUserMessage = () => {},
  onClear = () => {},
}) {
  let openAgent = null;
  let lastCompletedAgent = null;
  let thinking = null;
  let thinkingWanted = false;
  let activeStatus = null;
  let indicatorTimer = null;
  let thought = null;
  let toolCalls = new Map();
  const bodies = new WeakMap();
  let stick = true;
  let scrollFrame = null;
  let scrollForced = false;

  function el(tag, className, text) {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // Adds an item, keeping the activity pill last.
  function add(node) {
    if (empty) empty.hidden = true;
    if (activeStatus && activeStatus.parentNode === messages) messages.insertBefore(node, activeStatus);
    else messages.appendChild(node);
    return node;
  }

  function distanceFromEnd() {
    return messages.scrollHeight - messages.scrollTop - messages.clientHeight;
  }

  function noteScroll() {
    stick = distanceFromEnd() <= STICK_THRESHOLD;
    if (jump) jump.hidden = stick;
  }

  // Scrolls to the end after layout, when the user is at the end or `force`.
  function scrollToEnd(force = false) {
    if (!force && !stick) return;
    scrollForced = scrollForced || force;
    if (scrollFrame !== null) return;
    scrollFrame = requestFrame(() => {
      scrollFrame = null;
      scrollForced = false;
      messages.scrollTop = messages.scrollHeight;
      stick = true;
      if (jump) jump.hidden = true;
    });
  }

  messages.addEventListener('scroll', noteScroll);
  if (jump) jump.addEventListener('click', () => scrollToEnd(true));

  // Puts in the waiting dots and the activity pill asked for since the
  // indicators' delay began.
  function showIndicators() {
    indicatorTimer = null;
    const dots = thinkingWanted && !thinking;
    const pill = activeStatus !== null && activeStatus.parentNode !== messages;
    if (dots) {
      thinking = el('div', 'bubble thinking');
      for (let i = 0; i < 3; i++) thinking.appendChild(el('span', 'dot'));
      add(thinking);
    }
    if (pill) messages.appendChild(activeStatus);
    if (dots || pill) scrollToEnd();
  }

  function indicatorsLater() {
    if (indicatorTimer === null) indicatorTimer = setTimer(showIndicators, INDICATOR_DELAY_MS);
  }

  function clearThinking() {
    thinkingWanted = false;
    if (thinking) thinking.remove();
    thinking = null;
  }

  function showThinking() {
    thinkingWanted = true;
    if (thinking) scrollToEnd();
    else indicatorsLater();
  }

  function setActiveStatus(text) {
    if (!text) {
      if (activeStatus) activeStatus.remove();
      activeStatus = null;
      return;
    }
    if (!activeStatus) {
      activeStatus = el('div', 'active-status');
      activeStatus.appendChild(el('span', 'active-dot'));
      activeStatus.appendChild(el('span', 'active-label'));
    }
    activeStatus.lastChild.textContent = text;
    if (activeStatus.parentNode === messages) {
      messages.appendChild(activeStatus);
      scrollToEnd();
    } else {
      indicatorsLater();
    }
  }

  // Ends the open agent message without making it the last completed one;
  // its text is rendered in full now.
  function detachAgent() {
    if (openAgent) bodies.get(openAgent).flush();
    openAgent = null;
  }

  function appendUserMessage(text) {
    const node = el('div', 'bubble user', text);
    node.setAttribute('data-testid', 'chat-user-bubble');
    add(node);
    detachAgent();
    scrollToEnd(true);
    onUserMessage(text);
  }

  function beginAgentBubble() {
    clearThinking();
    const node = el('div', 'bubble agent');
    node.appendChild(el('div', 'bubble-label', 'Agent'));
    const body = node.appendChild(el('div', 'md'));
    bodies.set(node, createStreamedBody({
      render: renderMarkdown,
      paint: (markup) => {
        node.classList.toggle('oversized', markup.length > OVERSIZED_MARKUP);
        body.innerHTML = markup;
      },
      requestFrame,
      cancelFrame,
      hidden: () => doc.hidden === true,
      whenShown: (fn) => {
        const shown = () => {
          if (doc.hidden) return;
          doc.removeEventListener('visibilitychange', shown);
          fn();
        };
        doc.addEventListener('visibilitychange', shown);
      },
    }));
    add(node);
    openAgent = node;
    scrollToEnd();
    return node;
  }

  function appendAgentChunk(text) {
    if (!openAgent) beginAgentBubble();
    bodies.get(openAgent).append(String(text ?? ''));
    scrollToEnd();
  }

  function closeThought() {
    thought = null;
  }

  function closeAgentBubble() {
    if (openAgent) {
      bodies.get(openAgent).flush();
      lastCompletedAgent = openAgent;
      openAgent = null;
    }
    closeThought();
    clearThinking();
  }

  function appendSystem(text, opts = {}) {
    clearThinking();
    const node = el('div', 'bubble system', text);
    node.setAttribute('data-testid', 'chat-system-bubble');
    add(node);
    detachAgent();
    if (opts.thinking !== false) showThinking();
    else scrollToEnd();
  }

  function appendError(text, opts = {}) {
    clearThinking();
    const node = el('div', opts.connection ? 'bubble error connection' : 'bubble error', text);
    add(node);
    detachAgent();
    scrollToEnd();
  }

  function dismissTrailingErrors() {
    const items = Array.from(messages.children).filter((n) => n !== empty && n !== thinking);
    const described = items.map((n) => ({
      bubble: n.classList.contains('bubble'),
      connection: n.classList.contains('error') && n.classList.contains('connection'),
      system: n.classList.contains('system'),
      text: n.textContent,
    }));
    for (const i of trailingDismissals(described)) items[i].remove();
  }

  function appendReply(text, opts = {}) {
    clearThinking();
    const node = el('div', 'bubble reply');
    const tag = typeof opts.tag === 'string' && opts.tag.trim() ? opts.tag.trim() : '↳ reply';
    node.appendChild(el('div', 'reply-tag', tag));
    if (typeof opts.preview === 'string' && opts.preview.trim()) node.appendChild(el('blockquote', 'reply-preview', opts.preview));
    node.appendChild(el('div', 'reply-text', text));
    add(node);
    detachAgent();
    scrollToEnd();
  }

  function setBadge(item, status) {
    const badge = toolBadge(status);
    item.badge.textContent = badge.text;
    item.badge.className = `tool-badge ${badge.tone}`;
  }

  function beginToolCall(id, name, title, summary, status) {
    clearThinking();
    const key = id ? String(id) : '';
    let item = key ? toolCalls.get(key) : null;
    if (!item) {
      const node = el('div', 'bubble tool');
      const head = node.appendChild(el('div', 'tool-head'));
      head.appendChild(el('span', 'tool-caret', '▶'));
      const label = head.appendChild(el('span', 'tool-title'));
      const args = head.appendChild(el('span', 'tool-summary'));
      const badge = head.appendChild(el('span', 'tool-badge'));
      const body = node.appendChild(el('div', 'tool-body'));
      body.hidden = true;
      body.appendChild(el('em', 'tool-empty', '(no output)'));
      head.addEventListener('click', () => {
        const open = !node.classList.contains('open');
        node.classList.toggle('open', open);
        body.hidden = !open;
      });
      item = { node, label, args, badge, body, name: String(name ?? '') };
      add(node);
      if (key) toolCalls.set(key, item);
    }
    item.name = String(name ?? '');
    item.label.textContent = title || name || '';
    item.args.textContent = summary || '';
    item.args.title = summary || '';
    setBadge(item, status || 'running');
    detachAgent();
    showThinking();
  }

  function updateToolCall(id, status, content) {
    const item = id ? toolCalls.get(String(id)) : null;
    if (!item) return;
    if (status) setBadge(item, status);
    if (content) item.body.textContent = content;
  }

  function appendThought(text) {
    const chunk = String(text ?? '');
    if (!thought) {
      const node = el('div', 'thought');
      const head = node.appendChild(el('div', 'thought-head'));
      head.appendChild(el('span', 'thought-caret', '▶'));
      head.appendChild(el('span', 'thought-label', 'Thinking…'));
      const badge = head.appendChild(el('span', 'thought-badge', '0 t'));
      const body = node.appendChild(el('div', 'thought-body'));
      body.hidden = true;
      node.addEventListener('click', () => {
        if (hasSelection()) return;
        const open = !node.classList.contains('open');
        node.classList.toggle('open', open);
        body.hidden = !open;
        if (open) body.scrollTop = body.scrollHeight;
      });
      thought = { node, badge, body, count: 0 };
      add(node);
    }
    thought.body.appendChild(doc.createTextNode(chunk));
    thought.body.scrollTop = thought.body.scrollHeight;
    thought.count += chunk.length;
    thought.badge.textContent = thoughtBadge(thought.count);
    scrollToEnd();
  }

  function clearMessages() {
    const body = doc.body;
    if (body) {
      body.classList.add('chat-resetting');
      requestFrame(() => body.classList.remove('chat-resetting'));
    }
    clearThinking();
    for (const node of Array.from(messages.children)) if (node !== empty) node.remove();
    if (empty) empty.hidden = false;
    openAgent = null;
    lastCompletedAgent = null;
    toolCalls = new Map();
    thought = null;
    activeStatus = null;
    if (indicatorTimer !== null) clearTimer(indicatorTimer);
    indicatorTimer = null;
    onClear();
  }

  return {
    setActiveStatus,
    showThinking,
    clearThinking,
    appendUserMessage,
    beginAgentBubble,
    appendAgentChunk,
    closeAgentBubble,
    appendSystem,
    appendError,
    dismissTrailingErrors,
    appendReply,
    beginToolCall,
    updateToolCall,
    appendThought,
    clearMessages,
    // The open agent message, else the one closed last, else null.
    recentAgentMessage: () => openAgent || lastCompletedAgent,
    // The visible text of an agent message.
    messageText: (node) => {
      if (!node || !node.lastChild) return '';
      if (bodies.has(node)) bodies.get(node).settle();
      return node.lastChild.textContent;
    },
    // The tool name a tool call's item was made for, or null.
    toolCallName: (id) => (id && toolCalls.has(String(id)) ? toolCalls.get(String(id)).name : null),
    scrollToEnd,
  };
}
