import assert from 'node:assert/strict';
import { test } from 'node:test';

import { PATH_ROWS, debounce } from './settings-model.js';
import {
  RESET_CONFIRM, choosePath, createBinaryField, createCliOverrides, createDiskControl, createHibernateField,
  createRefresher, createTerminalList, createVmSizing, growDisk, resetPath, resetVar, setTerminal,
} from './settings-flows.js';

// A clock that runs timers only when told to.
function fakeClock() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  return {
    setTimeout(fn, ms) {
      const id = nextId++;
      timers.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimeout(id) {
      timers.delete(id);
    },
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, t] of timers) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
      }
      now = end;
    },
  };
}

// The page's invoke: records each call; `answers[cmd]` may return a value
// or throw to reject.
function fakeInvoke(answers = {}) {
  const calls = [];
  const invoke = (cmd, args) => {
    calls.push(args === undefined ? [cmd] : [cmd, args]);
    try {
      return Promise.resolve(answers[cmd] ? answers[cmd](args) : null);
    } catch (err) {
      return Promise.reject(err);
    }
  };
  return { invoke, calls };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

test('a debounced call runs once, late, with the last arguments', () => {
  const clock = fakeClock();
  const seen = [];
  const d = debounce((...args) => seen.push(args), 250, clock);
  d(1, 'a');
  clock.advance(200);
  d(2, 'b');
  clock.advance(200);
  assert.deepEqual(seen, [], 'each call restarts the wait');
  d(3, 'c');
  assert.equal(d.pending(), true);
  clock.advance(250);
  assert.deepEqual(seen, [[3, 'c']]);
  assert.equal(d.pending(), false);
  d(4);
  d.cancel();
  clock.advance(1000);
  assert.deepEqual(seen, [[3, 'c']], 'a cancelled call never runs');
});

test('sliders save after the pause and report failures on the action-error line', async () => {
  const clock = fakeClock();
  const { invoke, calls } = fakeInvoke({ set_vm_memory_mib: () => { throw 'lunaric vm config set runtime.memory_mib 8192 exited Some(2)'; } });
  const errors = [];
  const vm = createVmSizing({ invoke, showActionError: (t) => errors.push(t), timers: clock });
  assert.equal(vm.cpuInput(3), '3');
  assert.equal(vm.cpuInput(5), '5');
  assert.equal(vm.memoryInput(8192), '8 GiB');
  clock.advance(249);
  assert.deepEqual(calls, []);
  clock.advance(1);
  await settle();
  assert.deepEqual(calls, [['set_vm_cpus', { cpus: 5 }], ['set_vm_memory_mib', { memoryMib: 8192 }]]);
  assert.deepEqual(errors, ['VM memory set failed: lunaric vm config set runtime.memory_mib 8192 exited Some(2)']);
});

test('Apply sends the sliders\' final values, then restarts, even inside the save pause', async () => {
  const clock = fakeClock();
  const { invoke, calls } = fakeInvoke();
  const vm = createVmSizing({ invoke, showActionError: () => assert.fail('no error expected'), timers: clock });
  vm.load({ cpus: 4, memoryMib: 4096 });
  vm.cpuInput(6);
  clock.advance(100);
  vm.cpuInput(7);
  vm.memoryInput(6656);
  clock.advance(100);
  const started = [];
  const result = await vm.apply((text) => started.push(text));
  assert.deepEqual(started, ['Applying 7 cpu / 6.5 GiB…']);
  assert.deepEqual(result, { ok: true, status: 'Restart requested.' });
  clock.advance(1000);
  await settle();
  assert.deepEqual(calls, [['set_vm_cpus', { cpus: 7 }], ['set_vm_memory_mib', { memoryMib: 6656 }], ['vm_restart']],
    'Apply sends each value once, before the restart');

  // Without any movement Apply sends the values the view gave.
  const fresh = fakeInvoke();
  const loaded = createVmSizing({ invoke: fresh.invoke, showActionError: () => {}, timers: clock });
  loaded.load({ cpus: 2, memoryMib: 2048 });
  await loaded.apply(() => {});
  assert.deepEqual(fresh.calls.slice(0, 2), [['set_vm_cpus', { cpus: 2 }], ['set_vm_memory_mib', { memoryMib: 2048 }]]);
});

test('Apply stops at the first failure and reports it', async () => {
  const cases = [
    ['set_vm_cpus', ['set_vm_cpus']],
    ['set_vm_memory_mib', ['set_vm_cpus', 'set_vm_memory_mib']],
    ['vm_restart', ['set_vm_cpus', 'set_vm_memory_mib', 'vm_restart']],
  ];
  for (const [failing, sent] of cases) {
    const { invoke, calls } = fakeInvoke({ [failing]: () => { throw `${failing} broke`; } });
    const vm = createVmSizing({ invoke, showActionError: () => {}, timers: fakeClock() });
    const result = await vm.apply(() => {});
    assert.deepEqual(result, { ok: false, status: `Failed: ${failing} broke` }, failing);
    assert.deepEqual(calls.map((c) => c[0]), sent, failing);
  }
});

test('the hibernate field saves whole seconds after the pause, with its own status', async () => {
  const cases = [
    // entry, value sent, value text, failure, field status, action error
    ['90', 90, '1.5 min', null, 'Saved (applies on next vm start).', []],
    ['-30', 0, 'disabled', null, 'Saved (applies on next vm start).', []],
    ['45', 45, '45 s', 'spawn lunaric vm config set: No such file or directory (os error 2)',
      'Failed: spawn lunaric vm config set: No such file or directory (os error 2)',
      ['Hibernate timeout set failed: spawn lunaric vm config set: No such file or directory (os error 2)']],
  ];
  for (const [entry, sent, text, failure, status, actionErrors] of cases) {
    const clock = fakeClock();
    const { invoke, calls } = fakeInvoke(failure ? { set_vm_hibernate_after_secs: () => { throw failure; } } : {});
    const statuses = [];
    const errors = [];
    const field = createHibernateField({
      invoke, showActionError: (t) => errors.push(t), setStatus: (t) => statuses.push(t), timers: clock,
    });
    field.input('7');
    assert.deepEqual(field.input(entry), { value: sent, text }, entry);
    clock.advance(499);
    assert.deepEqual(calls, [], entry);
    clock.advance(1);
    await settle();
    assert.deepEqual(calls, [['set_vm_hibernate_after_secs', { hibernateAfterSecs: sent }]], entry);
    assert.deepEqual(statuses, [status], entry);
    assert.deepEqual(errors, actionErrors, entry);
  }
});

test('the disk slider snaps to the floor and saves its target after the pause', async () => {
  const clock = fakeClock();
  const { invoke, calls } = fakeInvoke();
  const disk = createDiskControl({ invoke, showActionError: () => assert.fail('no error expected'), timers: clock });
  disk.load(20);
  assert.deepEqual(disk.input(12), {
    value: 20, text: '20 GiB', grow: { enabled: false, title: 'Drag the slider above 20 GiB to grow' },
  });
  assert.deepEqual(disk.input(21), {
    value: 21, text: '21 GiB', grow: { enabled: true, title: 'Grow var.btrfs to 21 GiB and restart the VM' },
  });
  clock.advance(250);
  await settle();
  assert.deepEqual(calls, [['set_vm_disk_size_gib', { diskSizeGib: 21 }]]);

  const failing = fakeInvoke({ set_vm_disk_size_gib: () => { throw 'rename: Permission denied (os error 13)'; } });
  const errors = [];
  const d2 = createDiskControl({ invoke: failing.invoke, showActionError: (t) => errors.push(t), timers: clock });
  d2.input(30);
  clock.advance(250);
  await settle();
  assert.deepEqual(errors, ['VM disk target set failed: rename: Permission denied (os error 13)']);
});

test('Grow reports on the card and re-reads only after success', async () => {
  const ok = fakeInvoke();
  const statuses = [];
  let reads = 0;
  assert.equal(await growDisk({ invoke: ok.invoke, target: 21, setStatus: (t) => statuses.push(t), refresh: async () => { reads += 1; } }), true);
  assert.deepEqual(ok.calls, [['vm_grow_var_disk', { targetGib: 21 }]]);
  assert.deepEqual(statuses, ['Growing to 21 GiB & restarting…', 'Grew to 21 GiB. VM restarting.']);
  assert.equal(reads, 1);

  const skip = 'Disk grow skipped: target 20 GiB ≤ current 20 GiB';
  const bad = fakeInvoke({ vm_grow_var_disk: () => { throw skip; } });
  statuses.length = 0;
  assert.equal(await growDisk({ invoke: bad.invoke, target: 20, setStatus: (t) => statuses.push(t), refresh: async () => { reads += 1; } }), false);
  assert.deepEqual(statuses, ['Growing to 20 GiB & restarting…', `Disk grow failed: ${skip}`]);
  assert.equal(reads, 1);
});

test('Reset /var asks first; only a confirmed reset runs', async () => {
  const cases = [
    // confirmed, failure, commands, statuses, busy changes, reads
    [false, null, [], [], [], 0],
    [true, null, ['vm_reset_var'], ['Resetting /var… (VM will stop)', '/var reset — start the VM to re-provision.'], [true, false], 1],
    [true, 'vm reset failed: exit status 3', ['vm_reset_var'],
      ['Resetting /var… (VM will stop)', 'Reset /var failed: vm reset failed: exit status 3'], [true, false], 0],
  ];
  for (const [confirmed, failure, commands, statuses, busy, reads] of cases) {
    const label = `confirmed ${confirmed}, failure ${failure}`;
    const { invoke, calls } = fakeInvoke(failure ? { vm_reset_var: () => { throw failure; } } : {});
    const asked = [];
    const seen = { statuses: [], busy: [], reads: 0 };
    await resetVar({
      confirm: async (options) => { asked.push(options); return confirmed; },
      invoke,
      setStatus: (t) => seen.statuses.push(t),
      setBusy: (b) => seen.busy.push(b),
      refresh: async () => { seen.reads += 1; },
    });
    assert.deepEqual(asked, [RESET_CONFIRM], label);
    assert.deepEqual(calls.map((c) => c[0]), commands, label);
    assert.deepEqual(seen, { statuses, busy, reads }, label);
  }
  assert.equal(RESET_CONFIRM.title, 'Reset /var?');
  assert.match(RESET_CONFIRM.message, /wipes the VM's persistent \/var/);
  assert.match(RESET_CONFIRM.message, /artifact baseline/);
});

test('Choose… stores the chosen folder and re-reads; a cancel does nothing', async () => {
  const [projects, vmDir] = PATH_ROWS;
  const cases = [
    // row, dialog answer (or Error to throw), setter failure, commands, messages, reads
    [projects, '/srv/projects', null, [['set_projects_location', { path: '/srv/projects' }]], [], 1],
    [vmDir, '/opt/vm', null, [['set_vm_dir_override', { path: '/opt/vm' }]], [], 1],
    [projects, null, null, [], [], 0],
    [vmDir, '', null, [], [], 0],
    [projects, new Error('portal gone'), null, [], ['Folder picker failed: portal gone'], 0],
    [projects, '/nope', 'path does not exist: /nope', [['set_projects_location', { path: '/nope' }]],
      ['Set projects location failed: path does not exist: /nope'], 0],
    [vmDir, '/nope', 'path does not exist: /nope', [['set_vm_dir_override', { path: '/nope' }]],
      ['Set VM artifact override failed: path does not exist: /nope'], 0],
  ];
  for (const [row, answer, failure, commands, messages, reads] of cases) {
    const label = `${row.command} with ${answer}`;
    const { invoke, calls } = fakeInvoke(failure ? { [row.command]: () => { throw failure; } } : {});
    const opened = [];
    const shown = [];
    let readCount = 0;
    await choosePath({
      open: async (options) => {
        opened.push(options);
        if (answer instanceof Error) throw answer;
        return answer;
      },
      invoke,
      row,
      refresh: async () => { readCount += 1; },
      showActionError: (t) => shown.push(t),
    });
    assert.deepEqual(opened, [{ directory: true, multiple: false, title: row.title }], label);
    assert.deepEqual(calls, commands, label);
    assert.deepEqual(shown, messages, label);
    assert.equal(readCount, reads, label);
  }
  assert.deepEqual(PATH_ROWS.map((r) => r.title), ['Choose projects location', 'Choose VM artifact directory']);
});

test('Reset of a path and a terminal choice store their value and re-read', async () => {
  const [projects, vmDir] = PATH_ROWS;
  const cases = [
    [(d) => resetPath({ ...d, row: projects }), null, [['set_projects_location', { path: null }]], []],
    [(d) => resetPath({ ...d, row: vmDir }), 'rename: Read-only file system (os error 30)', [['set_vm_dir_override', { path: null }]],
      ['Reset VM artifact override failed: rename: Read-only file system (os error 30)']],
    [(d) => resetPath({ ...d, row: projects }), 'x', [['set_projects_location', { path: null }]], ['Reset projects location failed: x']],
    [(d) => setTerminal({ ...d, value: '' }), null, [['set_preferred_terminal', { bundlePath: null }]], []],
    [(d) => setTerminal({ ...d, value: 'kitty' }), null, [['set_preferred_terminal', { bundlePath: 'kitty' }]], []],
    [(d) => setTerminal({ ...d, value: 'gone' }), 'path does not exist: gone', [['set_preferred_terminal', { bundlePath: 'gone' }]],
      ['Set terminal failed: path does not exist: gone']],
  ];
  for (const [run, failure, commands, messages] of cases) {
    const label = JSON.stringify(commands);
    const answers = failure ? Object.fromEntries(commands.map(([c]) => [c, () => { throw failure; }])) : {};
    const { invoke, calls } = fakeInvoke(answers);
    const shown = [];
    let reads = 0;
    await run({ invoke, refresh: async () => { reads += 1; }, showActionError: (t) => shown.push(t) });
    assert.deepEqual(calls, commands, label);
    assert.deepEqual(shown, messages, label);
    assert.equal(reads, failure ? 0 : 1, label);
  }
});

test('the terminal list is asked for until it has entries, once at a time', async () => {
  const kitty = [{ bundle_path: 'kitty', display_name: 'Kitty' }];
  const answers = [() => { throw 'bridge closed'; }, () => [], () => kitty];
  let asked = 0;
  const logged = [];
  const terminals = createTerminalList({
    invoke: async (cmd) => {
      assert.equal(cmd, 'list_terminals');
      return answers[asked++]();
    },
    logError: (err) => logged.push(err),
  });
  assert.deepEqual(await terminals(), []);
  assert.deepEqual(logged, ['bridge closed']);
  assert.deepEqual(await terminals(), []);
  const [a, b] = await Promise.all([terminals(), terminals()]);
  assert.deepEqual([a, b], [kitty, kitty]);
  assert.deepEqual(await terminals(), kitty);
  assert.equal(asked, 3, 'a non-empty list is kept; overlapping asks share one call');
});

test('CLI override fields save per key after their own pause; Clear drops a pending save', async () => {
  const clock = fakeClock();
  const { invoke, calls } = fakeInvoke();
  const errors = [];
  const cli = createCliOverrides({ invoke, showActionError: (t) => errors.push(t), timers: clock });
  assert.equal(cli.input('cliRepoUrl', 'https://a'), true);
  clock.advance(200);
  assert.equal(cli.input('cliDistroChannel', 'beta'), true);
  clock.advance(100);
  assert.equal(cli.input('cliRepoUrl', 'https://ab'), true);
  clock.advance(249);
  await settle();
  assert.deepEqual(calls, [], 'nothing before the first key\'s pause ends');
  clock.advance(1);
  await settle();
  assert.deepEqual(calls, [['set_cli_env_override', { key: 'cliDistroChannel', value: 'beta' }]]);
  clock.advance(100);
  await settle();
  assert.deepEqual(calls.slice(1), [['set_cli_env_override', { key: 'cliRepoUrl', value: 'https://ab' }]]);

  calls.length = 0;
  assert.equal(cli.input('cliDistroRelease', ''), false, 'an empty field disables Clear');
  clock.advance(350);
  await settle();
  assert.deepEqual(calls, [['set_cli_env_override', { key: 'cliDistroRelease', value: null }]]);

  calls.length = 0;
  cli.input('cliVmChannelUrlBase', 'https://vm');
  assert.equal(await cli.clear('cliVmChannelUrlBase'), true);
  clock.advance(1000);
  await settle();
  assert.deepEqual(calls, [['set_cli_env_override', { key: 'cliVmChannelUrlBase', value: null }]],
    'the text typed before Clear is never stored after it');
  assert.deepEqual(errors, []);
});

test('CLI override failures name the key', async () => {
  const clock = fakeClock();
  const { invoke } = fakeInvoke({ set_cli_env_override: ({ value }) => { throw value === null ? 'gone' : 'busy'; } });
  const errors = [];
  const cli = createCliOverrides({ invoke, showActionError: (t) => errors.push(t), timers: clock });
  cli.input('cliSdkRepoUrl', 'x');
  clock.advance(350);
  await settle();
  assert.equal(await cli.clear('cliDistroRelease'), false);
  assert.deepEqual(errors, ['Save cliSdkRepoUrl failed: busy', 'Clear cliDistroRelease failed: gone']);
});

function binaryFixture(answers = {}) {
  const clock = fakeClock();
  const { invoke, calls } = fakeInvoke(answers);
  const page = { text: null, focused: 0, clear: null, status: ['', ''] };
  const field = createBinaryField({
    invoke,
    timers: clock,
    ui: {
      setText: (t) => { page.text = t; },
      focus: () => { page.focused += 1; },
      setClear: (on) => { page.clear = on; },
      setStatus: (text, tone) => { page.status = [text, tone]; },
    },
  });
  return { clock, calls, page, field };
}

test('the CLI binary field saves on Enter or on leaving it, once per value', async () => {
  const cases = [
    // stored value, steps, paths saved
    [null, [['enter', '  /opt/lunaric  '], ['blur', '/opt/lunaric']], ['/opt/lunaric']],
    [null, [['enter', '/a'], ['blur', '/b']], ['/a', '/b']],
    [null, [['blur', '/a'], ['blur', '/a'], ['enter', '/a']], ['/a']],
    ['/a', [['blur', '/a'], ['enter', ' /a ']], []],
    ['/a', [['blur', '   ']], [null]],
    [null, [['blur', ''], ['enter', '']], []],
    [null, [['clear'], ['blur', '']], [null]],
    ['/a', [['enter', '/b'], ['clear'], ['blur', '']], ['/b', null]],
  ];
  for (const [stored, steps, saved] of cases) {
    const label = `${stored}: ${JSON.stringify(steps)}`;
    const { calls, field } = binaryFixture();
    field.render(stored, false);
    for (const [step, text] of steps) await field[step](text);
    assert.deepEqual(calls.map(([, args]) => args.path), saved, label);
    assert.ok(calls.every(([cmd]) => cmd === 'set_cli_binary_override'), label);
  }
});

test('typing in the CLI binary field saves 300 ms after the last keystroke', async () => {
  const { clock, calls, field } = binaryFixture();
  field.render(null, false);
  field.input('/o');
  clock.advance(200);
  field.input('/opt/lunaric ');
  clock.advance(299);
  assert.deepEqual(calls, [], 'nothing while the typing goes on');
  clock.advance(1);
  assert.deepEqual(calls, [['set_cli_binary_override', { path: '/opt/lunaric' }]]);
  // Leaving the field afterwards saves nothing more; Enter before the pause
  // saves at once and the pause then does not save again.
  await field.blur('/opt/lunaric');
  field.input('/opt/other');
  await field.enter('/opt/other');
  clock.advance(1000);
  // Typing back to what is saved, or to an empty field, as usual.
  field.input('/opt/other');
  clock.advance(300);
  field.input('  ');
  clock.advance(300);
  assert.deepEqual(calls.map(([, args]) => args.path), ['/opt/lunaric', '/opt/other', null]);
});

test('the CLI binary status says what happened and clears a success after 4 s', async () => {
  const { clock, page, field } = binaryFixture();
  field.render(null, false);
  assert.deepEqual([page.text, page.clear, page.status], ['', false, ['', '']]);
  await field.enter('/opt/lunaric');
  assert.deepEqual([page.clear, page.status], [true, ['✓ Now using /opt/lunaric.', 'ok']]);
  clock.advance(3999);
  assert.deepEqual(page.status, ['✓ Now using /opt/lunaric.', 'ok']);
  clock.advance(1);
  assert.deepEqual(page.status, ['', '']);

  await field.clear();
  assert.deepEqual([page.text, page.focused, page.clear], ['', 1, false]);
  assert.deepEqual(page.status, ['✓ Cleared. Falling back to auto-detect.', 'ok']);

  // A render while the field has the focus keeps the typed text.
  page.text = 'typing';
  field.render('/from/view', true);
  assert.deepEqual([page.text, page.clear, page.status], ['typing', true, ['', '']]);
  field.render('/from/view', false);
  assert.equal(page.text, '/from/view');
});

test('a failed CLI binary save stays on screen and Enter may try again', async () => {
  let fail = true;
  const { clock, calls, page, field } = binaryFixture({
    set_cli_binary_override: () => { if (fail) throw 'path does not exist: /opt/x'; return null; },
  });
  field.render(null, false);
  await field.enter('/opt/x');
  assert.deepEqual(page.status, ['Failed: path does not exist: /opt/x', 'error']);
  assert.equal(page.clear, false);
  clock.advance(10000);
  assert.deepEqual(page.status, ['Failed: path does not exist: /opt/x', 'error']);
  await field.blur('/opt/x');
  assert.equal(calls.length, 1, 'leaving the field does not repeat the failed save');
  fail = false;
  await field.enter('/opt/x');
  assert.equal(calls.length, 2);
  assert.deepEqual(page.status, ['✓ Now using /opt/x.', 'ok']);
});

test('only the latest settings read is rendered', async () => {
  const reads = [];
  const rendered = [];
  const errors = [];
  const refresh = createRefresher({
    load: () => {
      const d = deferred();
      reads.push(d);
      return d.promise;
    },
    render: (view) => {
      if (view === 'bad') throw new Error('bad view');
      rendered.push(view);
    },
    onError: (err) => errors.push(String(err)),
  });
  const first = refresh();
  const second = refresh();
  reads[1].resolve('new');
  reads[0].resolve('old');
  assert.deepEqual(await Promise.all([first, second]), [false, true]);
  assert.deepEqual(rendered, ['new'], 'an older answer arriving late is dropped');

  const failed = refresh();
  reads[2].reject('bridge closed');
  assert.equal(await failed, false);
  const broken = refresh();
  reads[3].resolve('bad');
  assert.equal(await broken, false);
  assert.deepEqual(errors, ['bridge closed', 'Error: bad view']);
  assert.deepEqual(rendered, ['new']);
});
