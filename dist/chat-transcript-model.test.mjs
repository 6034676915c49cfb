import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  createStreamedBody, createTaskTags, isConnectionStatus, replyPreview, thoughtBadge, toolBadge, trailingDismissals,
  workingLabel,
} from './chat-transcript-model.js';

// Animation frames run only when the test says so.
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
    get pending() { return due.size; },
  };
}

// A renderer whose output shows exactly which text it was given.
const render = (text) => `<p>${text.replace(/&/g, '&amp;').replace(/</g, '&lt;')}</p>`;

describe('streamed agent text', () => {
  test('chunks render at most once per frame and end as one rendering of the whole text', () => {
    const frames = fakeFrames();
    let renders = 0;
    let painted = '';
    const body = createStreamedBody({
      render: (t) => { renders += 1; return render(t); },
      paint: (m) => { painted = m; },
      now: () => 0, // rendering takes no time here
      ...frames,
    });
    const chunks = Array.from({ length: 200 }, (_, i) => `w${i} `);
    let framesRun = 0;
    chunks.forEach((c, i) => {
      body.append(c);
      if (i % 50 === 49) framesRun += frames.run();
    });
    framesRun += frames.run();
    assert.ok(renders <= framesRun, `${renders} renders in ${framesRun} frames`);
    assert.equal(framesRun, 4);
    assert.equal(painted, render(chunks.join('')));
    assert.equal(body.text, chunks.join(''));
  });

  test('a message that takes long to render is rendered less often, and still ends whole', () => {
    // Frames every 16 ms; a rendering costs 1 ms per 1,000 characters.
    const frames = fakeFrames();
    let clock = 0;
    let renders = 0;
    let painted = '';
    const body = createStreamedBody({
      render: (t) => { renders += 1; clock += t.length / 1000; return render(t); },
      paint: (m) => { painted = m; },
      now: () => clock,
      ...frames,
    });
    const chunk = 'x'.repeat(16384);
    let framesRun = 0;
    let rendering = 0;
    for (let i = 0; i < 200; i++) {
      body.append(chunk);
      clock += 16;
      const before = clock;
      framesRun += frames.run();
      rendering += clock - before;
    }
    body.flush();
    assert.equal(painted, render(chunk.repeat(200)));
    // Drawn every frame, the growing text would cost about 330 ms per frame
    // by the end; paced, rendering stays near a third of the time.
    assert.ok(renders < framesRun / 3, `${renders} renders in ${framesRun} frames`);
    assert.ok(rendering < 0.4 * clock, `rendering took ${rendering.toFixed(0)} of ${clock.toFixed(0)} ms`);
  });

  test('closing renders at once and leaves no frame behind', () => {
    const frames = fakeFrames();
    const painted = [];
    const body = createStreamedBody({ render, paint: (m) => painted.push(m), ...frames });
    body.append('**bo');
    body.append('ld** <b>x</b>');
    assert.deepEqual(painted, [], 'nothing before a frame');
    body.flush();
    assert.deepEqual(painted, [render('**bold** <b>x</b>')]);
    assert.equal(frames.pending, 0);
    body.flush();
    assert.equal(painted.length, 2, 'a second close renders again, the same');
    assert.equal(painted[1], painted[0]);
  });

  test('a hidden page renders a closed message when it is shown, or when its markup is asked for', () => {
    const frames = fakeFrames();
    let hidden = true;
    const shownListeners = [];
    const show = () => { hidden = false; shownListeners.splice(0).forEach((fn) => fn()); };
    const make = (painted) => createStreamedBody({
      render, paint: (m) => painted.push(m), ...frames,
      hidden: () => hidden, whenShown: (fn) => shownListeners.push(fn),
    });

    const painted = [];
    const body = make(painted);
    body.append('a ');
    body.append('b');
    body.flush();
    body.flush();
    assert.deepEqual(painted, [], 'nothing is rendered while the page is hidden');
    assert.equal(frames.pending, 0);
    assert.equal(shownListeners.length, 1, 'one wait for the page to be shown, however often it is closed');
    show();
    assert.deepEqual(painted, [render('a b')]);

    // Asked for its markup while hidden, it renders once; being shown later
    // renders nothing more.
    hidden = true;
    const asked = [];
    const other = make(asked);
    other.append('c');
    other.flush();
    other.settle();
    assert.deepEqual(asked, [render('c')]);
    other.settle();
    show();
    assert.deepEqual(asked, [render('c')]);
  });
});

describe('labels and badges', () => {
  test('tool badges', () => {
    const cases = [
      ['completed', 'done', 'done'], ['SUCCESS', 'done', 'done'], ['ok', 'done', 'done'],
      ['failed', 'failed', 'failed'], ['Error', 'failed', 'failed'],
      ['pending', 'running', 'running'], ['in_progress', 'running', 'running'], ['running', 'running', 'running'],
      ['', 'running', 'running'], [undefined, 'running', 'running'],
      ['cancelled', 'cancelled', 'running'],
    ];
    for (const [status, text, tone] of cases) assert.deepEqual(toolBadge(status), { text, tone }, String(status));
  });

  test('reasoning token estimate, the working label, connection states', () => {
    assert.deepEqual([0, 1, 6, 10, 400].map(thoughtBadge), ['1 t', '1 t', '2 t', '3 t', '100 t']);
    assert.deepEqual([0, 1, 2, 5].map(workingLabel),
      ['Working…', 'Working… (1 sub-agent)', 'Working… (2 sub-agents)', 'Working… (5 sub-agents)']);
    const states = [['disconnected', true], ['connecting…', true], ['error: no route', true], ['errors', true],
      ['ready', false], ['thinking…', false], [null, false]];
    for (const [text, want] of states) assert.equal(isConnectionStatus(text), want, String(text));
  });

  test('previews are trimmed and cut at 160', () => {
    assert.equal(replyPreview('  hi  '), 'hi');
    assert.equal(replyPreview('   '), null);
    assert.equal(replyPreview(`${'a'.repeat(170)}`), `${'a'.repeat(160)}…`);
    assert.equal(replyPreview('a'.repeat(160)), 'a'.repeat(160));
  });
});

describe('recovered connections', () => {
  const conn = { bubble: true, connection: true, text: 'ssh: refused' };
  const gone = { bubble: true, system: true, text: ' Agent disconnected. Reset to reconnect. ' };
  const plainError = { bubble: true, text: 'tool failed' };
  const notice = { bubble: true, system: true, text: 'Interrupted.' };
  const pill = { bubble: false, text: 'Working…' };
  test('trailing connection errors and disconnect notices go, up to the first other bubble', () => {
    const cases = [
      ['errors and notice', [plainError, conn, gone, conn], [3, 2, 1]],
      ['the pill is passed over', [conn, pill], [0]],
      ['a plain error stops the walk', [conn, plainError, conn], [2]],
      ['another notice stops the walk', [conn, notice], []],
      ['nothing', [], []],
    ];
    for (const [what, items, want] of cases) assert.deepEqual(trailingDismissals(items), want, what);
  });
});

describe('task tags', () => {
  test('a reply quotes the message that announced its task, else the oldest unanswered one', () => {
    const tags = createTaskTags();
    const a = { n: 'a' };
    const b = { n: 'b' };
    tags.tag(a, 7);
    tags.tag(b, '8');
    assert.equal(tags.taskOf(a), '7');
    assert.equal(tags.originFor('8'), b);
    assert.equal(tags.originFor('9'), null, 'no fallback unless asked');
    assert.equal(tags.originFor('9', { fallback: true }), a);
    tags.markReplied(a);
    assert.equal(tags.originFor(null, { fallback: true }), b);
    tags.markReplied(b);
    assert.equal(tags.originFor(null, { fallback: true }), null);
    assert.equal(tags.originFor('7', { fallback: true }), a, 'by task even when answered');
  });

  test('task ids are new once', () => {
    const tags = createTaskTags();
    assert.deepEqual([tags.firstSight(1), tags.firstSight('1'), tags.firstSight(2)], [true, false, true]);
  });
});
