import assert from 'node:assert/strict';
import { test } from 'node:test';

import { codeSegments, completeSummary, gettingStartedView, splitRemedy, stepStatusIn } from './getting-started-model.js';

const cliStep = (status, extra = {}) => ({ id: 'cli', title: 'Lunaric CLI is ready', status, ...extra });

test('whether the card shows', () => {
  const cases = [
    [{ dismissed: false, steps: [cliStep('done')] }, false],
    [{ dismissed: true, steps: [cliStep('done')] }, true],
    [{ dismissed: true, steps: [cliStep('needs_attention')] }, false],
    [{ dismissed: true, steps: [] }, true],
    [{ dismissed: false, steps: [] }, false],
  ];
  for (const [view, hidden] of cases) assert.equal(gettingStartedView(view).hidden, hidden, JSON.stringify(view));
  assert.equal(gettingStartedView(null), null);
  assert.equal(gettingStartedView(undefined), null);
});

test('header: counter, bar, title and line', () => {
  const steps = (...statuses) => statuses.map((status, i) => ({ id: ['cli', 'vm_installed', 'vm_running', 'qemu'][i], title: 't', status }));
  const cases = [
    // statuses, counter, percent, complete, title, line
    [[], null, 0, false, 'Getting started', 'Finish setup to start building.'],
    [['pending'], '0 / 1', 0, false, 'Getting started', 'Finish setup to start building.'],
    [['done', 'in_progress', 'needs_attention'], '1 / 3', 33, false, 'Getting started', 'Finish setup to start building.'],
    [['done'], '1 / 1', 100, true, "You're all set — ready to build.", 'CLI — all ready'],
    [['done', 'done', 'done'], '3 / 3', 100, true, "You're all set — ready to build.", 'CLI · VM · runtime — all ready'],
    [['done', 'done', 'done', 'done'], '4 / 4', 100, true, "You're all set — ready to build.", 'All 4 setup steps complete'],
  ];
  for (const [statuses, counter, percent, complete, title, line] of cases) {
    const v = gettingStartedView({ dismissed: false, steps: steps(...statuses) });
    assert.deepEqual([v.counter, v.percent, v.complete, v.title, v.line], [counter, percent, complete, title, line], statuses.join());
  }
  assert.equal(completeSummary([{ id: 'vm_running' }, { id: 'cli' }]), 'runtime · CLI — all ready');
});

test('steps: icon, action, remedy or detail', () => {
  const v = gettingStartedView({
    dismissed: false,
    steps: [
      cliStep('done', { detail: 'Using your Lunaric CLI (0.41.0) at `/usr/local/bin/lunaric`.' }),
      { id: 'vm_installed', title: 'Install the VM', status: 'pending', action: { kind: 'install_vm', label: 'Install' } },
      { id: 'vm_running', title: 'Start the VM', status: 'in_progress', action: { kind: 'start_vm', label: 'Start VM' } },
      {
        id: 'qemu', title: 'QEMU', status: 'needs_attention',
        detail: 'QEMU is missing.\nThe VM needs `qemu-system-x86_64`.\nnot found on PATH', command: 'sudo apt install qemu-system-x86',
      },
    ],
  });
  assert.deepEqual(v.steps.map((s) => s.icon), ['✓', '', '⏳', '⚠']);
  assert.deepEqual(v.steps.map((s) => s.action), [null, { kind: 'install_vm', label: 'Install' }, { kind: 'start_vm', label: 'Start VM' }, null]);
  assert.equal(v.steps[0].detail, 'Using your Lunaric CLI (0.41.0) at `/usr/local/bin/lunaric`.');
  assert.equal(v.steps[0].remedy, null);
  assert.deepEqual(v.steps[3].remedy, {
    reason: 'QEMU is missing.\nThe VM needs `qemu-system-x86_64`.', diagnostic: 'not found on PATH',
    command: 'sudo apt install qemu-system-x86',
  });
  assert.equal(v.steps[3].detail, null);
});

test('remedy reason and diagnostic', () => {
  const cases = [
    ['one line', { reason: 'one line', diagnostic: null }],
    ['a\nb', { reason: 'a', diagnostic: 'b' }],
    ['a\nb\nc', { reason: 'a\nb', diagnostic: 'c' }],
    [undefined, { reason: '', diagnostic: null }],
  ];
  for (const [detail, want] of cases) assert.deepEqual(splitRemedy(detail), want, JSON.stringify(detail));
});

test('backticks become code chips', () => {
  const cases = [
    ['plain', [{ text: 'plain', code: false }]],
    ['run `lunaric vm start` now', [{ text: 'run ', code: false }, { text: 'lunaric vm start', code: true }, { text: ' now', code: false }]],
    ['`a``b`', [{ text: 'a', code: true }, { text: 'b', code: true }]],
    ['odd ` tick', [{ text: 'odd ` tick', code: false }]],
    ['<b>not markup</b>', [{ text: '<b>not markup</b>', code: false }]],
    ['', []],
  ];
  for (const [text, want] of cases) assert.deepEqual(codeSegments(text), want, text);
});

test('a step\'s status in a fresh view', () => {
  const view = { dismissed: false, steps: [cliStep('done'), { id: 'qemu', status: 'needs_attention' }] };
  assert.equal(stepStatusIn(view, 'cli'), 'done');
  assert.equal(stepStatusIn(view, 'qemu'), 'needs_attention');
  assert.equal(stepStatusIn(view, 'vm'), null);
  assert.equal(stepStatusIn(null, 'cli'), null);
});
