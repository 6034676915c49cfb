import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  IMPORT_DIALOG_TITLE, createProject, deleteProject, duplicateProject, importProject, removeProject, renameProject,
} from './projects-actions.js';

const demo = { name: 'demo', directory: '/home/u/Projects/demo', is_external: false };

// A page stand-in: records every command, dialog, error line write and
// analytics event; `fail` makes the named command reject with its text.
function page({ answer, fail = {}, reply = null } = {}) {
  const rec = { calls: [], dialogs: [], errors: [], events: [], status: [], closed: 0, rendered: [] };
  return {
    rec,
    invoke: async (cmd, args) => {
      rec.calls.push([cmd, args]);
      if (fail[cmd]) throw fail[cmd];
      return reply;
    },
    prompt: async (options) => { rec.dialogs.push(options); return answer; },
    confirm: async (options) => { rec.dialogs.push(options); return answer; },
    open: async (options) => { rec.dialogs.push(options); return answer; },
    showActionError: (text) => rec.errors.push(text),
    track: (name, props) => rec.events.push([name, props]),
    scrub: (text) => `scrubbed(${text})`,
    render: (view) => rec.rendered.push(view),
    ui: { setStatus: (text, isError) => rec.status.push([text, isError]), close: () => { rec.closed += 1; } },
  };
}

test('rename sends only a real new name, trimmed', async () => {
  const cases = [
    { name: 'cancelled', answer: null, sent: null },
    { name: 'spaces only', answer: '   ', sent: null },
    { name: 'unchanged after trimming', answer: '  demo ', sent: null },
    { name: 'a new name', answer: ' other ', sent: 'other' },
  ];
  for (const c of cases) {
    const p = page({ answer: c.answer });
    assert.equal(await renameProject(demo, p), c.sent !== null, c.name);
    assert.deepEqual(p.rec.dialogs, [{ title: "Rename 'demo' to:", defaultValue: 'demo', confirmLabel: 'Rename' }], c.name);
    assert.deepEqual(p.rec.calls, c.sent === null ? [] : [['rename_project_cmd', { directory: demo.directory, newName: c.sent }]],
      c.name);
  }
});

test('duplicate proposes "{name}-copy" and sends the trimmed name', async () => {
  const p = page({ answer: ' demo-copy ' });
  assert.equal(await duplicateProject(demo, p), true);
  assert.deepEqual(p.rec.dialogs, [{ title: "Duplicate 'demo' as:", defaultValue: 'demo-copy', confirmLabel: 'Duplicate' }]);
  assert.deepEqual(p.rec.calls, [['duplicate_project_cmd', { directory: demo.directory, newName: 'demo-copy' }]]);
  for (const answer of [null, '  ']) {
    const q = page({ answer });
    assert.equal(await duplicateProject(demo, q), false);
    assert.deepEqual(q.rec.calls, [], JSON.stringify(answer));
  }
});

test('remove and delete ask first and send nothing when cancelled', async () => {
  const cases = [
    { flow: removeProject, question: { title: "Remove 'demo' from the list?",
      message: 'The project directory stays on disk. Only the desktop reference is removed, so you can re-import it any time.',
      confirmLabel: 'Remove from list' }, call: ['remove_external_project', { path: demo.directory }] },
    { flow: deleteProject, question: { title: "Move 'demo' to Trash?",
      message: 'Reversible via the system Trash. The project also drops its docker volume if it has one.',
      confirmLabel: 'Move to Trash', danger: true }, call: ['delete_project_cmd', { directory: demo.directory }] },
  ];
  for (const c of cases) {
    const no = page({ answer: false });
    assert.equal(await c.flow(demo, no), false, c.call[0]);
    assert.deepEqual(no.rec.dialogs, [c.question], c.call[0]);
    assert.deepEqual(no.rec.calls, [], c.call[0]);
    const yes = page({ answer: true });
    assert.equal(await c.flow(demo, yes), true, c.call[0]);
    assert.deepEqual(yes.rec.calls, [c.call], c.call[0]);
  }
});

test('a failed menu action says which action failed on the error line', async () => {
  const cases = [
    { flow: renameProject, answer: 'other', cmd: 'rename_project_cmd', line: 'Rename failed: taken' },
    { flow: duplicateProject, answer: 'other', cmd: 'duplicate_project_cmd', line: 'Duplicate failed: taken' },
    { flow: removeProject, answer: true, cmd: 'remove_external_project', line: 'Remove failed: taken' },
    { flow: deleteProject, answer: true, cmd: 'delete_project_cmd', line: 'Delete failed: taken' },
  ];
  for (const c of cases) {
    const p = page({ answer: c.answer, fail: { [c.cmd]: 'taken' } });
    assert.equal(await c.flow(demo, p), false, c.cmd);
    assert.equal(p.rec.errors.at(-1), c.line, c.cmd);
  }
});

test('import asks for one folder and renders the answer', async () => {
  const view = { projects: [demo], is_loading: false, last_error: null };
  const p = page({ answer: ['/elsewhere/outside', '/second'], reply: view });
  assert.equal(await importProject(p), true);
  assert.deepEqual(p.rec.dialogs, [{ directory: true, multiple: false, title: IMPORT_DIALOG_TITLE }]);
  assert.equal(IMPORT_DIALOG_TITLE, 'Import an existing Lunaric project');
  assert.deepEqual(p.rec.calls, [['import_external_project', { path: '/elsewhere/outside' }]]);
  assert.deepEqual(p.rec.rendered, [view]);
  assert.deepEqual(p.rec.events, [['project_created', { method: 'import', target_set: null }]]);
  assert.deepEqual(p.rec.errors, [null]);

  const cancelled = page({ answer: null });
  assert.equal(await importProject(cancelled), false);
  assert.deepEqual(cancelled.rec.calls, []);
  assert.deepEqual(cancelled.rec.events, []);
});

test('a failed import is reported on the error line and scrubbed for analytics', async () => {
  const error = '/home/u/x is not an Lunaric project (no lunaric.yaml found)';
  const p = page({ answer: '/home/u/x', fail: { import_external_project: error } });
  assert.equal(await importProject(p), false);
  assert.deepEqual(p.rec.errors, [null, `Import failed: ${error}`]);
  assert.deepEqual(p.rec.events, [['project_creation_failed', { method: 'import', error: `scrubbed(${error})` }]]);
  assert.deepEqual(p.rec.rendered, []);
});

test('Create closes the sheet on success and shows the error text unchanged on failure', async () => {
  const ok = page();
  assert.equal(await createProject('blank', { name: ' demo ', target: '' }, ok), true);
  assert.deepEqual(ok.rec.calls, [['create_project_cmd', { input: { name: 'demo', target: null } }]]);
  assert.deepEqual(ok.rec.status, [['Creating demo…', false]]);
  assert.equal(ok.rec.closed, 1);
  assert.deepEqual(ok.rec.events, [['project_created', { method: 'blank', target: null, target_set: false, reference: null }]]);

  const error = "a project named 'demo' already exists at /home/u/Projects";
  const bad = page({ fail: { create_project_cmd: error } });
  assert.equal(await createProject('blank', { name: 'demo', target: 'rpi4' }, bad), false);
  assert.deepEqual(bad.rec.status, [['Creating demo…', false], [error, true]]);
  assert.equal(bad.rec.closed, 0);
  assert.deepEqual(bad.rec.events,
    [['project_creation_failed', { method: 'blank', target_set: true, error: `scrubbed(${error})` }]]);
});
