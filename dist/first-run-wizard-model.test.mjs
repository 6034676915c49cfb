import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  CLI, HANDOFF, PERMISSIONS, SIGNIN, accountName, cliCleanAfter, cliPaint, dotsView, entryRoute, firstRunCompleted,
  footerView, moveTarget, openingStep, revealPlan, signinView, stepViewReport,
} from './first-run-wizard-model.js';

const ada = { profile_name: 'work', user_name: 'Ada Lovelace', user_email: 'ada@example.com', initial: 'A' };

test('a failed first-run read shows the wizard to signed-out users and spares signed-in ones', () => {
  const cases = [
    // signedIn, answer, failed, completed
    [false, { completed: true }, false, true],
    [false, { completed: false }, false, false],
    [true, { completed: true }, false, true],
    [true, { completed: false }, false, false],
    [false, undefined, true, false],
    [true, undefined, true, true],
    [true, {}, false, false],
    [false, { completed: 'yes' }, false, false],
  ];
  for (const [signedIn, answer, failed, completed] of cases) {
    assert.equal(firstRunCompleted({ signedIn, answer, failed }), completed, JSON.stringify({ signedIn, answer, failed }));
  }
});

test('entry routing closes for a completed run and otherwise opens or moves by the sign-in state', () => {
  const cases = [
    // name, state, decision
    ['completed signed out, open', { signedIn: false, completed: true, open: true, step: SIGNIN }, { action: 'hide' }],
    ['completed signed in, mid-wizard', { signedIn: true, completed: true, open: true, step: CLI }, { action: 'hide' }],
    ['completed, already closed', { signedIn: true, completed: true, open: false, step: SIGNIN }, { action: 'hide' }],
    ['signed out, closed', { signedIn: false, completed: false, open: false, step: HANDOFF }, { action: 'open', step: SIGNIN }],
    ['signed out, open further on: stays', { signedIn: false, completed: false, open: true, step: PERMISSIONS }, { action: 'repaint' }],
    ['signed out, open on sign-in', { signedIn: false, completed: false, open: true, step: SIGNIN }, { action: 'repaint' }],
    ['new account, closed', { signedIn: true, completed: false, open: false, step: SIGNIN }, { action: 'open', step: PERMISSIONS }],
    ['signed in from the sign-in step', { signedIn: true, completed: false, open: true, step: SIGNIN }, { action: 'show', step: PERMISSIONS }],
    ['signed in on the hand-off', { signedIn: true, completed: false, open: true, step: HANDOFF }, { action: 'repaint' }],
  ];
  for (const [name, state, decision] of cases) assert.deepEqual(entryRoute(state), decision, name);
});

test('opening lands on the asked step, else by the sign-in state', () => {
  assert.equal(openingStep(undefined, false), SIGNIN);
  assert.equal(openingStep(undefined, true), PERMISSIONS);
  assert.equal(openingStep(HANDOFF, false), HANDOFF);
  assert.equal(openingStep(SIGNIN, true), SIGNIN);
  assert.equal(openingStep(9, true), PERMISSIONS, 'an index past the steps falls back');
});

test('moves step over a clean CLI both ways, never an unknown one, and finish past the end', () => {
  const cases = [
    // from, delta, cliClean, result
    [SIGNIN, -1, null, { kind: 'none' }],
    [SIGNIN, 1, true, { kind: 'show', step: PERMISSIONS }],
    [PERMISSIONS, 1, true, { kind: 'show', step: HANDOFF }],
    [PERMISSIONS, 1, false, { kind: 'show', step: CLI }],
    [PERMISSIONS, 1, null, { kind: 'show', step: CLI }],
    [HANDOFF, -1, true, { kind: 'show', step: PERMISSIONS }],
    [HANDOFF, -1, false, { kind: 'show', step: CLI }],
    [HANDOFF, -1, null, { kind: 'show', step: CLI }],
    [CLI, 1, false, { kind: 'show', step: HANDOFF }],
    [CLI, -1, true, { kind: 'show', step: PERMISSIONS }],
    [HANDOFF, 1, true, { kind: 'finish' }],
    [HANDOFF, 1, false, { kind: 'finish' }],
  ];
  for (const [from, delta, clean, result] of cases) {
    assert.deepEqual(moveTarget(from, delta, clean), result, `${from} ${delta > 0 ? '+' : '-'} clean=${clean}`);
  }
});

test('a step is reported once until another is shown', () => {
  assert.deepEqual(stepViewReport(CLI, null), { step_index: 2, step: 'cli' });
  assert.equal(stepViewReport(CLI, CLI), null);
  assert.deepEqual(stepViewReport(SIGNIN, HANDOFF), { step_index: 0, step: 'signin' });
});

test('dots mark the step active and earlier ones done; the CLI dot goes only for a clean CLI', () => {
  const marks = (view) => view.dots.map((d) => `${d.active ? 'A' : d.done ? 'D' : '-'}${d.displayed ? '' : 'x'}`).join(' ');
  const cases = [
    // step, cliClean, row visible, marks
    [SIGNIN, null, false, 'A - - -'],
    [PERMISSIONS, true, true, 'D A -x -'],
    [PERMISSIONS, false, true, 'D A - -'],
    [CLI, null, true, 'D D A -'],
    [HANDOFF, true, true, 'D D Dx A'],
  ];
  for (const [step, clean, row, expected] of cases) {
    const view = dotsView(step, clean);
    assert.equal(view.rowVisible, row, `row on ${step}`);
    assert.equal(marks(view), expected, `dots on ${step} clean=${clean}`);
  }
});

test('the forward button by step, sign-in state and CLI verdict', () => {
  const warn = { ok: false, severity: 'warn' };
  const cases = [
    // name, step, context, back hidden, label, style, note shown
    ['signed out on sign-in: quiet skip', SIGNIN, { signedIn: false }, true, 'Skip for now', 'skip', undefined],
    ['signed in on sign-in', SIGNIN, { signedIn: true }, true, 'Continue', 'primary', undefined],
    ['permissions', PERMISSIONS, { signedIn: false }, false, 'Continue', 'primary', undefined],
    ['CLI, no verdict yet', CLI, { cliView: null }, false, 'Continue', 'primary', false],
    ['CLI ok', CLI, { cliView: { ok: true, severity: 'ok' } }, false, 'Continue', 'primary', false],
    ['CLI notice (bundled copy)', CLI, { cliView: { ok: false, severity: 'notice' } }, false, 'Continue', 'primary', false],
    ['CLI warn', CLI, { cliView: warn }, false, 'Continue anyway', 'caution', true],
    ['CLI error', CLI, { cliView: { ok: false, severity: 'error' } }, false, 'Continue anyway', 'caution', true],
    ['a caution view off the CLI step', PERMISSIONS, { cliView: warn }, false, 'Continue', 'primary', undefined],
    ['hand-off', HANDOFF, { signedIn: true, cliView: warn }, false, 'Get started', 'primary', undefined],
  ];
  for (const [name, step, context, backHidden, label, style, noteShown] of cases) {
    const view = footerView(step, context);
    assert.deepEqual([view.backHidden, view.label, view.style, view.noteShown], [backHidden, label, style, noteShown], name);
  }
});

test('the sign-in step names the account and follows the in-flight state', () => {
  assert.equal(accountName(ada), 'Ada Lovelace');
  assert.equal(accountName({ ...ada, user_name: '' }), 'ada@example.com');
  assert.equal(accountName({ profile_name: 'x' }), 'your account');
  const cases = [
    // name, profile, inFlight, button, cancel hidden, create hidden, offline hidden
    ['signed out', null, false, ['Sign in with browser', true, false, null], true, false, null],
    ['waiting', null, true, ['Waiting for browser…', true, true, 'spinner'], false, false, null],
    ['signed in', ada, false, ['Signed in as Ada Lovelace', false, true, 'check'], true, true, true],
    ['signed in while a sign-in still runs', ada, true, ['Signed in as Ada Lovelace', false, true, 'check'], true, true, true],
  ];
  for (const [name, profile, inFlight, button, cancelHidden, createHidden, offlineHidden] of cases) {
    const view = signinView(profile, inFlight);
    const b = view.button;
    assert.deepEqual([b.label, b.primary, b.disabled, b.icon], button, name);
    assert.deepEqual([view.cancelHidden, view.createHidden, view.offlineHidden], [cancelHidden, createHidden, offlineHidden], name);
  }
  assert.equal(signinView(ada, false).assurance, 'You’re all set — you can manage your account anytime from your profile.');
  assert.equal(signinView(null, false).subline, 'Recommended — connect your account to sign and deploy builds to your fleet.');
});

test('the CLI verdict is clean only on an "ok" answer, and a failure never cleans it', () => {
  const cases = [
    // previous, outcome, clean
    [null, { view: { ok: true } }, true],
    [true, { view: { ok: false, severity: 'notice' } }, false],
    [null, { failed: true }, false],
    [false, { failed: true }, false],
    [true, { failed: true }, true],
    [null, { view: null }, false],
  ];
  for (const [previous, outcome, clean] of cases) {
    assert.equal(cliCleanAfter(previous, outcome), clean, JSON.stringify([previous, outcome]));
  }
});

test('the CLI step paints the verdict, its badge and one pill per install', () => {
  const waiting = cliPaint(null);
  assert.deepEqual([waiting.title, waiting.summary, waiting.badge], ['Checking the Lunaric CLI…', 'One moment while we check your command-line tools.', null]);

  const mixed = cliPaint({
    ok: false, severity: 'warn', headline: 'Multiple Lunaric CLIs found', summary: 'Remove the outdated copy below.',
    installs: [
      { path: '/usr/bin/lunaric', version: '0.40.1', status: 'in_use' },
      { path: '/opt/old/lunaric', version: '0.31.0', status: 'outdated' },
      { path: '/x/lunaric', version: 'unknown version', status: 'unknown' },
      { path: '/y/lunaric', version: '0.41.0', status: 'present' },
    ],
  });
  assert.deepEqual([mixed.badge, mixed.title, mixed.listHidden, mixed.recheckHidden, mixed.noteHidden],
    ['warn', 'Multiple Lunaric CLIs found', false, false, false]);
  assert.deepEqual(mixed.rows.map((r) => [r.path, r.version, r.pill, r.outlined]), [
    ['/usr/bin/lunaric', '0.40.1', 'In use', true],
    ['/opt/old/lunaric', '0.31.0', 'Outdated', true],
    ['/x/lunaric', 'unknown version', 'Unknown', false],
    ['/y/lunaric', '0.41.0', 'Present', false],
  ]);

  const badges = [
    // view, badge
    [{ ok: true, severity: 'ok' }, null],
    [{ ok: false, severity: 'notice' }, 'notice'],
    [{ ok: false, severity: 'error' }, 'error'],
    [{ ok: false }, 'warn'],
  ];
  for (const [view, badge] of badges) assert.equal(cliPaint(view).badge, badge, JSON.stringify(view));

  const clean = cliPaint({ ok: true, severity: 'ok', headline: '', summary: 'Using 0.40.1.', installs: [] });
  assert.deepEqual([clean.title, clean.listHidden, clean.recheckHidden, clean.noteHidden], ['Lunaric CLI', true, true, true]);
});

test('"Get started" waits on the hand-off unless motion is reduced', () => {
  assert.equal(revealPlan(HANDOFF, false), 'delayed');
  assert.equal(revealPlan(HANDOFF, true), 'visible');
  assert.equal(revealPlan(CLI, false), 'visible');
});
