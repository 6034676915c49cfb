import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  cardModel, chosenFolder, countText, createEnabled, createRequest, firstAnswerGate, listVisibility, menuItems,
  pathPreview, placeMenu, reconcileProject, statusText,
} from './projects-model.js';

const project = (over = {}) => ({
  name: 'demo', directory: '/home/u/Projects/demo', distro_label: null, distro_release: null, distro_channel: null,
  default_target: null, supported_targets_kind: 'unspecified', supported_targets: [], runtimes: [],
  signing_runtimes: [], provision_profiles: [], is_external: false, has_state: true, ...over,
});

test('count, status line, empty notice and list follow the view', () => {
  const two = [project(), project({ name: 'b', directory: '/b' })];
  const cases = [
    { name: 'loading, nothing yet', view: { projects: [], is_loading: true, last_error: null },
      count: '', status: 'Scanning…', empty: false, list: false },
    { name: 'loaded, no projects', view: { projects: [], is_loading: false, last_error: null },
      count: '', status: '', empty: true, list: false },
    { name: 'loaded with projects', view: { projects: two, is_loading: false, last_error: null },
      count: '(2)', status: 'Scanned at 10:04:05', empty: false, list: true },
    { name: 'error after a scan', view: { projects: two, is_loading: false, last_error: 'root is gone' },
      count: '(2)', status: 'Error: root is gone', empty: false, list: true },
    { name: 'error with no projects', view: { projects: [], is_loading: false, last_error: 'root is gone' },
      count: '', status: 'Error: root is gone', empty: true, list: false },
    { name: 'rescanning a known list', view: { projects: two, is_loading: true, last_error: 'old' },
      count: '(2)', status: 'Scanning…', empty: false, list: true },
  ];
  for (const c of cases) {
    assert.equal(countText(c.view), c.count, c.name);
    assert.equal(statusText(c.view, '10:04:05'), c.status, c.name);
    assert.deepEqual(listVisibility(c.view), { emptyShown: c.empty, listShown: c.list }, c.name);
  }
});

test('a card shows the badges, targets and runtimes of its project', () => {
  const cases = [
    { name: 'installed internal project, nothing declared', p: project(),
      badges: [], targets: [], defaultTarget: null, runtimes: null },
    { name: 'imported, not installed, with a distro',
      p: project({ distro_label: 'scarthgap/stable', is_external: true, has_state: false }),
      badges: [{ text: 'scarthgap/stable', tone: 'distro' }, { text: 'external', tone: 'muted' },
        { text: 'needs install', tone: 'warn' }],
      targets: [], defaultTarget: null, runtimes: null },
    { name: 'every target', p: project({ supported_targets_kind: 'all', default_target: 'qemux86-64' }),
      badges: [], targets: ['* all targets'], defaultTarget: 'default target: qemux86-64', runtimes: null },
    { name: 'a list of targets, in order',
      p: project({ supported_targets_kind: 'list', supported_targets: ['rpi4', 'imx8mp-evk'], runtimes: ['dev', 'prod'] }),
      badges: [], targets: ['rpi4', 'imx8mp-evk'], defaultTarget: null, runtimes: 'runtimes: dev, prod' },
    { name: 'targets left unspecified', p: project({ supported_targets: ['ignored'] }),
      badges: [], targets: [], defaultTarget: null, runtimes: null },
  ];
  for (const c of cases) {
    const m = cardModel(c.p);
    assert.deepEqual(m.badges, c.badges, c.name);
    assert.deepEqual(m.targets, c.targets, c.name);
    assert.equal(m.defaultTarget, c.defaultTarget, c.name);
    assert.equal(m.runtimes, c.runtimes, c.name);
    assert.equal(m.name, c.p.name, c.name);
    assert.equal(m.directory, c.p.directory, c.name);
  }
});

test('only an imported project can be removed from the list', () => {
  const labels = (p) => menuItems(p).map((i) => (i.separator ? '---' : i.label));
  assert.deepEqual(labels(project()), ['Rename…', 'Duplicate…', '---', 'Delete…']);
  assert.deepEqual(labels(project({ is_external: true })), ['Rename…', 'Duplicate…', '---', 'Remove from list…', 'Delete…']);
  assert.deepEqual(menuItems(project()).filter((i) => i.danger).map((i) => i.action), ['delete']);
});

test('the menu stays inside the window', () => {
  const win = { width: 1000, height: 700 };
  const menu = { width: 180, height: 120 };
  const cases = [
    { name: 'room enough', x: 100, y: 200, want: { left: 100, top: 200 } },
    { name: 'bottom right corner', x: 995, y: 698, want: { left: 816, top: 576 } },
    { name: 'right edge only', x: 900, y: 10, want: { left: 816, top: 10 } },
    { name: 'exactly 4 px from both edges', x: 816, y: 576, want: { left: 816, top: 576 } },
    { name: 'a window smaller than the menu', x: 50, y: 50, win: { width: 150, height: 100 }, want: { left: 0, top: 0 } },
  ];
  for (const c of cases) assert.deepEqual(placeMenu(c.x, c.y, menu, c.win || win), c.want, c.name);
});

test('the sheet previews the path and enables Create per mode', () => {
  const previews = [
    ['/home/u/Projects', '  demo ', 'Created at /home/u/Projects/demo'],
    ['/home/u/Projects', '   ', ''],
    [null, 'demo', ''],
  ];
  for (const [location, name, want] of previews) assert.equal(pathPreview(location, name), want, `${location} ${name}`);
  const enabled = [['blank', 'demo', null, true], ['blank', '  ', null, false], ['blank', undefined, 'ref', false],
    ['reference', '', 'hello-world', true], ['reference', 'demo', null, false]];
  for (const [mode, name, ref, want] of enabled) assert.equal(createEnabled(mode, name, ref), want, `${mode} ${name} ${ref}`);
});

test('Create sends the trimmed name and target, or the reference under its own name', () => {
  const cases = [
    { name: 'blank with a target', mode: 'blank', fields: { name: ' demo ', target: ' qemux86-64 ' },
      input: { name: 'demo', target: 'qemux86-64' }, status: 'Creating demo…',
      created: { method: 'blank', target: 'qemux86-64', target_set: true, reference: null },
      failed: { method: 'blank', target_set: true } },
    { name: 'blank, target left to the CLI', mode: 'blank', fields: { name: 'demo', target: '   ' },
      input: { name: 'demo', target: null }, status: 'Creating demo…',
      created: { method: 'blank', target: null, target_set: false, reference: null },
      failed: { method: 'blank', target_set: false } },
    { name: 'reference with the name cleared', mode: 'reference', fields: { name: '  ', reference: 'hello-world' },
      input: { name: 'hello-world', reference: 'hello-world' }, status: 'Cloning hello-world → hello-world…',
      created: { method: 'reference', target: null, target_set: null, reference: 'hello-world' },
      failed: { method: 'reference', target_set: null } },
    { name: 'reference under another name', mode: 'reference', fields: { name: 'mine', reference: 'hello-world' },
      input: { name: 'mine', reference: 'hello-world' }, status: 'Cloning hello-world → mine…',
      created: { method: 'reference', target: null, target_set: null, reference: 'hello-world' },
      failed: { method: 'reference', target_set: null } },
  ];
  for (const c of cases) {
    const r = createRequest(c.mode, c.fields);
    assert.deepEqual(r.input, c.input, c.name);
    assert.equal(r.status, c.status, c.name);
    assert.deepEqual(r.created, c.created, c.name);
    assert.deepEqual(r.failed, c.failed, c.name);
  }
});

test('the folder dialog answer gives one folder or none', () => {
  const cases = [['/a', '/a'], [['/a', '/b'], '/a'], [null, null], [[], null], ['', null], [undefined, null]];
  for (const [answer, want] of cases) assert.equal(chosenFolder(answer), want, JSON.stringify(answer));
});

test('the open project takes the fresh members and stays the same object', () => {
  const active = project({ connect_org: 'acme', connect_project: 'fleet', runtimes: ['dev'], has_state: true });
  const fresh = project({
    name: 'renamed-elsewhere', runtimes: ['dev', 'prod'], signing_runtimes: ['prod'], default_target: 'rpi4',
    supported_targets_kind: 'list', supported_targets: ['rpi4'], provision_profiles: ['sd'], distro_label: 'a/b',
    distro_release: 'a', distro_channel: 'b', has_state: false, connect_org: 'other',
  });
  const kept = active;
  reconcileProject(active, fresh);
  assert.equal(active, kept);
  assert.deepEqual({ ...active }, {
    ...project(), runtimes: ['dev', 'prod'], signing_runtimes: ['prod'], default_target: 'rpi4',
    supported_targets_kind: 'list', supported_targets: ['rpi4'], provision_profiles: ['sd'], distro_label: 'a/b',
    distro_release: 'a', distro_channel: 'b', has_state: false, connect_org: 'other',
  });
  assert.equal('connect_project' in active, false);
});

test('the first read is not rendered over a snapshot that came before it', () => {
  const early = firstAnswerGate();
  assert.equal(early.answer(), true);
  const late = firstAnswerGate();
  late.event();
  assert.equal(late.answer(), false);
});
