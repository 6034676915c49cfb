import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  SETUP_NOTICE, composerKeyAction, createOutbox, createQueue, createRecall, inputHeight, submitDecision,
} from './chat-composer.js';

describe('submitting', () => {
  test('who takes a message when', () => {
    const cases = [
      // [backend, ready, needsSetup, want]
      [null, false, false, 'queue'], // nothing announced yet: the in-VM agent is assumed
      [null, true, false, 'send'],
      ['tessarine', false, false, 'queue'],
      ['tessarine', true, false, 'send'],
      ['tessarine', false, true, 'setup'],
      ['tessarine', true, true, 'send'],
      ['claude-code', false, false, 'send'],
      ['codex', false, true, 'send'],
    ];
    for (const [backend, ready, needsSetup, want] of cases) {
      assert.equal(submitDecision({ backend, ready, needsSetup }), want, `${backend} ready=${ready} setup=${needsSetup}`);
    }
  });

  test('the queue numbers messages over the page\'s life and releases them in order', () => {
    const q = createQueue();
    q.add('one');
    const two = q.add('two');
    q.add('three');
    q.remove(two.id);
    assert.deepEqual(q.items, [{ id: 1, text: 'one' }, { id: 3, text: 'three' }]);
    assert.deepEqual(q.take(), { id: 1, text: 'one' });
    q.clear();
    assert.equal(q.take(), null);
    assert.deepEqual(q.add('four'), { id: 4, text: 'four' });
  });
});

describe('the outbox', () => {
  function setup() {
    const sent = [];
    const notices = [];
    const logged = [];
    let changes = 0;
    const outbox = createOutbox({
      send: (m) => sent.push(m), notice: (t) => notices.push(t), log: (...a) => logged.push(a), changed: () => { changes += 1; },
    });
    return { outbox, sent, notices, logged, changes: () => changes };
  }
  const inVm = { backend: null, needsSetup: false };

  test('messages typed before the agent is ready go out one per change to ready', () => {
    const s = setup();
    assert.equal(s.outbox.submit('  first  ', inVm), 'queue');
    assert.equal(s.outbox.submit('second', { backend: 'tessarine', needsSetup: false }), 'queue');
    assert.equal(s.outbox.submit('   ', inVm), null);
    assert.deepEqual(s.outbox.queued.map((m) => m.text), ['first', 'second']);
    assert.deepEqual(s.sent, []);
    assert.equal(s.outbox.setReady(true), true);
    assert.deepEqual(s.sent, [{ type: 'send', text: 'first' }]);
    assert.equal(s.outbox.setReady(true), false, 'still ready: no change');
    assert.equal(s.sent.length, 1);
    s.outbox.setReady(false);
    s.outbox.setReady(true);
    assert.deepEqual(s.sent.map((m) => m.text), ['first', 'second']);
    assert.deepEqual(s.outbox.queued, []);
    assert.equal(s.outbox.submit('third', inVm), 'send');
    assert.deepEqual(s.sent[2], { type: 'send', text: 'third' });
  });

  test('a local adapter takes messages at once; a missing setup refuses them', () => {
    const s = setup();
    assert.equal(s.outbox.submit('hi', { backend: 'claude-code', needsSetup: false }), 'send');
    assert.equal(s.outbox.submit('hey', { backend: 'tessarine', needsSetup: true }), 'setup');
    assert.deepEqual(s.sent, [{ type: 'send', text: 'hi' }]);
    assert.deepEqual(s.notices, [SETUP_NOTICE]);
    assert.deepEqual(s.outbox.queued, []);
    assert.equal(s.logged[0][0], '[chat] submit');
  });

  test('queued messages can be dropped one by one or all at once', () => {
    const s = setup();
    s.outbox.submit('a', inVm);
    s.outbox.submit('b', inVm);
    s.outbox.remove(s.outbox.queued[0].id);
    assert.deepEqual(s.outbox.queued.map((m) => m.text), ['b']);
    s.outbox.clear();
    s.outbox.setReady(true);
    assert.deepEqual(s.sent, []);
    assert.equal(s.changes(), 4);
  });
});

describe('recall', () => {
  test('up walks back from the draft, down returns to it', () => {
    const r = createRecall();
    for (const t of ['a', 'b', 'b', '', 'c']) r.remember(t);
    assert.deepEqual(r.entries, ['a', 'b', 'c'], 'blank and repeated texts are not kept');
    const seen = [r.up('draft'), r.up('ignored'), r.up('x'), r.up('x'), r.down(), r.down(), r.down(), r.down()];
    assert.deepEqual(seen, ['c', 'b', 'a', null, 'b', 'c', 'draft', null]);
  });

  test('typing forgets the position and the draft; sending moves to the end', () => {
    const r = createRecall();
    r.remember('a');
    r.remember('b');
    r.up('draft');
    r.edited();
    assert.equal(r.down(), null);
    assert.equal(r.up('new'), 'b');
    r.remember('b'); // the same text again: not kept twice, but back at the end
    assert.equal(r.index, 2);
    assert.equal(r.up(''), 'b');
    r.clear();
    assert.deepEqual([r.entries, r.index, r.up('x')], [[], 0, null]);
  });

  test('the oldest entries go beyond the limit', () => {
    const r = createRecall(3);
    for (const t of ['1', '2', '3', '4']) r.remember(t);
    assert.deepEqual(r.entries, ['2', '3', '4']);
    assert.equal(r.index, 3);
  });
});

describe('keys', () => {
  test('what a key on the input means', () => {
    const one = { value: 'hello', caret: 2 };
    const two = { value: 'first\nsecond', caret: 8 };
    const cases = [
      // [what, key, state, want]
      ['enter submits', { key: 'Enter' }, { ready: true, ...one }, 'submit'],
      ['shift+enter is a new line', { key: 'Enter', shiftKey: true }, { ready: true, ...one }, null],
      ['enter while composing', { key: 'Enter', isComposing: true }, { ready: true, ...one }, null],
      ['escape while busy cancels', { key: 'Escape' }, { ready: false, ...one }, 'cancel'],
      ['escape while ready does nothing', { key: 'Escape' }, { ready: true, ...one }, null],
      ['up on a single line recalls', { key: 'ArrowUp' }, { ready: true, ...one }, 'up'],
      ['up on the second line moves the caret', { key: 'ArrowUp' }, { ready: true, ...two }, null],
      ['up on the first line of two recalls', { key: 'ArrowUp' }, { ready: true, value: two.value, caret: 3 }, 'up'],
      ['down on the last line recalls', { key: 'ArrowDown' }, { ready: true, ...two }, 'down'],
      ['down on the first line of two moves', { key: 'ArrowDown' }, { ready: true, value: two.value, caret: 3 }, null],
      ['shift+up selects', { key: 'ArrowUp', shiftKey: true }, { ready: true, ...one }, null],
      ['alt+down is not recall', { key: 'ArrowDown', altKey: true }, { ready: true, ...one }, null],
      ['letters', { key: 'a' }, { ready: true, ...one }, null],
    ];
    for (const [what, key, state, want] of cases) assert.equal(composerKeyAction(key, state), want, what);
  });

  test('the input grows between its bounds', () => {
    assert.deepEqual([10, 44, 120, 200, 900].map(inputHeight), [44, 44, 120, 200, 200]);
  });
});
