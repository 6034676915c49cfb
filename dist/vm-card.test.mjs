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
