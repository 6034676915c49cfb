import assert from 'node:assert/strict';
import { test } from 'node:test';

import WfStatus from './wf-status.js';
import {
  actionButtonState, actionHint, advanceAfter, caretPlacement, cleanConfirmation, doneStages, drawerContent, listChanges,
  nextPipelineAction, workflowStatus, STEP_DRAWERS, TITLES,
} from './pipeline-model.js';

// The page loads wf-status.js as a classic script before the modules.
globalThis.WfStatus = WfStatus;

const LABELS = { build: 'Build', install: 'Install', 'connect-fleet-deploy': 'Fleet deploy' };
const VERBS = { build: 'Building', install: 'Installing', 'connect-fleet-deploy': 'Deploying fleet', odd: 'Odd…' };
const words = { runningVerb: (a) => VERBS[a], actionLabel: (a) => LABELS[a] ?? a };

test('the workflow line: running, failed, or the settled text of the completed stages', () => {
  const installed = { directory: '/p', has_state: true };
  const fresh = { directory: '/p', has_state: false };
  const cases = [
    ['no project', null, [], undefined, null],
    ['installed, no run this page life', installed, [], undefined, { text: 'Installed · ready to build', mode: 'ready' }],
    ['not installed', fresh, [], undefined, { text: 'Not installed · run Install', mode: '' }],
    ['building', installed, [], { status: 'running', action: 'build' }, { text: 'Building…', mode: 'running' }],
    ['a verb that already ends with an ellipsis', installed, [], { status: 'running', action: 'odd' }, { text: 'Odd…', mode: 'running' }],
    ['build failed', installed, ['install', 'build'], { status: 'failed', action: 'build' }, { text: 'Build failed', mode: 'failed' }],
    ['cancelled falls back to the stages', fresh, ['install', 'build'], { status: 'cancelled', action: 'build' },
      { text: 'Runtime ready to deploy or provision', mode: 'ready' }],
    ['succeeded fleet deploy', fresh, ['install', 'build', 'deploy'], { status: 'succeeded', action: 'connect-fleet-deploy' },
      { text: 'Complete', mode: 'ready' }],
    ['a cleared record (none) after a failure', installed, ['install'], undefined, { text: 'Installed · ready to build', mode: 'ready' }],
  ];
  for (const [name, project, stages, record, want] of cases) {
    assert.deepEqual(workflowStatus(project, new Set(stages), record, words), want, name);
  }
});

test('the state file counts as an installed stage without changing the page\'s set', () => {
  const set = new Set(['build']);
  assert.deepEqual([...doneStages(set, true)].sort(), ['build', 'install']);
  assert.deepEqual([...set], ['build']);
  assert.deepEqual([...doneStages(undefined, false)], []);
  assert.deepEqual([...doneStages(set, 'yes')], ['build']);
});

test('enablement and tooltips of the bar\'s action buttons', () => {
  const ACTIONS = ['config', 'install', 'build', 'provision', 'deploy', 'unlock', 'clean'];
  const enabled = (ctx) => ACTIONS.filter((a) => !actionButtonState(a, ctx).disabled);
  const cases = [
    ['everything selected', { target: 't', runtime: 'r', missing: [] }, ACTIONS],
    ['no target', { target: null, runtime: 'r', missing: [] }, ['config', 'deploy', 'clean']],
    ['no runtime', { target: 't', runtime: null, missing: [] }, ['config', 'install', 'build', 'provision', 'unlock', 'clean']],
    ['required fields empty: Provision still opens its form', { target: 't', runtime: 'r', missing: ['DISK'] }, ACTIONS],
    ['a run is running', { running: true, target: 't', runtime: 'r', missing: [] }, []],
  ];
  for (const [name, ctx, want] of cases) assert.deepEqual(enabled(ctx), want, name);

  assert.deepEqual(actionButtonState('provision', { target: 't', missing: ['DISK', 'HOSTNAME'] }),
    { disabled: false, title: 'Required: DISK, HOSTNAME', attention: true });
  assert.deepEqual(actionButtonState('provision', { target: null, missing: ['DISK'] }),
    { disabled: true, title: 'Required: DISK', attention: true });
  assert.equal(actionButtonState('install', { target: 't', missing: ['DISK'] }).attention, false);
  assert.equal(actionButtonState('provision', { target: 't', missing: [] }).title,
    'Provision the project. Interactive prompts answered in the terminal.');
  assert.equal(actionButtonState('install', {}).title, 'Install — set up the SDK & dependencies for this target.');
  assert.equal(actionButtonState('build', {}).title, 'Build — apply your changes to the runtime image.');
  assert.equal(actionButtonState('config', {}).title, 'Configure target & runtime');
  assert.equal(actionButtonState('deploy', {}).title, 'Deploy (update the runtime on a device over the local network)');
  assert.equal(actionButtonState('clean', {}).title, null);
  assert.equal(actionHint(null), 'Pick a target to enable Install / Build / Provision / Unlock. Clean works without a target.');
  assert.equal(actionHint('t'), '');
  assert.deepEqual(Object.keys(TITLES), ['config', 'install', 'build', 'provision', 'deploy']);
});

test('what each step drawer shows and whether its button is blocked', () => {
  const ready = { running: false, target: 'qemux86-64', runtime: 'dev', runtimes: ['dev', 'prod'], missing: [] };
  const cases = [
    ['install ready', 'install', ready,
      { target: 'qemux86-64', runtime: null, status: 'Installs the SDK & dependencies for this target.', attention: false, blocked: false }],
    ['install while running', 'install', { ...ready, running: true },
      { target: 'qemux86-64', runtime: null, status: 'Another action is running — wait for it to finish or cancel it.', attention: false, blocked: true }],
    ['build without target', 'build', { ...ready, target: null },
      { target: '—', runtime: 'dev', status: 'Pick a target first.', attention: false, blocked: true }],
    ['build falls back to the first runtime', 'build', { ...ready, runtime: null },
      { target: 'qemux86-64', runtime: 'dev', status: 'Compiles your code into the runtime image.', attention: false, blocked: false }],
    ['build without runtimes', 'build', { ...ready, runtime: null, runtimes: [] },
      { target: 'qemux86-64', runtime: 'images', status: 'Compiles your code into the runtime image.', attention: false, blocked: false }],
    ['provision with empty required fields', 'provision', { ...ready, missing: ['DISK', 'NAME'] },
      { target: 'qemux86-64', runtime: null, status: 'Required: DISK, NAME — fill them in below.', attention: true, blocked: true }],
    ['provision while running says so, not the fields', 'provision', { ...ready, running: true, missing: ['DISK'] },
      { target: 'qemux86-64', runtime: null, status: 'Another action is running — wait for it to finish or cancel it.', attention: false, blocked: true }],
    ['provision ready', 'provision', ready, { target: 'qemux86-64', runtime: null, status: '', attention: false, blocked: false }],
    ['config leaves its status line alone', 'config', { ...ready, running: true },
      { target: 'qemux86-64', runtime: null, status: null, attention: false, blocked: false }],
  ];
  for (const [name, action, ctx, want] of cases) assert.deepEqual(drawerContent(action, ctx), want, name);
  assert.deepEqual([...STEP_DRAWERS], ['config', 'install', 'build', 'provision']);
});

test('the next step of the pipeline', () => {
  const base = { project: {}, target: 't', running: false, drawerOpen: false, record: undefined, stages: new Set(), hasState: false };
  const cases = [
    ['nothing done', {}, 'install'],
    ['state file only', { hasState: true }, 'build'],
    ['built', { stages: new Set(['install', 'build']) }, 'provision'],
    ['provisioned', { stages: new Set(['install', 'build', 'provision']) }, 'deploy'],
    ['deployed without provisioning', { stages: new Set(['install', 'build', 'deploy']) }, 'deploy'],
    ['a failed build is retried', { hasState: true, stages: new Set(['install', 'build']), record: { status: 'failed', action: 'build' } }, 'build'],
    ['a failed clean is no step', { hasState: true, record: { status: 'failed', action: 'clean' } }, 'build'],
    ['no project', { project: null }, null],
    ['no target', { target: null }, null],
    ['a run is running', { running: true }, null],
    ['a drawer is open', { drawerOpen: true }, null],
  ];
  for (const [name, over, want] of cases) assert.equal(nextPipelineAction({ ...base, ...over }), want, name);
  const advances = [['install', 'build'], ['build', 'provision'], ['provision', 'deploy'], ['deploy', null], ['clean', null],
    ['constructor', null], [undefined, null]];
  for (const [action, want] of advances) assert.equal(advanceAfter(action), want, String(action));
});

test('the tick sits under the tab\'s centre in whole pixels, and waits for both boxes to have a width', () => {
  const cases = [
    [{ left: 120.4, width: 80.6 }, { left: 100, width: 600 }, { x: 61, w: 81 }],
    [{ left: 10, width: 90 }, { left: 0, width: 500 }, { x: 55, w: 90 }],
    [{ left: 10, width: 0 }, { left: 0, width: 500 }, null],
    [{ left: 10, width: 90 }, { left: 0, width: 0 }, null],
    [null, { left: 0, width: 500 }, null],
  ];
  for (const [tab, drawer, want] of cases) assert.deepEqual(caretPlacement(tab, drawer), want, JSON.stringify([tab, drawer]));
});

test('the Clean confirmation names the project', () => {
  assert.deepEqual(cleanConfirmation('board'), {
    title: 'Clean "board"?',
    message: 'This deletes the project’s build output; the next Install/Build starts from scratch. Source files and lunaric.yaml are not touched.',
    confirmLabel: 'Clean',
    danger: true,
  });
});

test('what a fresh project list changed for the shown project', () => {
  const p = (over) => ({ has_state: true, runtimes: ['dev'], signing_runtimes: [], ...over });
  const cases = [
    ['nothing', p(), p(), { dropStages: false, runtimesChanged: false, reseedDeploy: false }],
    ['state file gone', p(), p({ has_state: false }), { dropStages: true, runtimesChanged: false, reseedDeploy: false }],
    ['state file appeared', p({ has_state: false }), p(), { dropStages: false, runtimesChanged: false, reseedDeploy: false }],
    ['runtime added', p(), p({ runtimes: ['dev', 'prod'] }), { dropStages: false, runtimesChanged: true, reseedDeploy: true }],
    ['runtimes reordered', p({ runtimes: ['a', 'b'] }), p({ runtimes: ['b', 'a'] }), { dropStages: false, runtimesChanged: true, reseedDeploy: true }],
    ['signing runtime added', p(), p({ signing_runtimes: ['dev'] }), { dropStages: false, runtimesChanged: false, reseedDeploy: true }],
    ['signing list appeared empty', p({ signing_runtimes: undefined }), p(), { dropStages: false, runtimesChanged: false, reseedDeploy: false }],
  ];
  for (const [name, before, after, want] of cases) assert.deepEqual(listChanges(before, after), want, name);
});
