import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { INDICATOR_DELAY_MS, OVERSIZED_MARKUP, createTranscript } from './chat-transcript.js';

// Just enough of a document for the transcript: elements with classes,
// attributes, text, children and listeners. Markup written through
// innerHTML is recorded, and its text is the markup without tags.
function fakeDocument() {
  const markupWrites = [];
  class Text {
    constructor(text) { this.data = String(text); this.parentNode = null; }
    get textContent() { return this.data; }
  }
  class Element {
    constructor(tag) {
      this.tagName = tag.toUpperCase();
      this.childNodes = [];
      this.parentNode = null;
      this.attributes = {};
      this.classes = new Set();
      this.listeners = {};
      this.hidden = false;
      this.title = '';
      this.scrollTop = 0;
      this.scrollHeight = 0;
      this.clientHeight = 0;
      this.markup = null;
      const self = this;
      this.classList = {
        add: (...n) => n.forEach((c) => self.classes.add(c)),
        remove: (...n) => n.forEach((c) => self.classes.delete(c)),
        contains: (c) => self.classes.has(c),
        toggle: (c, force) => {
          const on = force === undefined ? !self.classes.has(c) : Boolean(force);
          if (on) self.classes.add(c); else self.classes.delete(c);
          return on;
        },
      };
    }
    get className() { return [...this.classes].join(' '); }
    set className(v) { this.classes = new Set(String(v).split(/\s+/).filter(Boolean)); }
    get children() { return this.childNodes.filter((n) => n instanceof Element); }
    get lastChild() { return this.childNodes[this.childNodes.length - 1] ?? null; }
    get textContent() {
      if (this.markup !== null) return this.markup.replace(/<[^>]*>/g, '').replace(/&lt;/g, '<').replace(/&amp;/g, '&');
      return this.childNodes.map((n) => n.textContent).join('');
    }
    set textContent(v) {
      this.markup = null;
      this.childNodes.forEach((n) => { n.parentNode = null; });
      this.childNodes = v === '' ? [] : [new Text(v)];
    }
    set innerHTML(v) {
      markupWrites.push(v);
      this.textContent = '';
      this.markup = String(v);
    }
    get innerHTML() { return this.markup ?? ''; }
    setAttribute(k, v) { this.attributes[k] = String(v); }
    getAttribute(k) { return this.attributes[k] ?? null; }
    appendChild(n) { return this.insertBefore(n, null); }
    insertBefore(n, ref) {
      if (n.parentNode) n.parentNode.childNodes.splice(n.parentNode.childNodes.indexOf(n), 1);
      const at = ref ? this.childNodes.indexOf(ref) : -1;
      if (at < 0) this.childNodes.push(n); else this.childNodes.splice(at, 0, n);
      n.parentNode = this;
      return n;
    }
    remove() {
      if (this.parentNode) this.parentNode.childNodes.splice(this.parentNode.childNodes.indexOf(this), 1);
      this.parentNode = null;
    }
    addEventListener(name, fn) { (this.listeners[name] ||= []).push(fn); }
    fire(name) { (this.listeners[name] || []).forEach((fn) => fn({ target: this })); }
  }
  const doc = {
    createElement: (tag) => new Element(tag),
    createTextNode: (text) => new Text(text),
    body: new Element('body'),
  };
  return { doc, markupWrites };
}

function fakeFrames() {
  let next = 1;
  const due = new Map();
  return {
    requestFrame: (fn) => { due.set(next, fn); return next++; },
    cancelFrame: (h) => { due.delete(h); },
    run() {
      const fns = [...due.values()];
      due.clear();
      fns.forEach((fn) => fn());
      return fns.length;
    },
  };
}

// Time-outs that run when the test says so, with the delays they asked for.
function fakeTimers() {
  let next = 1;
  const due = new Map();
  return {
    setTimer: (fn, ms) => { due.set(next, { fn, ms }); return next++; },
    clearTimer: (h) => { due.delete(h); },
    delays: () => [...due.values()].map((t) => t.ms),
    run() {
      const timers = [...due.values()];
      due.clear();
      timers.forEach((t) => t.fn());
      return timers.length;
    },
  };
}

// The renderer's output is recognisable: every write of markup must be one.
const render = (text) => `<p class="r">${text.replace(/&/g, '&amp;').replace(/</g, '&lt;')}</p>`;

function setup() {
  const { doc, markupWrites } = fakeDocument();
  const messages = doc.createElement('div');
  const empty = messages.appendChild(doc.createElement('div'));
  const jump = doc.createElement('button');
  const frames = fakeFrames();
  const timers = fakeTimers();
  const calls = { render: 0, user: [], cleared: 0 };
  const chat = createTranscript({
    doc, messages, empty, jump,
    renderMarkdown: (t) => { calls.render += 1; return render(t); },
    requestFrame: frames.requestFrame,
    cancelFrame: frames.cancelFrame,
    setTimer: timers.setTimer,
    clearTimer: timers.clearTimer,
    onUserMessage: (t) => calls.user.push(t),
    onClear: () => { calls.cleared += 1; },
  });
  const items = () => messages.children.filter((n) => n !== empty);
  const kinds = () => items().map((n) => n.className);
  return { doc, chat, messages, empty, jump, frames, timers, calls, markupWrites, items, kinds };
}

const HOSTILE = '<img src=x onerror="alert(1)"> & <script>x()</script>';

describe('transcript', () => {
  test('text from the agent and the host never becomes markup', () => {
    const s = setup();
    s.chat.appendUserMessage(HOSTILE);
    s.chat.appendSystem(HOSTILE);
    s.chat.appendError(HOSTILE, { connection: true });
    s.chat.appendReply(HOSTILE, { tag: HOSTILE, preview: HOSTILE });
    s.chat.beginToolCall('t1', HOSTILE, HOSTILE, HOSTILE, HOSTILE);
    s.chat.updateToolCall('t1', 'completed', HOSTILE);
    s.chat.appendThought(HOSTILE);
    s.chat.setActiveStatus(HOSTILE);
    s.chat.appendAgentChunk(HOSTILE);
    s.chat.closeAgentBubble();
    assert.deepEqual(s.markupWrites, [render(HOSTILE)], 'only the renderer writes markup');
    for (const node of s.items()) {
      if (node.classList.contains('agent')) continue;
      assert.ok(node.textContent.includes(HOSTILE), `${node.className} holds the text as text`);
    }
  });

  test('an agent message renders at most once per frame, and once more, at once, when closed', () => {
    const s = setup();
    const chunks = Array.from({ length: 120 }, (_, i) => `part ${i} `);
    let frames = 0;
    chunks.forEach((c, i) => {
      s.chat.appendAgentChunk(c);
      if (i % 40 === 39) frames += s.frames.run();
    });
    assert.ok(s.calls.render <= frames, `${s.calls.render} renders in ${frames} frames`);
    s.chat.appendAgentChunk('**end**');
    s.chat.closeAgentBubble();
    const body = s.items()[0].lastChild;
    assert.equal(body.innerHTML, render(`${chunks.join('')}**end**`), 'complete when closeAgentBubble returns');
    const before = s.calls.render;
    s.frames.run();
    assert.equal(s.calls.render, before, 'no stale frame renders after closing');
    assert.equal(s.chat.recentAgentMessage(), s.items()[0]);
    assert.equal(s.chat.messageText(s.items()[0]), `${chunks.join('')}**end**`);
  });

  test('an agent message grown past the size bound stops breaking inside words; the next starts afresh', async () => {
    const s = setup();
    const half = 'x'.repeat(OVERSIZED_MARKUP / 2);
    s.chat.appendAgentChunk(half);
    s.frames.run();
    const first = s.items()[0];
    assert.equal(first.classList.contains('oversized'), false);
    s.chat.appendAgentChunk(half);
    s.chat.appendAgentChunk('x');
    // A long rendering spaces out the next: frames until it comes.
    for (let i = 0; i < 200 && first.lastChild.innerHTML.length <= OVERSIZED_MARKUP; i++) {
      s.frames.run();
      await new Promise((r) => setTimeout(r, 5));
    }
    assert.equal(first.classList.contains('oversized'), true, 'over the bound while streaming');
    s.chat.closeAgentBubble();
    assert.equal(first.classList.contains('oversized'), true, 'and once complete');
    s.chat.appendAgentChunk('short');
    s.chat.closeAgentBubble();
    assert.equal(s.items()[1].classList.contains('oversized'), false);
  });

  test('items keep the activity pill last; the waiting dots are one', () => {
    const s = setup();
    s.chat.setActiveStatus('Working…');
    s.chat.showThinking();
    s.chat.showThinking();
    s.chat.appendUserMessage('hi');
    s.chat.appendSystem('note');
    s.timers.run();
    assert.deepEqual(s.kinds(), ['bubble user', 'bubble system', 'bubble thinking', 'active-status']);
    assert.equal(s.empty.hidden, true);
    s.chat.appendSystem('quiet', { thinking: false });
    assert.deepEqual(s.kinds(), ['bubble user', 'bubble system', 'bubble system', 'active-status']);
    s.chat.setActiveStatus('');
    assert.deepEqual(s.kinds(), ['bubble user', 'bubble system', 'bubble system']);
    assert.deepEqual(s.calls.user, ['hi']);
    assert.equal(s.items()[0].getAttribute('data-testid'), 'chat-user-bubble');
    assert.equal(s.items()[1].getAttribute('data-testid'), 'chat-system-bubble');
  });

  test('the waiting dots and the activity pill come into view only once the wait has lasted', () => {
    const s = setup();
    s.chat.appendUserMessage('hi');
    s.chat.showThinking();
    s.chat.setActiveStatus('Thinking…');
    assert.deepEqual(s.kinds(), ['bubble user'], 'nothing drawn yet');
    assert.deepEqual(s.timers.delays(), [INDICATOR_DELAY_MS], 'one wait for both');
    s.chat.setActiveStatus('Working on grep…');
    s.timers.run();
    assert.deepEqual(s.kinds(), ['bubble user', 'bubble thinking', 'active-status']);
    assert.equal(s.items()[2].textContent, 'Working on grep…', 'the latest label');
    s.chat.setActiveStatus('Working…');
    s.chat.showThinking();
    assert.deepEqual(s.timers.delays(), [], 'what is in view changes at once');
    assert.equal(s.items()[2].textContent, 'Working…');

    // An answer that comes within the wait: the indicators never appear.
    const quick = setup();
    quick.chat.showThinking();
    quick.chat.setActiveStatus('Thinking…');
    quick.chat.appendAgentChunk('hello');
    quick.chat.closeAgentBubble();
    quick.chat.setActiveStatus('');
    quick.timers.run();
    assert.deepEqual(quick.kinds(), ['bubble agent']);

    // Nor after the transcript was cleared.
    const cleared = setup();
    cleared.chat.showThinking();
    cleared.chat.setActiveStatus('Thinking…');
    cleared.chat.clearMessages();
    assert.equal(cleared.timers.run(), 0);
    cleared.chat.appendSystem('Agent ready.', { thinking: false });
    assert.deepEqual(cleared.kinds(), ['bubble system']);
  });

  test('a notice or a tool call closes the open agent message; reasoning does not', () => {
    const s = setup();
    s.chat.appendAgentChunk('one');
    s.chat.appendThought('hmm');
    s.chat.appendAgentChunk(' two');
    s.chat.beginToolCall('t', 'grep', '', 'pattern=x', 'in_progress');
    s.chat.appendAgentChunk('three');
    s.chat.closeAgentBubble();
    const agents = s.items().filter((n) => n.classList.contains('agent'));
    assert.deepEqual(agents.map((n) => s.chat.messageText(n)), ['one two', 'three']);
  });

  test('tool calls are reused by id and updated in place', () => {
    const s = setup();
    s.chat.beginToolCall('t1', 'read_file', 'Read file', 'path=a', 'in_progress');
    s.chat.beginToolCall('t1', 'read_file', '', 'path=b', 'pending');
    s.chat.beginToolCall('', 'anon', '', '', '');
    const tools = s.items().filter((n) => n.classList.contains('tool'));
    assert.equal(tools.length, 2);
    const [head, body] = tools[0].children;
    const [, title, summary, badge] = head.children;
    assert.deepEqual([title.textContent, summary.textContent, badge.textContent], ['read_file', 'path=b', 'running']);
    assert.equal(body.textContent, '(no output)');
    s.chat.updateToolCall('t1', 'completed', 'file text');
    s.chat.updateToolCall('t1', '', '');
    s.chat.updateToolCall('nope', 'failed', 'x');
    assert.deepEqual([badge.textContent, badge.className, body.textContent], ['done', 'tool-badge done', 'file text']);
    assert.equal(body.hidden, true);
    head.fire('click');
    assert.equal(body.hidden, false);
    assert.ok(tools[0].classList.contains('open'));
    assert.equal(s.chat.toolCallName('t1'), 'read_file');
    assert.equal(s.chat.toolCallName('nope'), null);
  });

  test('reasoning gathers in one block per turn with its token estimate', () => {
    const s = setup();
    s.chat.appendThought('0123456789');
    let [block] = s.items();
    assert.equal(block.children[0].children[2].textContent, '3 t');
    s.chat.appendThought('0123456789');
    assert.equal(block.children[0].children[2].textContent, '5 t');
    s.chat.closeAgentBubble();
    s.chat.appendThought('x');
    const blocks = s.items().filter((n) => n.classList.contains('thought'));
    assert.equal(blocks.length, 2);
    [, block] = blocks;
    assert.equal(block.children[0].children[2].textContent, '1 t');
  });

  test('a recovered connection takes away trailing connection errors and the disconnect notice only', () => {
    const s = setup();
    s.chat.appendError('turn failed');
    s.chat.appendError('ssh refused', { connection: true });
    s.chat.appendSystem('Agent disconnected. Reset to reconnect.', { thinking: false });
    s.chat.appendError('ssh refused again', { connection: true });
    s.chat.setActiveStatus('Working…');
    s.timers.run();
    s.chat.dismissTrailingErrors();
    assert.deepEqual(s.items().map((n) => n.textContent), ['turn failed', 'Working…']);
  });

  test('clearing empties the transcript but keeps the empty state', () => {
    const s = setup();
    s.chat.appendUserMessage('a');
    s.chat.appendAgentChunk('b');
    s.chat.beginToolCall('t', 'x', '', '', '');
    s.chat.setActiveStatus('Working…');
    s.chat.clearMessages();
    assert.deepEqual(s.items(), []);
    assert.equal(s.empty.hidden, false);
    assert.equal(s.calls.cleared, 1);
    assert.equal(s.chat.recentAgentMessage(), null);
    assert.ok(s.doc.body.classList.contains('chat-resetting'));
    s.frames.run();
    assert.ok(!s.doc.body.classList.contains('chat-resetting'));
    s.chat.updateToolCall('t', 'completed', 'late');
    s.chat.appendAgentChunk('new');
    assert.deepEqual(s.kinds(), ['bubble agent'], 'a new message after the clear, no pill');
  });

  test('the transcript follows new content only while the user is at its end', () => {
    const s = setup();
    Object.assign(s.messages, { scrollHeight: 1000, clientHeight: 200, scrollTop: 800 });
    s.chat.appendSystem('x', { thinking: false });
    s.frames.run();
    s.messages.scrollHeight = 1200;
    s.messages.scrollTop = 500; // the user scrolled up
    s.messages.fire('scroll');
    assert.equal(s.jump.hidden, false, 'the jump button shows while away from the end');
    s.chat.appendSystem('y', { thinking: false });
    s.frames.run();
    assert.equal(s.messages.scrollTop, 500, 'left where the user put it');
    s.chat.appendUserMessage('mine');
    s.frames.run();
    assert.equal(s.messages.scrollTop, 1200, 'a user message always scrolls to the end');
    assert.equal(s.jump.hidden, true);
  });
});
