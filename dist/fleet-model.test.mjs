import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  cohortPicker, dashPicker, deployArgs, deployConfirmation, deployEnabled, deploySubmission, disconnectConfirmation,
  disconnectRuntime, fleetActive, fleetCohortPicker, fleetRuntimePicker, initRuntimePicker, initSubmission, isLinked,
  linkChanged, loadingPicker, nameEdited, openDecision, orgPicker, projectPicker, runtimeOptionText, runtimeVersionLabel,
  saveEnabled, trayTitle, trayView, underlinePlacement, uploadEnabled, uploadRuntimeControl, uploadSubmission,
} from './fleet-model.js';

const linked = { name: 'board', directory: '/p/board', runtimes: ['dev', 'prod'], connect_org: 'o1', connect_project: 'p1' };
const unlinked = { name: 'board', directory: '/p/board', runtimes: ['dev'] };
const profile = { profile_name: 'default', user_email: 'a@b' };

test('the tray shows Connect for an unlinked project and Connected for a linked one', () => {
  const cases = [
    // name, project, view
    ['no project: tray hidden', null, { connect: false, connected: false, disconnect: false, hidden: true }],
    ['unlinked', unlinked, { connect: true, connected: false, disconnect: false, hidden: false }],
    ['empty organisation counts as unlinked', { ...unlinked, connect_org: '', connect_project: 'p' },
      { connect: true, connected: false, disconnect: false, hidden: false }],
    ['linked', linked, { connect: false, connected: true, disconnect: true, hidden: false }],
    ['linked by organisation alone', { ...unlinked, connect_org: 'o' }, { connect: false, connected: true, disconnect: true, hidden: false }],
  ];
  for (const [name, project, view] of cases) {
    assert.deepEqual(trayView(project), view, name);
    assert.equal(isLinked(project), view.connected, name);
  }
});

test('the fleet is active while the drawer is open or a fleet run of the project runs', () => {
  const cases = [
    // name, drawerOpen, record, active
    ['closed, no run', false, undefined, false],
    ['open', true, undefined, true],
    ['upload running', false, { status: 'running', action: 'connect-upload' }, true],
    ['fleet deploy running', false, { status: 'running', action: 'connect-fleet-deploy' }, true],
    ['upload finished', false, { status: 'succeeded', action: 'connect-upload' }, false],
    ['local build running', false, { status: 'running', action: 'build' }, false],
    ['local deploy running', false, { status: 'running', action: 'deploy' }, false],
    ['open while a build runs', true, { status: 'running', action: 'build' }, true],
  ];
  for (const [name, drawerOpen, record, active] of cases) assert.equal(fleetActive({ drawerOpen, record }), active, name);
});

test('the tray title says whether it acts on the fleet and for which organisation', () => {
  const cases = [
    [true, 'acme', 'Acting on the fleet · acme — uploads & OTA deployments'],
    [true, '', 'Acting on the fleet — uploads & OTA deployments'],
    [true, undefined, 'Acting on the fleet — uploads & OTA deployments'],
    [false, 'acme', 'Lunaric Connect · acme — OTA fleet management'],
    [false, null, 'Lunaric Connect — OTA fleet management'],
  ];
  for (const [active, org, title] of cases) assert.equal(trayTitle(active, org), title, `${active} ${org}`);
});

test('opening the drawer needs a project and a profile; unlinked opens Reconfigure only', () => {
  const cases = [
    // name, project, profile, requested, decision
    ['no project', null, profile, 'upload', null],
    ['signed out', linked, null, 'upload', { error: 'Sign in to Lunaric Connect first (Profile pane).' }],
    ['signed out, no project: nothing', null, null, 'reconfigure', null],
    ['unlinked asks for upload', unlinked, profile, 'upload', { mode: 'reconfigure', tabsShown: false }],
    ['unlinked reconfigure', unlinked, profile, 'reconfigure', { mode: 'reconfigure', tabsShown: false }],
    ['linked upload', linked, profile, 'upload', { mode: 'upload', tabsShown: true }],
    ['linked deploy', linked, profile, 'deploy', { mode: 'deploy', tabsShown: true }],
    ['linked, unknown mode', linked, profile, 'bogus', { mode: 'reconfigure', tabsShown: true }],
  ];
  for (const [name, project, prof, requested, decision] of cases) {
    assert.deepEqual(openDecision({ project, profile: prof, requested }), decision, name);
  }
});

test('a catalogue change of the link is noticed, other changes are not', () => {
  const cases = [
    [{ connect_org: 'o', connect_project: 'p' }, { connect_org: 'o', connect_project: 'p' }, false],
    [{}, { connect_org: 'o', connect_project: 'p' }, true],
    [{ connect_org: 'o', connect_project: 'p' }, {}, true],
    [{ connect_org: 'o', connect_project: 'p' }, { connect_org: 'o', connect_project: 'q' }, true],
    [{ connect_org: '', runtimes: ['a'] }, { runtimes: ['b'] }, false],
    [undefined, {}, false],
  ];
  for (const [before, after, changed] of cases) assert.equal(linkChanged(before, after), changed, JSON.stringify([before, after]));
});

test('the underline sits under the tab, 8 px in from each side', () => {
  assert.deepEqual(underlinePlacement({ left: 130, width: 96 }, { left: 100 }), { x: 38, w: 80 });
  assert.deepEqual(underlinePlacement({ left: 100, width: 10 }, { left: 100 }), { x: 8, w: 0 });
  assert.equal(underlinePlacement({ left: 100, width: 0 }, { left: 100 }), null, 'a hidden tab places nothing');
  assert.equal(underlinePlacement(null, { left: 0 }), null);
});

const opt = (value, text) => ({ value, text });

test('Reconfigure RUNTIME lists the project runtimes and hides with exactly one', () => {
  const cases = [
    // name, runtimes, selected, picker
    ['none', [], 'dev', { options: [opt('', '(no runtimes)')], value: '', disabled: false, slotHidden: false }],
    ['missing list', undefined, null, { options: [opt('', '(no runtimes)')], value: '', disabled: false, slotHidden: false }],
    ['one: hidden', ['dev'], null, { options: [opt('dev', 'dev')], value: 'dev', disabled: false, slotHidden: true }],
    ['selection preselected', ['dev', 'prod'], 'prod', { options: [opt('dev', 'dev'), opt('prod', 'prod')], value: 'prod', disabled: false, slotHidden: false }],
    ['unknown selection: first', ['dev', 'prod'], 'gone', { options: [opt('dev', 'dev'), opt('prod', 'prod')], value: 'dev', disabled: false, slotHidden: false }],
  ];
  for (const [name, runtimes, selected, picker] of cases) assert.deepEqual(initRuntimePicker(runtimes, selected), picker, name);
});

test('the organisation picker selects the linked or the only organisation', () => {
  const acme = { id: 'o1', name: 'Acme', role: null };
  const beta = { id: 'o2', name: 'Beta', role: 'admin' };
  const cases = [
    // name, orgs, project org, picker
    ['none', [], null, {
      options: [opt('', 'No organizations')], value: '', disabled: true, slotHidden: false, use: null,
      status: { text: 'No organizations found. Check your Connect auth in the Profile pane.', error: true } }],
    ['one: chosen and hidden', [acme], null, { options: [opt('o1', 'Acme')], value: 'o1', disabled: false, slotHidden: true, use: 'o1' }],
    ['one, linked elsewhere: still the only one', [acme], 'gone', { options: [opt('o1', 'Acme')], value: 'o1', disabled: false, slotHidden: true, use: 'o1' }],
    ['several, none linked', [acme, beta], null, {
      options: [opt('', '— select org —'), opt('o1', 'Acme'), opt('o2', 'Beta')], value: '', disabled: false, slotHidden: false, use: null }],
    ['several, linked one listed', [acme, beta], 'o2', {
      options: [opt('', '— select org —'), opt('o1', 'Acme'), opt('o2', 'Beta')], value: 'o2', disabled: false, slotHidden: false, use: 'o2' }],
    ['several, linked one gone', [acme, beta], 'o9', {
      options: [opt('', '— select org —'), opt('o1', 'Acme'), opt('o2', 'Beta')], value: '', disabled: false, slotHidden: false, use: null }],
    ['names stay text', [{ id: 'x', name: '<img src=x>' }, acme], null, {
      options: [opt('', '— select org —'), opt('x', '<img src=x>'), opt('o1', 'Acme')], value: '', disabled: false, slotHidden: false, use: null }],
  ];
  for (const [name, orgs, projectOrg, picker] of cases) assert.deepEqual(orgPicker(orgs, projectOrg), picker, name);
});

test('the project and cohort pickers of Reconfigure follow the same rules with their own empty forms', () => {
  const one = [{ id: 'p1', name: 'Fleet' }];
  const two = [{ id: 'p1', name: 'Fleet' }, { id: 'p2', name: 'Lab' }];
  const cases = [
    // name, picker function, list, preferred, picker
    ['no projects', projectPicker, [], null, {
      options: [opt('', '(no projects)')], value: '', disabled: true, slotHidden: false, use: null,
      status: { text: 'No projects found in this organization.', error: false } }],
    ['one project', projectPicker, one, null, { options: [opt('p1', 'Fleet')], value: 'p1', disabled: false, slotHidden: true, use: 'p1' }],
    ['preferred project', projectPicker, two, 'p2', {
      options: [opt('', '— select project —'), opt('p1', 'Fleet'), opt('p2', 'Lab')], value: 'p2', disabled: false, slotHidden: false, use: 'p2' }],
    ['no cohorts: "(none)", enabled', cohortPicker, [], 'c1', { options: [opt('', '(none)')], value: '', disabled: false, slotHidden: false, use: null }],
    ['one cohort', cohortPicker, [{ id: 'c1', name: 'Beta' }], null, { options: [opt('c1', 'Beta')], value: 'c1', disabled: false, slotHidden: true, use: 'c1' }],
    ['stored cohort', cohortPicker, [{ id: 'c1', name: 'Beta' }, { id: 'c2', name: 'Prod' }], 'c2', {
      options: [opt('', '— select cohort —'), opt('c1', 'Beta'), opt('c2', 'Prod')], value: 'c2', disabled: false, slotHidden: false, use: 'c2' }],
    ['stored cohort gone', cohortPicker, [{ id: 'c1', name: 'Beta' }, { id: 'c2', name: 'Prod' }], 'c9', {
      options: [opt('', '— select cohort —'), opt('c1', 'Beta'), opt('c2', 'Prod')], value: '', disabled: false, slotHidden: false, use: null }],
  ];
  for (const [name, fn, list, preferred, picker] of cases) assert.deepEqual(fn(list, preferred), picker, name);
  assert.deepEqual(loadingPicker(), { options: [opt('', 'Loading…')], value: '', disabled: true, slotHidden: false });
  assert.deepEqual(dashPicker({ disabled: false }), { options: [opt('', '—')], value: '', disabled: false, slotHidden: false });
});

test('Save needs an organisation, a project and a runtime; the cohort is optional', () => {
  const cases = [
    // name, values, enabled, submission
    ['all given', { org: 'o', project: 'p', runtime: 'dev', cohort: 'c' }, true,
      { args: { directory: '/d', org: 'o', project: 'p', cohort: 'c', runtime: 'dev' } }],
    ['cohort placeholder sends null', { org: 'o', project: 'p', runtime: 'dev', cohort: '' }, true,
      { args: { directory: '/d', org: 'o', project: 'p', cohort: null, runtime: 'dev' } }],
    ['no org', { org: '', project: 'p', runtime: 'dev', cohort: 'c' }, false, { error: 'Select an org, project, and runtime.' }],
    ['no project', { org: 'o', project: '', runtime: 'dev', cohort: '' }, false, { error: 'Select an org, project, and runtime.' }],
    ['no runtime', { org: 'o', project: 'p', runtime: '', cohort: '' }, false, { error: 'Select an org, project, and runtime.' }],
  ];
  for (const [name, values, enabled, submission] of cases) {
    assert.equal(saveEnabled(values), enabled, name);
    assert.deepEqual(initSubmission({ directory: '/d', ...values }), submission, name);
  }
});

test('Upload shows a picker with several runtimes and needs a version', () => {
  const controls = [
    // name, runtimes, selected, control
    ['none', [], null, { options: [], value: '', showList: false, text: '—', preferred: null }],
    ['one: as text', ['dev'], 'other', { options: [opt('dev', 'dev')], value: 'dev', showList: false, text: 'dev', preferred: 'dev' }],
    ['several, the selection', ['dev', 'prod'], 'prod',
      { options: [opt('dev', 'dev'), opt('prod', 'prod')], value: 'prod', showList: true, text: 'prod', preferred: 'prod' }],
    ['several, unknown selection: first', ['dev', 'prod'], 'x',
      { options: [opt('dev', 'dev'), opt('prod', 'prod')], value: 'dev', showList: true, text: 'dev', preferred: 'dev' }],
  ];
  for (const [name, runtimes, selected, control] of controls) assert.deepEqual(uploadRuntimeControl(runtimes, selected), control, name);

  const submissions = [
    // name, runtime, version, target, enabled, submission
    ['runtime and version', 'dev', ' v0.0.2-dev ', 'qemux86-64', true, { args: {
      directory: '/d', runtime: 'dev', version: 'v0.0.2-dev', target: 'qemux86-64', publish: true, deployCohort: null, deployActivate: false } }],
    ['no target sends null', 'dev', 'v1', '', true, { args: {
      directory: '/d', runtime: 'dev', version: 'v1', target: null, publish: true, deployCohort: null, deployActivate: false } }],
    ['no runtime', null, 'v1', null, false, { error: 'Select a runtime.' }],
    ['blank version', 'dev', '   ', null, false, { error: 'Enter a version (e.g. v0.0.2-dev).' }],
    ['no runtime and no version: the runtime first', '', '', null, false, { error: 'Select a runtime.' }],
  ];
  for (const [name, runtime, version, target, enabled, submission] of submissions) {
    assert.equal(uploadEnabled(runtime, version), enabled, name);
    assert.deepEqual(uploadSubmission({ directory: '/d', runtime, version, target }), submission, name);
  }
});

test('a platform runtime is labelled by its version and a status other than published', () => {
  const cases = [
    // runtime, label, option text
    [{ id: 'r1', version: '1.0.0', display_version: 'v1.0', status: 'published' }, 'v1.0', 'v1.0'],
    [{ id: 'r1', version: '1.0.0', display_version: null, status: 'processing' }, '1.0.0', '1.0.0 (processing)'],
    [{ id: 'r1', version: '1.0.0', display_version: '', status: '' }, '1.0.0', '1.0.0'],
    [{ id: 'r1', version: '', display_version: null, status: 'draft' }, 'r1', 'r1 (draft)'],
    [{ id: 'r1', version: '2', display_version: 'v2' }, 'v2', 'v2'],
  ];
  for (const [runtime, label, optionText] of cases) {
    assert.equal(runtimeVersionLabel(runtime), label, JSON.stringify(runtime));
    assert.equal(runtimeOptionText(runtime), optionText, JSON.stringify(runtime));
  }
});

test('Deploy OTA pickers: runtimes without placeholder, cohorts with the stored one preselected', () => {
  const runtimes = [
    { id: 'r1', version: '1.0.0', display_version: 'v1.0', status: 'published' },
    { id: 'r2', version: '1.1.0', display_version: null, status: 'processing' },
  ];
  const rp = fleetRuntimePicker(runtimes);
  assert.deepEqual(rp.options, [opt('r1', 'v1.0'), opt('r2', '1.1.0 (processing)')]);
  assert.equal(rp.value, 'r1', 'the first runtime is selected');
  assert.equal(rp.status, undefined);
  assert.deepEqual([...rp.labels], [['r1', 'v1.0'], ['r2', '1.1.0']]);
  const none = fleetRuntimePicker([]);
  assert.deepEqual([none.options, none.value, none.status], [[opt('', 'No runtimes uploaded yet')], '',
    { text: 'No uploaded runtimes found. Use Upload & Deploy to build one.', error: true }]);

  const two = [{ id: 'c1', name: 'Beta' }, { id: 'c2', name: 'Prod' }];
  const cases = [
    // name, cohorts, stored, options, value
    ['none', [], 'c1', [opt('', 'No cohorts')], ''],
    ['one: selected, slot stays', [two[0]], null, [opt('c1', 'Beta')], 'c1'],
    ['stored one', two, 'c2', [opt('', '— select cohort —'), opt('c1', 'Beta'), opt('c2', 'Prod')], 'c2'],
    ['nothing stored', two, null, [opt('', '— select cohort —'), opt('c1', 'Beta'), opt('c2', 'Prod')], ''],
  ];
  for (const [name, cohorts, stored, options, value] of cases) {
    const p = fleetCohortPicker(cohorts, stored);
    assert.deepEqual([p.options, p.value, p.slotHidden, p.disabled], [options, value, false, false], name);
  }
});

test('Deploy OTA needs a runtime and a cohort and confirms with the cohort label', () => {
  const cases = [
    // name, input, enabled, submission
    ['both', { runtimeId: 'r1', cohortId: 'c1', name: ' v1 ', cohortText: ' Beta ' }, true, { cohortLabel: 'Beta', name: 'v1' }],
    ['blank label: the id', { runtimeId: 'r1', cohortId: 'c1', name: '', cohortText: '  ' }, true, { cohortLabel: 'c1', name: '' }],
    ['no runtime', { runtimeId: '', cohortId: 'c1' }, false, { error: 'Select a runtime.' }],
    ['no cohort', { runtimeId: 'r1', cohortId: '' }, false, { error: 'Select a cohort.' }],
  ];
  for (const [name, input, enabled, submission] of cases) {
    assert.equal(deployEnabled(input.runtimeId, input.cohortId), enabled, name);
    assert.deepEqual(deploySubmission(input), submission, name);
  }
  assert.deepEqual(deployConfirmation('Beta'), {
    title: 'Deploy OTA update?', confirmLabel: 'Deploy OTA', danger: true,
    message: 'This will deploy an OTA update to cohort "Beta". It could affect production devices in the field.',
  });
  assert.deepEqual(deployArgs({ directory: '/d', project: linked, runtimeId: 'r1', cohortId: 'c1', name: 'v1' }),
    { directory: '/d', org: 'o1', project: 'p1', runtimeId: 'r1', cohortId: 'c1', activate: true, name: 'v1' });
  assert.deepEqual(deployArgs({ directory: '/d', project: unlinked, runtimeId: 'r1', cohortId: 'c1', name: '' }),
    { directory: '/d', org: null, project: null, runtimeId: 'r1', cohortId: 'c1', activate: true, name: null });
});

test('the deployment name counts as typed only when not blank', () => {
  for (const [value, edited] of [['', false], ['   ', false], ['rollout', true], [' x ', true], [undefined, false]]) {
    assert.equal(nameEdited(value), edited, JSON.stringify(value));
  }
});

test('Disconnect names the project and its platform project, and picks a runtime', () => {
  assert.deepEqual(disconnectConfirmation(linked), {
    message: 'Disconnect "board" from Lunaric Connect?\n\nThis removes the connect configuration from lunaric.yaml '
      + '(platform project: p1). Enrolled devices are not affected.',
  });
  assert.match(disconnectConfirmation({ name: 'x', connect_org: 'o' }).message, /\(platform project: this project\)/);
  const cases = [
    // name, project, selected runtime, runtime sent
    ['the selection', linked, 'prod', 'prod'],
    ['the first runtime', linked, null, 'dev'],
    ['no runtimes, no selection', { ...linked, runtimes: [] }, undefined, 'dev'],
    ['no runtimes at all, other default', { runtimes: ['main'] }, '', 'main'],
  ];
  for (const [name, project, selected, runtime] of cases) assert.equal(disconnectRuntime(project, selected), runtime, name);
});
