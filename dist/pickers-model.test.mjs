import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  activeProfile, buildConfigText, catalogueStatus, chosenProfile, countText, discoveryStatus, fieldValue, fillSelectionGaps,
  formRows, isQemuTarget, keptRuntime, missingRequiredFields, profileNames, profilesStatus, provisionEnvVars, resolveTarget,
  runtimeEntries, selectionFromSettings, targetEntries, targetList, targetSource,
} from './pickers-model.js';

test('the selection seeded from the settings file and its gaps', () => {
  assert.equal(selectionFromSettings({}), null);
  assert.equal(selectionFromSettings({ last_used_at: '2024-01-01T00:00:00Z', connect_org: 'o' }), null);
  assert.equal(selectionFromSettings(null), null);
  assert.deepEqual(selectionFromSettings({ deploy_ip: '10.0.0.2', target: '' }),
    { target: null, runtime: null, profile: null, deployIp: '10.0.0.2' });
  assert.deepEqual(selectionFromSettings({ target: 't', runtime: 'r', profile: 'p', deploy_ip: 'd' }),
    { target: 't', runtime: 'r', profile: 'p', deployIp: 'd' });

  const cases = [
    ['default target first', { default_target: 'b', supported_targets: ['a', 'b'], runtimes: ['dev'] }, {}, { target: 'b', runtime: 'dev' }],
    ['first supported target', { supported_targets: ['a', 'b'], runtimes: [] }, {}, { target: 'a', runtime: null }],
    ['kept choices', { default_target: 'b', runtimes: ['dev'] }, { target: 'x', runtime: 'prod' }, { target: 'x', runtime: 'prod' }],
    ['nothing to fill from', {}, {}, { target: null, runtime: null }],
  ];
  for (const [name, project, sel, want] of cases) {
    const out = fillSelectionGaps({ ...sel }, project);
    assert.deepEqual({ target: out.target, runtime: out.runtime }, want, name);
  }
});

test('where the target list comes from', () => {
  const cache = new Map([['scarthgap/stable', ['qemux86-64', 'rpi4']]]);
  const all = { supported_targets_kind: 'all', distro_release: 'scarthgap', distro_channel: 'stable' };
  const cases = [
    ['the project\'s list', { supported_targets_kind: 'list', supported_targets: ['b', 'a'] }, false,
      { source: 'list', key: null, targets: ['b', 'a'], status: null }],
    ['cached catalogue', all, false,
      { source: 'cache', key: 'scarthgap/stable', targets: ['qemux86-64', 'rpi4'], status: 'Targets from scarthgap/stable (cached).' }],
    ['forced catalogue', all, true,
      { source: 'fetch', key: 'scarthgap/stable', targets: [], status: 'Fetching targets from scarthgap/stable…' }],
    ['catalogue not cached yet', { ...all, distro_channel: 'edge' }, false,
      { source: 'fetch', key: 'scarthgap/edge', targets: [], status: 'Fetching targets from scarthgap/edge…' }],
    ['all targets without a channel', { ...all, distro_channel: null }, false,
      { source: 'missing', key: null, targets: [], status: 'supported_targets: "*" but distro release/channel is missing.' }],
    ['unspecified', { supported_targets_kind: 'unspecified', supported_targets: ['a'] }, false,
      { source: 'none', key: null, targets: [], status: null }],
  ];
  for (const [name, project, force, want] of cases) assert.deepEqual(targetSource(project, cache, force), want, name);
  assert.equal(catalogueStatus('r/c', ['a']), '1 target from r/c.');
  assert.equal(catalogueStatus('r/c', ['a', 'b']), '2 targets from r/c.');
  assert.equal(catalogueStatus('r/c', [], 'HTTP 404 Not Found from http://x'), "Couldn't fetch targets.json: HTTP 404 Not Found from http://x");
  assert.equal(countText(0, 'profile'), '0 profiles');
});

test('the target picker settles on the selected, the saved or the default target, never silently on the first', () => {
  const cases = [
    // name, targets, default, selected, saved, want target, want labels
    ['selected among the list', ['rpi4', 'qemux86-64'], 'rpi4', 'qemux86-64', null, 'qemux86-64', ['qemux86-64', 'rpi4']],
    ['saved target found again', ['a', 'b'], null, 'gone', 'b', 'b', ['a', 'b']],
    ['stale saved target falls back to the default', ['a', 'b'], 'b', 'gone', 'older', 'b', ['a', 'b']],
    ['catalogue without the default target', ['rpi4'], 'custom-board', null, null, 'custom-board', ['custom-board', 'rpi4']],
    ['neither default nor saved', ['a', 'b'], null, null, null, null, ['(select a target)', 'a', 'b']],
    ['no targets at all', [], null, null, null, null, ['(no targets)']],
    ['only the default target', [], 'qemux86-64', null, null, 'qemux86-64', ['qemux86-64']],
  ];
  for (const [name, targets, def, selected, saved, want, labels] of cases) {
    const list = targetList(targets, def);
    const resolved = resolveTarget(list, selected, saved, def);
    assert.equal(resolved.target, want, name);
    const { entries, enabled } = targetEntries(resolved.entries, resolved.target);
    assert.deepEqual(entries.map((e) => e.label), labels, name);
    assert.equal(enabled, labels[0] !== '(no targets)', name);
    if (!want && list.length) assert.deepEqual(entries[0], { value: '', label: '(select a target)', disabled: true }, name);
  }
  assert.deepEqual(targetList(['b', 'a', 'b'], 'a'), ['a', 'b']);
});

test('runtime picker entries', () => {
  assert.deepEqual(runtimeEntries(['dev', 'prod']), {
    entries: [{ value: 'dev', label: 'dev', disabled: false }, { value: 'prod', label: 'prod', disabled: false }], enabled: true,
  });
  assert.deepEqual(runtimeEntries([]), { entries: [{ value: '', label: '(none declared)', disabled: true }], enabled: false });
  assert.deepEqual(runtimeEntries(undefined, '(no runtimes)').entries[0].label, '(no runtimes)');
  const kept = [[['a', 'b'], 'b', 'b'], [['a', 'b'], 'c', 'a'], [[], 'a', null]];
  for (const [runtimes, prev, want] of kept) assert.equal(keptRuntime(runtimes, prev), want, JSON.stringify([runtimes, prev]));
});

test('profile names, the discovery line and the profile the picker selects', () => {
  const discovered = [{ name: 'sd', is_default: false }, { name: 'usb', is_default: true }];
  assert.deepEqual(profileNames(discovered, ['own']), ['sd', 'usb']);
  assert.deepEqual(profileNames([], ['own']), ['own']);
  assert.deepEqual(profileNames(undefined, undefined), []);
  assert.equal(discoveryStatus(discovered), '2 profiles discovered.');
  assert.equal(discoveryStatus([discovered[0]]), '1 profile discovered.');
  assert.equal(discoveryStatus([]), 'No SDK-discovered profiles.');
  assert.equal(profilesStatus(['own'], false), '1 profile discovered.');
  assert.equal(profilesStatus([], true), 'This target provisions without a named profile.');
  assert.equal(profilesStatus([], false), '');
  const cases = [
    ['preferred offered', ['sd', 'usb'], 'sd', 'sd'],
    ['preferred gone: the discovered default', ['sd', 'usb'], 'nvme', 'usb'],
    ['no preference: the discovered default', ['sd', 'usb'], null, 'usb'],
    ['no default: the first', ['own', 'other'], null, 'own'],
    ['nothing offered', [], 'sd', null],
  ];
  const withDefault = (names) => (names.includes('usb') ? discovered : []);
  for (const [name, names, preferred, want] of cases) assert.equal(chosenProfile(names, withDefault(names), preferred), want, name);
});

test('the provisioning form: values, missing required fields and the environment of the run', () => {
  const profile = {
    name: 'sd',
    fields: [
      { name: 'DISK', label: 'Target disk', type: 'string', required: true, description: 'Erased completely.' },
      { name: 'HOSTNAME', type: 'string', required: false, default: 'board' },
      { name: 'NOTE', type: 'string', required: false },
      { name: 'WIPE', label: 'Wipe first', type: 'boolean', required: false },
      { name: 'VERIFY', type: 'boolean', default: true },
      { name: '', type: 'string' },
    ],
  };
  assert.deepEqual(missingRequiredFields(profile, {}), ['DISK']);
  assert.deepEqual(missingRequiredFields(profile, { DISK: '/dev/sdb' }), []);
  assert.deepEqual(provisionEnvVars(profile, {}), { DISK: '', HOSTNAME: 'board', WIPE: 'false', VERIFY: 'true' });
  assert.deepEqual(provisionEnvVars(profile, { DISK: '/dev/sdb', HOSTNAME: '', NOTE: 'hi', WIPE: 'true', VERIFY: 'false' }),
    { DISK: '/dev/sdb', NOTE: 'hi', WIPE: 'true', VERIFY: 'false' });
  assert.deepEqual(provisionEnvVars(null, {}), {});

  const values = [
    [{ name: 'A', default: false, type: 'boolean' }, {}, 'false'],
    [{ name: 'A', default: 'x' }, {}, 'x'],
    [{ name: 'A', default: 'x' }, { A: '' }, ''],
    [{ name: 'A' }, {}, ''],
    [{ name: 'A', type: 'boolean' }, { A: 'true' }, 'true'],
  ];
  for (const [field, entered, want] of values) assert.equal(fieldValue(field, entered), want, JSON.stringify([field, entered]));

  const rows = formRows(profile, { WIPE: 'true' });
  assert.deepEqual(rows.map((r) => [r.name, r.kind, r.label, r.placeholder, r.checked]), [
    ['DISK', 'text', 'Target disk', 'Required', false],
    ['HOSTNAME', 'text', 'HOSTNAME', 'Optional', false],
    ['NOTE', 'text', 'NOTE', 'Optional', false],
    ['WIPE', 'checkbox', 'Wipe first', 'Optional', true],
    ['VERIFY', 'checkbox', 'VERIFY', 'Optional', true],
  ]);
  assert.equal(rows[0].description, 'Erased completely.');

  const cached = [profile, { name: 'usb', fields: [] }];
  assert.equal(activeProfile(cached, 't', 'sd'), profile);
  assert.equal(activeProfile(cached, null, 'sd'), null);
  assert.equal(activeProfile(cached, 't', 'nvme'), null);
  assert.equal(activeProfile(undefined, 't', 'sd'), null);
});

test('the build configuration text and the QEMU target check', () => {
  const cases = [
    ['t', 'r', true, ' · t · r'], ['t', 'r', false, 't · r'], [null, 'r', true, ' · r'], ['t', null, false, 't'], [null, null, true, ''],
  ];
  for (const [t, r, shown, want] of cases) assert.equal(buildConfigText(t, r, shown), want, JSON.stringify([t, r, shown]));
  const qemu = [['QEMUx86-64', true], ['qemuarm64', true], ['  qemux86-64 ', true], ['x86-qemu', false], ['', false], [null, false]];
  for (const [t, want] of qemu) assert.equal(isQemuTarget(t), want, String(t));
});
