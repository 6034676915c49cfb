import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  actionLabel, aggregateStatus, applyStatusEvent, applyStepEvent, beginRun, commandLineText, completionLine,
  countLines, colourText, extBuildName, focusChipText, footerText, formatElapsed, newRunRecord, planRun,
  noteEarlyDeployFact, progressView, runningVerb, settleDeployRunId, stepsHint,
} from './run-model.js';

const step = (id, status, name = id) => ({ id, name, status, error: null });

function record(fields = {}) {
  return Object.assign(newRunRecord('/p/demo'), fields);
}

test('actions have their labels and running verbs; unknown ones fall back to the name', () => {
  const cases = [
    ['install', 'Install', 'Installing'],
    ['build', 'Build', 'Building'],
    ['clean', 'Clean', 'Cleaning'],
    ['unlock', 'Unlock', 'Unlocking'],
    ['provision', 'Provision', 'Provisioning'],
    ['deploy', 'Deploy', 'Deploying'],
    ['connect-upload', 'Upload', 'Uploading'],
    ['connect-fleet-deploy', 'Fleet deploy', 'Deploying fleet'],
    ['connect-init', 'connect-init', 'connect-init\u2026'],
    ['toString', 'toString', 'toString\u2026'],
  ];
  for (const [action, label, verb] of cases) {
    assert.equal(actionLabel(action), label, action);
    assert.equal(runningVerb(action), verb, action);
  }
});

test('elapsed times read in seconds, then minutes and two-digit seconds', () => {
  const cases = [[0, '0s'], [999, '0s'], [12000, '12s'], [59999, '59s'], [60000, '1m 00s'], [65000, '1m 05s'],
    [3725000, '62m 05s'], [-5, '0s'], [NaN, '0s']];
  for (const [ms, want] of cases) assert.equal(formatElapsed(ms), want, String(ms));
});

test('the progress strip reads the run', () => {
  const t0 = 1_000_000;
  const build4 = [step('fetch', 'success'), step('gen', 'success'), step('sdk', 'running', 'sdk compile'), step('img', 'pending')];
  const cases = [
    {
      name: 'running build with a running step',
      rec: { action: 'build', status: 'running', steps: build4, startedAt: t0 },
      now: t0 + 65000,
      want: { label: 'Building \u00B7 2/4 \u00B7 sdk compile \u00B7 1m 05s', fill: 50, indeterminate: false, done: false, failed: false },
    },
    {
      name: 'succeeded build',
      rec: { action: 'build', status: 'succeeded', steps: build4.map((s) => ({ ...s, status: 'success' })), startedAt: t0, finishedAt: t0 + 12400 },
      now: t0 + 99999,
      want: { label: '\u2713 Build succeeded \u00B7 4 steps \u00B7 12s', fill: 100, indeterminate: false, done: true, failed: false },
    },
    {
      name: 'install before its first step',
      rec: { action: 'install', status: 'running', startedAt: t0 },
      now: t0 + 3000,
      want: { label: 'Installing \u00B7 starting\u2026 \u00B7 3s', fill: 0, indeterminate: true, done: false, failed: false },
    },
    {
      name: 'clean reports no steps',
      rec: { action: 'clean', status: 'running', startedAt: t0 },
      now: t0 + 1000,
      want: { label: 'Cleaning \u00B7 1s', fill: 0, indeterminate: true, done: false, failed: false },
    },
    {
      name: 'steps listed, none running yet',
      rec: { action: 'build', status: 'running', steps: [step('a', 'success'), step('b', 'pending')], startedAt: t0 },
      now: t0,
      want: { label: 'Building \u00B7 1/2 \u00B7 starting\u2026 \u00B7 0s', fill: 50, indeterminate: false, done: false, failed: false },
    },
    {
      name: 'a step failed while running',
      rec: { action: 'build', status: 'running', steps: [step('a', 'failed'), step('b', 'pending'), step('c', 'pending')], startedAt: t0 },
      now: t0,
      want: { label: 'Building \u00B7 1/3 \u00B7 starting\u2026 \u00B7 0s', fill: 33, indeterminate: false, done: false, failed: true },
    },
    {
      name: 'failed with a step still running',
      rec: { action: 'build', status: 'failed', steps: [step('a', 'success'), step('b', 'running', 'link')], startedAt: t0, finishedAt: t0 + 5000 },
      now: t0,
      want: { label: '\u2717 Build failed \u00B7 1/2 \u00B7 link', fill: 50, indeterminate: false, done: false, failed: true },
    },
    {
      name: 'failed to start',
      rec: { action: 'build', status: 'failed', startedAt: t0, finishedAt: t0 },
      now: t0,
      want: { label: '\u2717 Build failed', fill: 100, indeterminate: false, done: false, failed: true },
    },
    {
      name: 'cancelled',
      rec: { action: 'deploy', status: 'cancelled', startedAt: t0, finishedAt: t0 + 2000 },
      now: t0 + 9000,
      want: { label: 'Deploy cancelled \u00B7 2s', fill: 100, indeterminate: false, done: false, failed: false },
    },
    {
      name: 'restored run without a start time',
      rec: { action: 'unlock', status: 'succeeded' },
      now: t0,
      want: { label: '\u2713 Unlock succeeded', fill: 100, indeterminate: false, done: true, failed: false },
    },
  ];
  for (const c of cases) {
    const v = progressView(record(c.rec), c.now);
    assert.deepEqual(v, { hidden: false, ...c.want }, c.name);
  }
  assert.deepEqual(progressView(record(), 0), { hidden: true });
  assert.deepEqual(progressView(record({ action: 'build', status: 'succeeded', stripDismissed: true }), 0), { hidden: true });
  assert.equal(progressView(record({ action: 'build', status: 'running', stripDismissed: true }), 0).hidden, false);
});

test('the aggregate status follows the run, then its steps', () => {
  const cases = [
    [null, [], 'pending'],
    ['succeeded', [step('a', 'failed')], 'success'],
    ['cancelled', [], 'skipped'],
    ['failed', [step('a', 'success')], 'failed'],
    ['running', [step('a', 'waiting_for_input'), step('b', 'failed')], 'failed'],
    ['running', [step('a', 'success'), step('b', 'waiting_for_input')], 'waiting_for_input'],
    ['running', [step('a', 'success')], 'running'],
    ['unknown', [], 'running'],
  ];
  for (const [status, steps, want] of cases) {
    assert.equal(aggregateStatus(record({ status, steps })), want, `${status} ${JSON.stringify(steps)}`);
  }
});

test('step events register, update and fail steps', () => {
  const rec = record({ action: 'build', status: 'running', runId: 'r1' });
  const apply = (ev) => applyStepEvent(rec, { run_id: 'r1', ...ev });
  apply({ kind: 'registered', name: 'ext build app', label: 'ext build app' });
  apply({ kind: 'registered', name: 'img', label: 'Image', status: 'running' });
  apply({ kind: 'registered' }); // no name: ignored
  apply({ kind: 'status', name: 'ext build app', status: 'success' });
  apply({ kind: 'status', name: 'late' }); // never registered, no status
  apply({ kind: 'bogus', name: 'img' });
  assert.deepEqual(rec.steps, [
    { id: 'ext build app', name: 'ext build app', status: 'success', error: null },
    { id: 'img', name: 'Image', status: 'running', error: null },
    { id: 'late', name: 'late', status: 'unknown', error: null },
  ]);

  apply({ kind: 'step_error', name: 'img', message: 'disk full' });
  apply({ kind: 'step_error', name: 'late', message: 'second' });
  assert.equal(rec.steps[1].error, 'disk full');
  assert.equal(rec.lastError, 'disk full', 'the first step error becomes the run\'s error');
  assert.equal(rec.errorStreamed, false);

  assert.equal(apply({ kind: 'run_error' }).changed, false, 'a run error needs a message');
  const r = apply({ kind: 'run_error', message: 'docker died' });
  assert.deepEqual(r.line, { kind: 'error', text: 'ERROR: docker died\n' });
  assert.equal(rec.lastError, 'docker died');
  assert.equal(rec.errorStreamed, true);

  // A rebuild registers a listed step again: back to pending, error cleared, in place.
  apply({ kind: 'registered', name: 'img', label: 'ignored' });
  assert.deepEqual(rec.steps[1], { id: 'img', name: 'Image', status: 'pending', error: null });
});

test('only the tracked deploy\'s step errors are offered for the rejection check', () => {
  const rec = record({ action: 'deploy', status: 'running', runId: 'd1', lastDeploy: { runId: 'd1' } });
  assert.equal(applyStepEvent(rec, { kind: 'run_error', run_id: 'd1', message: 'x' }).rejectionText, 'x');
  assert.equal(applyStepEvent(rec, { kind: 'step_error', run_id: 'old', message: 'y' }).rejectionText, null);
  rec.lastDeploy = { runId: null };
  assert.equal(applyStepEvent(rec, { kind: 'run_error', message: 'z' }).rejectionText, null);
});

test('a status event of another run replaces the panel; one of the same run keeps it', () => {
  const cases = [
    // record's action and id, event's action and id, reset?
    ['build', 'r1', 'build', 'r1', false],
    ['build', 'r1', 'build', 'r2', true],
    ['build', 'r1', 'deploy', 'r1', true],
    ['build', null, 'build', 'r1', true],
    ['build', 'r1', undefined, undefined, false],
  ];
  for (const [action, runId, evAction, evId, reset] of cases) {
    const rec = record({ action, runId, status: 'succeeded', steps: [step('a', 'success')], focus: 'a', lastError: 'old',
      analyticsOutcomeRunId: runId });
    const out = applyStatusEvent(rec, { directory: '/p/demo', status: 'running', action: evAction, run_id: evId }, { now: 5 });
    const name = `${action}/${runId} <- ${evAction}/${evId}`;
    assert.equal(out.reset, reset, name);
    assert.equal(out.entering, true, name);
    assert.equal(rec.steps.length, reset ? 0 : 1, name);
    assert.equal(rec.focus, reset ? null : 'a', name);
    assert.equal(rec.lastError, reset ? null : 'old', name);
    assert.equal(rec.startedAt, 5, name);
    assert.equal(rec.finishedAt, null, name);
  }
  // Already running (the page started it): no reset, the start time stays.
  const rec = record({ action: 'build', status: 'running', startedAt: 1 });
  const out = applyStatusEvent(rec, { status: 'running', action: 'build', run_id: 'r9' }, { now: 7 });
  assert.equal(out.entering, false);
  assert.equal(out.reset, false);
  assert.equal(rec.runId, 'r9');
  assert.equal(rec.startedAt, 1);
});

test('a failure writes its error once, then the completion line, and moves the view once', () => {
  const rec = record({ action: 'build', status: 'running', runId: 'r1', startedAt: 0, focus: 'sdk' });
  const failed = { status: 'failed', action: 'build', run_id: 'r1', exit_code: 1, error: 'compile failed' };
  const first = applyStatusEvent(rec, failed, { now: 10, shown: true });
  assert.deepEqual(first.lines, [
    { kind: 'error', text: '\n(error: compile failed)\n' },
    { kind: 'error', text: '\n\u2718 exit 1 (Build failed)\n' },
  ]);
  assert.equal(first.focusFailure, true);
  assert.equal(first.finished, true);
  assert.equal(first.reportOutcome, true);
  assert.equal(rec.focus, null);
  assert.equal(rec.lastError, 'compile failed');
  assert.equal(rec.finishedAt, 10);

  rec.focus = 'sdk'; // the user looks at a step again
  const second = applyStatusEvent(rec, failed, { now: 20, shown: true });
  assert.equal(second.focusFailure, false);
  assert.equal(second.reportOutcome, false, 'one outcome per run id');
  assert.equal(second.finished, false);
  assert.deepEqual(second.lines, [{ kind: 'error', text: '\n\u2718 exit 1 (Build failed)\n' }]);
  assert.equal(rec.focus, 'sdk');
  assert.equal(rec.finishedAt, 10);
});

test('a run error already written is not written again by the failure', () => {
  const rec = record({ action: 'build', status: 'running', runId: 'r1' });
  applyStepEvent(rec, { kind: 'run_error', run_id: 'r1', message: 'boom' });
  const out = applyStatusEvent(rec, { status: 'failed', run_id: 'r1', error: 'other' });
  assert.deepEqual(out.lines.map((l) => l.text), ['\n\u2718 exit ? (Build failed)\n']);
  assert.equal(rec.lastError, 'boom');
});

test('final statuses write their completion marks and settle the provisioning step', () => {
  const cases = [
    ['succeeded', 0, { kind: 'success', text: '\n\u2714 exit 0 (Provision succeeded)\n' }, 'success'],
    ['failed', 2, { kind: 'error', text: '\n\u2718 exit 2 (Provision failed)\n' }, 'failed'],
    ['cancelled', undefined, { kind: 'meta', text: '\n\u2022 exit ? (Provision cancelled)\n' }, 'skipped'],
  ];
  for (const [status, code, line, stepStatus] of cases) {
    const rec = record();
    const start = applyStatusEvent(rec, { status: 'running', action: 'provision', run_id: 'prov-1' }, { shown: true });
    assert.equal(start.mountProvision, true, status);
    assert.deepEqual(rec.steps, [{ id: 'provision', name: 'Provision', status: 'running', error: null }], status);
    const out = applyStatusEvent(rec, { status, action: 'provision', run_id: 'prov-1', exit_code: code }, { shown: true });
    assert.deepEqual(out.lines.at(-1), line, status);
    assert.equal(rec.steps[0].status, stepStatus, status);
    assert.equal(out.focusFailure, false, `${status}: a provisioning failure keeps the terminal in view`);
  }
  assert.deepEqual(completionLine('failed', 1, 'build'), { kind: 'error', text: '\n\u2718 exit 1 (Build failed)\n' });
});

test('the tracked deploy learns its failure and rejection only from its own run id', () => {
  const rejects = (t) => /signature verification failed/i.test(t || '');
  const deploy = () => record({ action: 'deploy', status: 'running', runId: 'd1',
    lastDeploy: { runId: 'd1', failed: false, sigRejected: false, retryOffered: false } });

  let rec = deploy();
  let out = applyStatusEvent(rec, { status: 'failed', run_id: 'd1', error: 'Signature verification failed' }, { isRejection: rejects });
  assert.equal(rec.lastDeploy.failed, true);
  assert.equal(rec.lastDeploy.sigRejected, true);
  assert.equal(out.retryCheck, true);

  // The rejection is read from the event's own error, never from lastError.
  rec = deploy();
  rec.lastError = 'signature verification failed';
  out = applyStatusEvent(rec, { status: 'failed', run_id: 'd1', error: 'exit 1' }, { isRejection: rejects });
  assert.equal(rec.lastDeploy.sigRejected, false);

  // A late failure of an older run does not touch the tracked deploy.
  rec = deploy();
  out = applyStatusEvent(rec, { status: 'failed', run_id: 'old', error: 'signature verification failed' }, { isRejection: rejects });
  assert.equal(rec.lastDeploy.failed, false);
  assert.equal(out.retryCheck, false);
  assert.equal(rec.runId, 'old', 'the record still takes the late event\'s id');

  // Another run taking over the directory drops the bookkeeping.
  rec = deploy();
  rec.status = 'succeeded';
  applyStatusEvent(rec, { status: 'running', run_id: 'b2', action: 'build' });
  assert.equal(rec.lastDeploy, null);

  // The tracked deploy's own running event keeps it.
  rec = deploy();
  applyStatusEvent(rec, { status: 'running', run_id: 'd1', action: 'deploy' });
  assert.equal(rec.lastDeploy.runId, 'd1');

  // A deploy whose id is not known yet keeps its bookkeeping.
  rec = deploy();
  rec.lastDeploy.runId = null;
  applyStatusEvent(rec, { status: 'running', run_id: 'd1', action: 'deploy' });
  assert.notEqual(rec.lastDeploy, null);
});

test('a run the page starts resets the record; a single-extension rebuild keeps the steps', () => {
  const steps = [step('ext build a', 'success'), step('ext build b', 'success')];
  let rec = record({ action: 'build', status: 'failed', steps: [...steps], focus: 'ext build a', lastError: 'x',
    errorStreamed: true, failureFocused: true, stripDismissed: true, finishedAt: 4, runId: 'r0' });
  assert.equal(beginRun(rec, 'build', { extension: 'b' }, 100), false);
  assert.equal(rec.steps.length, 2);
  assert.deepEqual([rec.status, rec.runId, rec.lastError, rec.focus, rec.startedAt, rec.finishedAt], ['running', null, null, null, 100, null]);
  assert.deepEqual([rec.errorStreamed, rec.failureFocused, rec.stripDismissed], [false, false, false]);

  rec = record({ steps: [...steps], lastDeploy: { runId: 'x' } });
  assert.equal(beginRun(rec, 'provision', {}, 1), true);
  assert.deepEqual(rec.steps, [{ id: 'provision', name: 'Provision', status: 'running', error: null }]);
  assert.equal(rec.lastDeploy, null);

  const d = { runtime: 'r', device: 'd', connectSign: false, runId: null, failed: false, sigRejected: false, retryOffered: false };
  rec = record();
  beginRun(rec, 'deploy', { lastDeploy: d }, 1);
  assert.equal(rec.lastDeploy, d);
});

test('a run needs what its action needs', () => {
  const sel = { target: 't', runtime: 'r', profile: 'p' };
  const cases = [
    ['install', {}, {}, { error: 'Pick a target first.' }],
    ['unlock', {}, { runtime: 'r' }, { error: 'Pick a target first.' }],
    ['build', { extension: 'app' }, sel, { target: 't', runtime: 'r', profile: null, extension: 'app', device: null, connectSign: false }],
    ['provision', {}, sel, { target: 't', runtime: 'r', profile: 'p', extension: null, device: null, connectSign: false }],
    ['clean', {}, sel, { target: null, runtime: 'r', profile: null, extension: null, device: null, connectSign: false }],
    ['clean', {}, {}, { target: null, runtime: null, profile: null, extension: null, device: null, connectSign: false }],
    ['deploy', { device: 'd' }, {}, { error: 'Select a runtime to deploy.' }],
    ['deploy', { runtime: 'r' }, {}, { error: 'Enter the device IP to deploy.' }],
    ['deploy', { runtime: 'r2', device: 'd', connectSign: true }, sel,
      { target: 't', runtime: 'r2', profile: null, extension: null, device: 'd', connectSign: true }],
    ['deploy', { device: 'd', connectSign: 'yes' }, { runtime: 'r' },
      { target: null, runtime: 'r', profile: null, extension: null, device: 'd', connectSign: false }],
  ];
  for (const [action, options, selection, want] of cases) {
    assert.deepEqual(planRun(action, options, selection), want, `${action} ${JSON.stringify(options)} ${JSON.stringify(selection)}`);
  }
});

test('the command line names what is sent', () => {
  const deployLine = (runtime, device, sign, target) =>
    `lunaric deploy ${runtime} -d root@${device}${target ? ` --target ${target}` : ''}${sign ? ' --connect-sign' : ''}`;
  const cases = [
    ['install', { target: 't', runtime: 'r' }, '\u25B6 lunaric install --target t --runtime r\n'],
    ['build', { target: 't', runtime: 'r', extension: 'app' }, '\u25B6 lunaric build --target t --runtime r -e app\n'],
    ['provision', { target: 't', profile: 'sd' }, '\u25B6 lunaric provision --target t --profile sd\n'],
    ['clean', {}, '\u25B6 lunaric clean\n'],
    ['deploy', { runtime: 'r', device: 'd', target: 't' }, '\u25B6 lunaric deploy r -d root@d --target t\n'],
    ['deploy', { runtime: 'r', device: 'd', connectSign: true }, '\u25B6 lunaric deploy r -d root@d --connect-sign\n'],
  ];
  for (const [action, args, want] of cases) {
    assert.equal(commandLineText(action, args, deployLine), want, `${action} ${JSON.stringify(args)}`);
    assert.equal(commandLineText(action, args, null), want, `${action} without the deploy helper`);
  }
});

test('the hint line explains a run without steps', () => {
  const cases = [
    [{}, null],
    [{ action: 'clean', status: 'running' }, 'Clean in progress \u2014 output below.'],
    [{ action: 'clean', status: 'succeeded' }, 'Clean does not emit per-step events.'],
    [{ action: 'unlock', status: 'failed' }, 'Unlock does not emit per-step events.'],
    [{ action: 'build', status: 'failed' }, 'Build failed before any step started \u2014 see the Terminal tab for the error.'],
    [{ action: 'deploy', status: 'cancelled' }, 'Deploy was cancelled before any step started.'],
    [{ action: 'build', status: 'failed', steps: [step('a', 'failed')] }, null],
    [{ action: 'build', status: 'running' }, null],
    [{ action: 'provision', status: 'failed' }, null],
  ];
  for (const [fields, want] of cases) assert.equal(stepsHint(record(fields)), want, JSON.stringify(fields));
});

test('the rebuild control belongs to "ext build" rows only', () => {
  const cases = [
    ['ext build app', 'app'],
    ['ext  build\tmy-ext ', 'my-ext'],
    ['ext build ', null],
    ['ext install app', null],
    ['ext image app', null],
    ['build app', null],
    ['next build app', null],
    [undefined, null],
  ];
  for (const [name, want] of cases) assert.equal(extBuildName(name), want, String(name));
});

test('output text: counts, colours, footer and focus chip', () => {
  assert.deepEqual(['x', 'x\n', 'a\nb\n', '\n\n\n'].map(countLines), [1, 1, 2, 3]);
  assert.equal(colourText('error', 'e'), '\x1b[91me\x1b[0m');
  assert.equal(colourText('success', 's'), '\x1b[92ms\x1b[0m');
  assert.equal(colourText('meta', 'm'), '\x1b[2mm\x1b[0m');
  assert.equal(colourText('stdout', '\x1b[1mraw'), '\x1b[1mraw');
  assert.equal(colourText('stderr', 'raw'), 'raw');

  assert.equal(footerText(record({ status: 'running' }), true), null);
  assert.equal(footerText(record(), false), 'No run in progress.');
  assert.equal(footerText(record({ status: 'failed' }), false), 'No run in progress.');
  assert.equal(footerText(record({ status: 'failed' }), true), 'Run failed \u2014 output preserved.');

  assert.equal(focusChipText(record()), null);
  assert.equal(focusChipText(record({ steps: [step('a', 'running')] })), '\u00B7 All');
  assert.equal(focusChipText(record({ focus: 'a' })), '\u00B7 a');
});

// The deploy's failure and its signature rejection may both reach the page
// before the command's answer names the run: they count once it does, and
// only for that run.
test('a deploy counts what its events said before its run id was known', () => {
  const rejected = (t) => /signature verification failed/i.test(t || '');
  const cases = [
    { what: 'failure and rejection before the id', events: [['r1', 'failed', 'signature verification failed']], id: 'r1',
      changed: true, failed: true, sigRejected: true },
    { what: 'another run\'s failure does not count', events: [['r0', 'failed', 'signature verification failed']], id: 'r1',
      changed: false, failed: false, sigRejected: false },
    { what: 'a failure without rejection', events: [['r1', 'failed', 'disk full']], id: 'r1',
      changed: true, failed: true, sigRejected: false },
    { what: 'nothing early', events: [], id: 'r1', changed: false, failed: false, sigRejected: false },
  ];
  for (const c of cases) {
    const r = record();
    const deploy = { runtime: 'dev', device: 'd', connectSign: false, runId: null, failed: false, sigRejected: false,
      retryOffered: false };
    beginRun(r, 'deploy', { lastDeploy: deploy }, 0);
    for (const [runId, status, error] of c.events) {
      applyStatusEvent(r, { directory: '/p/demo', run_id: runId, action: 'deploy', status: 'running' },
        { now: 1, shown: true, isRejection: rejected });
      applyStatusEvent(r, { directory: '/p/demo', run_id: runId, action: 'deploy', status, error },
        { now: 2, shown: true, isRejection: rejected });
    }
    assert.equal(settleDeployRunId(deploy, c.id), c.changed, c.what);
    assert.equal(deploy.runId, c.id, c.what);
    assert.equal(deploy.failed, c.failed, c.what);
    assert.equal(deploy.sigRejected, c.sigRejected, c.what);
  }
  // Once the id is known, nothing more is kept aside.
  const deploy = { runId: 'r1', failed: false, sigRejected: false };
  noteEarlyDeployFact(deploy, 'r2', 'failed');
  assert.equal(deploy.early, undefined);
});
