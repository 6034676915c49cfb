import assert from 'node:assert/strict';
import { test } from 'node:test';

import { vmCardView } from './vm-card.js';

test('each state shows its own transport buttons', () => {
  const cases = [
    // kind, title, dot, group, visible buttons
    ['stopped', 'VM Stopped', '', 'stopped', ['start']],
    ['starting', 'VM Starting', 'busy', 'busy', ['spinner']],
    ['running', 'VM Running', 'running', 'running', ['pause', 'stop']],
    ['paused', 'VM Hibernated', 'paused', 'paused', ['wake', 'stop']],
    ['stopping', 'VM Stopping', 'busy', 'busy', ['spinner']],
    ['error', 'VM Error', 'error', 'error', ['start']],
  ];
  for (const [kind, title, dot, group, shown] of cases) {
    const v = vmCardView({ kind, label: 'x' });
    assert.equal(v.title, title, kind);
    assert.equal(v.dot, dot, kind);
    assert.equal(v.group, group, kind);
    assert.deepEqual(Object.keys(v.show).filter((k) => v.show[k]), shown, kind);
  }
  assert.equal(vmCardView({ kind: 'error' }).startLabel, 'VM error — click to start');
  assert.equal(vmCardView({ kind: 'stopped' }).startLabel, 'Start VM');
  assert.equal(vmCardView(undefined).kind, 'stopped');
});

test('the tooltip lists what applies, else one hint', () => {
  assert.deepEqual(vmCardView({ kind: 'error', message: 'boom' }).tip, ['boom']);
  assert.deepEqual(vmCardView({ kind: 'error' }).tip, ['Check the Overview pane for details.']);
  assert.deepEqual(vmCardView({ kind: 'starting' }).tip, ['One moment…']);
  assert.deepEqual(vmCardView({ kind: 'stopped' }).tip, ['The virtual machine is not running.']);
  const running = vmCardView({ kind: 'running', pid: 42, started_at: '2026-12-13T10:00:00+00:00' }).tip;
  assert.equal(running[0], 'PID 42');
  assert.match(running[1], /^Started /);
});

test('the tooltip head names the state beside a dot of the card\'s class', () => {
  const cases = [
    // kind, word, dot class in the head
    ['stopped', 'Stopped', 'sidebar-vm-dot'],
    ['starting', 'Starting…', 'sidebar-vm-dot busy'],
    ['running', 'Running', 'sidebar-vm-dot running'],
    ['paused', 'Hibernated', 'sidebar-vm-dot paused'],
    ['stopping', 'Stopping…', 'sidebar-vm-dot busy'],
    ['error', 'Error', 'sidebar-vm-dot error'],
  ];
  for (const [kind, word, dotClass] of cases) {
    const v = vmCardView({ kind });
    assert.equal(v.tipWord, word, kind);
    assert.ok(v.tipHtml.startsWith(
      `<div class="sidebar-vm-tip-head"><span class="${dotClass}"></span><span>${word}</span></div>`), kind);
  }
});

test('the tooltip escapes the message and mutes only the fallback hint', () => {
  const error = vmCardView({ kind: 'error', message: '<img src=x onerror="alert(1)"> & more' });
  assert.equal(error.tipMuted, false);
  assert.ok(error.tipHtml.endsWith(
    '<div class="sidebar-vm-tip-line">&lt;img src=x onerror=&quot;alert(1)&quot;&gt; &amp; more</div>'), error.tipHtml);
  assert.ok(!error.tipHtml.includes('<img'));
  const stopped = vmCardView({ kind: 'stopped' });
  assert.equal(stopped.tipMuted, true);
  assert.ok(stopped.tipHtml.endsWith('<div class="sidebar-vm-tip-line muted">The virtual machine is not running.</div>'));
  const running = vmCardView({ kind: 'running', pid: 42, started_at: '2026-12-13T10:00:00+00:00' });
  assert.equal((running.tipHtml.match(/class="sidebar-vm-tip-line"/g) || []).length, 2);
  assert.match(running.tip[1], /^Started \d\d:\d\d:\d\d$/);
});
