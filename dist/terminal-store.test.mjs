import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

import T from './terminal-store.js';

const serial = (path, displayName, status = 'connected') => ({ id: path, kind: 'serial', target: { path, displayName }, status });
const ssh = (target, status = 'connected') => ({ id: 's', kind: 'ssh', target, status });
const command = (label) => ({ id: 'c', kind: 'command', target: { label }, status: 'connecting' });

test('as a classic script it publishes the global TerminalStore and nothing else', () => {
  const source = readFileSync(new URL('./terminal-store.js', import.meta.url), 'utf8');
  const page = vm.createContext({});
  vm.runInContext(source, page);
  assert.deepEqual(Object.keys(page), ['TerminalStore']);
  assert.deepEqual(Object.keys(page.TerminalStore), Object.keys(T));
  assert.equal(page.TerminalStore.label(serial('/dev/ttyUSB0')), 'UART \u00B7 ttyUSB0');
});

test('the store keeps tab order and moves the active tab as tabs come and go', () => {
  const cases = [
    { name: 'the first added is active, later adds leave it', ops: [['add', 'a'], ['add', 'b'], ['add', 'c']], order: 'abc', active: 'a' },
    { name: 'removing the active middle tab activates the one to its right', ops: [['add', 'a'], ['add', 'b'], ['add', 'c'], ['active', 'b'], ['remove', 'b', 'c']], order: 'ac', active: 'c' },
    { name: 'removing the active last tab activates the one before it', ops: [['add', 'a'], ['add', 'b'], ['active', 'b'], ['remove', 'b', 'a']], order: 'a', active: 'a' },
    { name: 'removing the only tab leaves none active', ops: [['add', 'a'], ['remove', 'a', null]], order: '', active: null },
    { name: 'removing another tab keeps the active one', ops: [['add', 'a'], ['add', 'b'], ['add', 'c'], ['active', 'c'], ['remove', 'a', 'c']], order: 'bc', active: 'c' },
    { name: 'an unknown id changes nothing', ops: [['add', 'a'], ['add', 'b'], ['remove', 'x', 'a'], ['badActive', 'x']], order: 'ab', active: 'a' },
    { name: 'a second add of one id is refused', ops: [['add', 'a'], ['dup', 'a']], order: 'a', active: 'a' },
    { name: 'after emptying, the next add is active again', ops: [['add', 'a'], ['remove', 'a', null], ['add', 'b'], ['add', 'c']], order: 'bc', active: 'b' },
  ];
  for (const c of cases) {
    const store = T.create();
    for (const [op, id, expect] of c.ops) {
      if (op === 'add') assert.equal(store.add({ id, kind: 'command', target: {}, status: 'connecting' }), true, c.name);
      if (op === 'dup') assert.equal(store.add({ id }), false, c.name);
      if (op === 'active') assert.equal(store.setActive(id), true, c.name);
      if (op === 'badActive') assert.equal(store.setActive(id), false, c.name);
      if (op === 'remove') assert.equal(store.remove(id), expect, c.name);
    }
    assert.equal(store.list().map((s) => s.id).join(''), c.order, c.name);
    assert.equal(store.size(), c.order.length, c.name);
    assert.equal(store.activeId(), c.active, c.name);
    assert.equal(store.activeSession()?.id ?? null, c.active, c.name);
  }
});

test('the store keeps the records it is handed, and list gives a copy', () => {
  const store = T.create();
  const rec = { id: 'a', kind: 'serial', target: { path: '/dev/ttyUSB0' }, status: 'connected', extra: 7 };
  store.add(rec);
  assert.equal(store.get('a'), rec);
  const listed = store.list();
  listed.pop();
  assert.equal(store.size(), 1);
  assert.equal(store.label('a'), 'UART \u00B7 ttyUSB0');
  assert.equal(store.accessibleName('a'), 'UART \u00B7 ttyUSB0, connected');
  assert.equal(store.tooltip('a'), '/dev/ttyUSB0');
  assert.equal(store.label('nope'), '');
});

test('setStatus keeps an error only while it is given or the tab failed', () => {
  const store = T.create();
  store.add({ id: 'a', status: 'connecting' });
  const steps = [
    [['failed', 'boom'], 'failed', 'boom'],
    [['failed'], 'failed', 'boom'],
    [['connecting'], 'connecting', undefined],
    [['closed', 'exited (code 2)'], 'closed', 'exited (code 2)'],
    [['connected'], 'connected', undefined],
  ];
  for (const [args, status, error] of steps) {
    assert.equal(store.setStatus('a', ...args), true);
    assert.equal(store.get('a').status, status, JSON.stringify(args));
    assert.equal(store.get('a').error, error, JSON.stringify(args));
  }
  assert.equal(store.setStatus('x', 'failed', 'e'), false);
});

test('labels, tooltips and accessible names of each kind of tab', () => {
  const cases = [
    { s: serial('/dev/ttyUSB0'), label: 'UART \u00B7 ttyUSB0', tip: '/dev/ttyUSB0' },
    { s: serial('/dev/tty.usbserial-1420'), label: 'UART \u00B7 usbserial-1420', tip: '/dev/tty.usbserial-1420' },
    { s: serial('/dev/ttyACM0', 'Pico'), label: 'UART \u00B7 Pico', tip: '/dev/ttyACM0' },
    { s: serial('/dev/serial/by-id/usb-FTDI/'), label: 'UART \u00B7 usb-FTDI', tip: '/dev/serial/by-id/usb-FTDI/' },
    { s: { kind: 'serial', target: { displayName: 'Board' }, status: 'connected' }, label: 'UART \u00B7 Board', tip: 'Board' },
    { s: { ...command('QEMU \u00B7 vm dev') }, label: 'QEMU \u00B7 vm dev', tip: 'QEMU \u00B7 vm dev' },
    { s: { ...command(undefined) }, label: 'Command', tip: '' },
    { s: ssh({ label: 'lunaric-vm', user: 'root', host: '127.0.0.1' }), label: 'SSH \u00B7 lunaric-vm', tip: 'lunaric-vm (root@127.0.0.1)' },
    { s: ssh({ user: 'pi', host: '10.0.0.7' }), label: 'SSH \u00B7 pi@10.0.0.7', tip: 'pi@10.0.0.7' },
    { s: ssh({ host: 'board.local' }), label: 'SSH \u00B7 @board.local', tip: '@board.local' },
  ];
  for (const c of cases) {
    assert.equal(T.label(c.s), c.label, c.label);
    assert.equal(T.tooltip(c.s), c.tip, c.label);
    assert.equal(T.accessibleName(c.s), `${c.label}, ${c.s.status}`, c.label);
  }
  assert.equal(T.friendlySerialName(''), '');
  assert.equal(T.friendlySerialName(undefined), '');
});

test('truncateLabel keeps known prefixes whole and ends cut text in an ellipsis', () => {
  const name30 = 'abcdefghijklmnopqrstuvwxyz0123';
  const cases = [
    { text: 'UART \u00B7 ttyUSB0', max: 18, want: 'UART \u00B7 ttyUSB0' },
    { text: `UART \u00B7 ${name30}`, max: 18, want: 'UART \u00B7 abcdefghij\u2026' },
    { text: 'SSH \u00B7 root@192.168.100.200', max: 18, want: 'SSH \u00B7 root@192.16\u2026' },
    { text: 'QEMU \u00B7 qemux86-64-long-name', max: 18, want: 'QEMU \u00B7 qemux86-64\u2026' },
    { text: `UART \u00B7 ${name30}`, max: 7, want: 'UART \u00B7 \u2026' },
    { text: 'A local terminal session', max: 18, want: 'A local terminal \u2026' },
    { text: 'A local terminal session here', max: undefined, want: 'A local terminal se\u2026' },
    { text: 'abc', max: 1, want: '\u2026' },
    { text: 'abc', max: 3, want: 'abc' },
    { text: '\u{1F600}\u{1F600}\u{1F600}\u{1F600}', max: 3, want: '\u{1F600}\u{1F600}\u2026' },
  ];
  for (const c of cases) {
    const got = T.truncateLabel(c.text, c.max);
    assert.equal(got, c.want, `${c.text} / ${c.max}`);
    assert.ok(Array.from(got).length <= (c.max ?? 20) || c.max < 8, `${c.text}: ${got} is too long`);
  }
  assert.equal(Array.from(T.truncateLabel(`UART \u00B7 ${name30}`, 18)).length, 18);
});

test('backend states become statuses, dots, toolbar texts and details', () => {
  const cases = [
    { state: { kind: 'connected', message: null, exitCode: null }, status: 'connected', dot: 'connected', pill: 'connected', detail: null },
    { state: { kind: 'connecting' }, status: 'connecting', dot: 'connecting', pill: 'connecting', detail: null },
    { state: { kind: 'created' }, status: 'connecting', dot: 'connecting', pill: 'connecting', detail: null },
    { state: { kind: 'disconnected' }, status: 'disconnected', dot: 'disconnected', pill: 'disconnected', detail: null },
    { state: { kind: 'closing' }, status: 'closing', dot: 'disconnected', pill: 'closing', detail: null },
    { state: { kind: 'closed', exitCode: 0 }, status: 'closed', dot: 'disconnected', pill: 'closed', detail: null },
    { state: { kind: 'closed', exitCode: null }, status: 'closed', dot: 'disconnected', pill: 'closed', detail: null },
    { state: { kind: 'closed', exitCode: 2 }, status: 'closed', dot: 'disconnected', pill: 'exited (code 2)', detail: 'exited (code 2)' },
    { state: { kind: 'closed', exitCode: 255 }, status: 'closed', dot: 'disconnected', pill: 'exited (code 255)', detail: 'exited (code 255)' },
    { state: { kind: 'failed', message: 'no such device' }, status: 'failed', dot: 'error', pill: 'error: no such device', detail: 'no such device' },
    { state: { kind: 'error' }, status: 'failed', dot: 'error', pill: 'error: error', detail: 'error' },
    { state: { kind: 'bogus' }, status: 'connecting', dot: 'connecting', pill: 'connecting', detail: null },
    { state: null, status: 'connecting', dot: 'connecting', pill: 'connecting', detail: null },
  ];
  for (const c of cases) {
    const name = JSON.stringify(c.state);
    const status = T.statusFromState(c.state);
    assert.equal(status, c.status, name);
    assert.equal(T.dotState(status), c.dot, name);
    const detail = T.stateDetail(c.state);
    assert.equal(detail, c.detail, name);
    const store = T.create();
    store.add({ id: 'x', status: 'connecting' });
    store.setStatus('x', status, detail || undefined);
    assert.equal(T.pillText(store.get('x')), c.pill, name);
  }
  assert.deepEqual(T.STATUSES.filter(T.canReconnect), ['disconnected', 'failed', 'closed']);
});

test('open requests give records, singletons, ssh arguments and recents', () => {
  const reply = (kind, label) => ({ sessionId: 'id-1', kind, label, state: { kind: 'connecting', message: null, exitCode: null } });
  const cases = [
    {
      req: { type: 'local', directory: '/p' }, reply: reply('command', 'Terminal'),
      record: { id: 'id-1', kind: 'command', target: { label: 'Terminal' }, status: 'connecting', singleton: null }, recent: null,
    },
    {
      req: { type: 'local' }, reply: { sessionId: 'id-1', state: { kind: 'connected' } },
      record: { id: 'id-1', kind: 'command', target: { label: 'Terminal' }, status: 'connected', singleton: null }, recent: null,
    },
    {
      req: { type: 'qemu', directory: '/p', target: 'qemuarm64' }, reply: reply(undefined, undefined),
      record: { id: 'id-1', kind: 'command', target: { label: 'QEMU' }, status: 'connecting', singleton: 'qemu' }, recent: null,
    },
    {
      req: { type: 'ssh', target: 'vm' }, reply: reply('ssh', 'lunaric-vm'),
      record: { id: 'id-1', kind: 'ssh', target: { label: 'lunaric-vm', host: undefined, user: undefined, port: undefined }, status: 'connecting', singleton: 'vm' },
      recent: null,
    },
    {
      req: { type: 'ssh', target: 'custom', host: '10.0.0.2', user: 'root', port: 2222 }, reply: reply('ssh', 'root@10.0.0.2'),
      record: { id: 'id-1', kind: 'ssh', target: { label: 'root@10.0.0.2', host: '10.0.0.2', user: 'root', port: 2222 }, status: 'connecting', singleton: null },
      recent: { kind: 'ssh', host: '10.0.0.2', port: 2222, user: 'root' },
    },
    {
      req: { type: 'serial', path: '/dev/ttyUSB0', baud: 9600, displayName: 'FTDI' }, reply: reply('serial', 'ttyUSB0'),
      record: { id: 'id-1', kind: 'serial', target: { path: '/dev/ttyUSB0', displayName: 'FTDI', label: 'ttyUSB0' }, status: 'connecting', singleton: null },
      recent: { kind: 'serial', path: '/dev/ttyUSB0', baud: 9600, displayName: 'FTDI' },
    },
    {
      req: { type: 'serial', path: '/dev/ttyACM0' }, reply: { sessionId: 'id-1', state: { kind: 'disconnected' } },
      record: { id: 'id-1', kind: 'serial', target: { path: '/dev/ttyACM0', displayName: undefined, label: null }, status: 'disconnected', singleton: null },
      recent: { kind: 'serial', path: '/dev/ttyACM0', baud: undefined, displayName: undefined },
    },
  ];
  for (const c of cases) {
    assert.deepEqual(T.recordFor(c.req, c.reply), c.record, JSON.stringify(c.req));
    assert.deepEqual(T.recentOf(c.req), c.recent, JSON.stringify(c.req));
  }
  assert.deepEqual(T.sshRequest({ type: 'ssh', target: 'vm' }), { type: 'ssh', target: 'vm' });
  assert.deepEqual(T.sshRequest({ type: 'ssh', target: 'custom', host: 'h', port: 22, user: '' }), { type: 'ssh', target: 'custom', host: 'h', port: 22 });
});

test('recents keep five entries, newest first, one per device path or user, host and port', () => {
  const keys = [
    [{ kind: 'serial', path: '/dev/ttyUSB0' }, 'serial:/dev/ttyUSB0'],
    [{ kind: 'serial' }, null],
    [{ kind: 'ssh', host: ' 10.0.0.2 ', user: ' root ' }, 'ssh:root@10.0.0.2:22'],
    [{ kind: 'ssh', host: 'h', port: 2222 }, 'ssh:@h:2222'],
    [{ kind: 'ssh', host: '  ' }, null],
    [{ kind: 'qemu', path: '/x' }, null],
    [null, null],
  ];
  for (const [entry, key] of keys) assert.equal(T.recentKey(entry), key, JSON.stringify(entry));

  let list = [];
  const before = list;
  for (let i = 0; i < 7; i++) list = T.pushRecent(list, { kind: 'serial', path: `/dev/ttyUSB${i}` });
  assert.equal(before.length, 0, 'the old list is not changed');
  assert.deepEqual(list.map((e) => e.path), ['/dev/ttyUSB6', '/dev/ttyUSB5', '/dev/ttyUSB4', '/dev/ttyUSB3', '/dev/ttyUSB2']);
  const older = list;
  list = T.pushRecent(list, { kind: 'serial', path: '/dev/ttyUSB4', baud: 9600 });
  assert.deepEqual(list.map((e) => e.path), ['/dev/ttyUSB4', '/dev/ttyUSB6', '/dev/ttyUSB5', '/dev/ttyUSB3', '/dev/ttyUSB2']);
  assert.equal(list[0].baud, 9600);
  assert.equal(older[2].path, '/dev/ttyUSB4');
  list = T.pushRecent(list, { kind: 'ssh', host: 'b', user: 'root', port: 22 });
  list = T.pushRecent(list, { kind: 'ssh', host: 'b', user: 'root' });
  assert.equal(list.filter((e) => e.kind === 'ssh').length, 1, 'port 22 and no port are one key');
  assert.deepEqual(T.pushRecent(list, { kind: 'ssh', host: '' }), list, 'an entry without a key is not recorded');

  const stored = [
    [null, []], ['', []], ['{', []], ['{"a":1}', []], ['"x"', []],
    ['[{"kind":"serial","path":"/dev/x"},3,null,[1],"s"]', [{ kind: 'serial', path: '/dev/x' }]],
  ];
  for (const [text, want] of stored) assert.deepEqual(T.parseRecents(text), want, String(text));
});

test('launcher rows of the recents: first entry per key, with labels and sub-lines', () => {
  const rows = T.recentRows([
    { kind: 'ssh', host: '10.0.0.2', user: 'root', port: 22 },
    { kind: 'ssh', host: 'board.local', port: 2222 },
    { kind: 'serial', path: '/dev/ttyUSB0', displayName: 'FTDI', baud: 9600 },
    { kind: 'serial', path: '/dev/ttyUSB0', displayName: 'older', baud: 115200 },
    { kind: 'serial', path: '/dev/tty.usbserial-9' },
    { kind: 'ssh' },
  ]);
  assert.deepEqual(rows.map((r) => [r.label, r.sub]), [
    ['SSH \u00B7 root@10.0.0.2', ''],
    ['SSH \u00B7 board.local:2222', ''],
    ['Serial \u00B7 FTDI', '/dev/ttyUSB0'],
    ['Serial \u00B7 usbserial-9', '/dev/tty.usbserial-9'],
  ]);
  assert.equal(rows[2].entry.baud, 9600);
  assert.equal(T.rowTitle('Serial \u00B7 FTDI', '/dev/ttyUSB0'), 'Serial \u00B7 FTDI \u2014 /dev/ttyUSB0');
  assert.equal(T.rowTitle('SSH \u00B7 h', ''), 'SSH \u00B7 h');
});

test('the VM rows of the launcher and the picker follow the VM state', () => {
  const cases = [
    { t: { running: true, available: true, user: 'root', host: '127.0.0.1' }, launcher: ['SSH into the local Lunaric VM', false], picker: ['root@127.0.0.1', 'connected', false] },
    { t: { hibernating: true, available: true, user: 'root', host: '127.0.0.1' }, launcher: ['VM hibernating \u2014 SSH will resume it', false], picker: ['hibernating \u2014 SSH will resume \u00B7 root@127.0.0.1', 'connecting', false] },
    { t: { running: true, available: false }, launcher: ['VM SSH not ready', true], picker: ['VM not running \u2014 start the VM first', 'connected', true] },
    { t: { running: false, hibernating: false, available: true }, launcher: ['VM not running', true], picker: ['VM not running \u2014 start the VM first', 'idle', true] },
    { t: { running: true }, launcher: ['SSH into the local Lunaric VM', false], picker: ['vm', 'connected', false] },
  ];
  for (const c of cases) {
    const name = JSON.stringify(c.t);
    const l = T.vmLauncherRow(c.t);
    assert.deepEqual([l.sub, l.disabled], c.launcher, name);
    const p = T.vmPickerRow(c.t);
    assert.deepEqual([p.sub, p.dot, p.disabled], c.picker, name);
    assert.equal(p.label, 'lunaric-vm', name);
  }
  assert.deepEqual(T.vmTarget({ ssh: [{ id: 'x' }, { id: 'vm', label: 'the vm' }] }), { id: 'vm', label: 'the vm' });
  assert.deepEqual(T.vmTarget({ ssh: [{ id: 'x' }] }), { id: 'x' });
  assert.equal(T.vmTarget({ ssh: [] }), null);
  assert.equal(T.vmTarget(null), null);
});

test('serial device rows, counts and the list key that gates repaints', () => {
  assert.deepEqual([0, 1, 2].map(T.serialCountText), ['No serial devices detected', '1 device detected', '2 devices detected']);
  assert.deepEqual(T.serialPickerRow({ path: '/dev/ttyUSB0', displayName: 'ttyUSB0', available: true }), { name: 'ttyUSB0', sub: '/dev/ttyUSB0' });
  assert.deepEqual(T.serialPickerRow({ path: '/dev/ttyACM1', available: false }), { name: '/dev/ttyACM1', sub: '/dev/ttyACM1 \u00B7 in use' });
  assert.deepEqual(T.serialDevices({ serial: [{ path: '/dev/a' }, null, { path: '' }, {}] }), [{ path: '/dev/a' }]);
  const a = [{ path: '/dev/ttyUSB0', displayName: 'ttyUSB0', available: true }];
  const key = T.serialListKey(a);
  assert.equal(T.serialListKey([{ ...a[0] }]), key, 'an unchanged list keeps its key');
  assert.notEqual(T.serialListKey([{ ...a[0], available: false }]), key);
  assert.notEqual(T.serialListKey([{ ...a[0], displayName: 'FTDI' }]), key);
  assert.notEqual(T.serialListKey([...a, { path: '/dev/ttyUSB1' }]), key);
  assert.notEqual(T.serialListKey([]), key);
});

test('the connect dialog checks the address and user and takes a port typed after the host', () => {
  const cases = [
    { f: { host: ' 10.0.0.2 ', user: ' root ', port: '22' }, want: { host: '10.0.0.2', user: 'root', port: 22 } },
    { f: { host: '10.0.0.2:2222', user: 'root', port: '22' }, want: { host: '10.0.0.2', user: 'root', port: 2222 } },
    { f: { host: 'board.local:2222', user: 'root', port: '' }, want: { host: 'board.local', user: 'root', port: 2222 } },
    { f: { host: 'board.local:2222', user: 'root', port: '2200' }, want: { host: 'board.local:2222', user: 'root', port: 2200 } },
    { f: { host: 'fe80::1', user: 'root', port: '22' }, want: { host: 'fe80::1', user: 'root', port: 22 } },
    { f: { host: '[fe80::1]:2222', user: 'root', port: '22' }, want: { host: 'fe80::1', user: 'root', port: 2222 } },
    { f: { host: 'h:99999', user: '', port: '22' }, want: { host: 'h', user: '', port: 22 } },
    { f: { host: 'h', user: 'pi', port: '0' }, want: { host: 'h', user: 'pi', port: 22 } },
    { f: { host: 'h', user: 'pi', port: '70000' }, want: { host: 'h', user: 'pi', port: 22 } },
    { f: { host: 'h', user: 'pi', port: 'abc' }, want: { host: 'h', user: 'pi', port: 22 } },
    { f: { host: 'h', user: 'pi', port: 2022 }, want: { host: 'h', user: 'pi', port: 2022 } },
    { f: { host: '', user: 'root', port: '22' }, want: { error: 'Enter a valid device address.' } },
    { f: { host: '   ', user: 'root', port: '22' }, want: { error: 'Enter a valid device address.' } },
    { f: { host: '-oProxyCommand=x', user: 'root', port: '22' }, want: { error: 'Enter a valid device address.' } },
    { f: { host: ':2222', user: 'root', port: '22' }, want: { error: 'Enter a valid device address.' } },
    { f: { host: 'h', user: '-lroot', port: '22' }, want: { error: 'Enter a valid user.' } },
  ];
  for (const c of cases) assert.deepEqual(T.parseConnect(c.f), c.want, JSON.stringify(c.f));
});

test('the picker sits 6 px under its anchor and inside the window', () => {
  const cases = [
    { anchor: { left: 100, bottom: 40 }, width: 1200, want: { top: 46, left: 100 } },
    { anchor: { left: 1100, bottom: 40 }, width: 1200, want: { top: 46, left: 920 } },
    { anchor: { left: 2, bottom: 10 }, width: 1200, want: { top: 16, left: 8 } },
    { anchor: { left: 200, bottom: 10 }, width: 250, want: { top: 16, left: 8 } },
  ];
  for (const c of cases) assert.deepEqual(T.pickerPosition(c.anchor, c.width), c.want, JSON.stringify(c));
});

test('the app modifier leaves plain Ctrl keys to the shell, and tabs cycle', () => {
  const cases = [
    [{ ctrlKey: true, shiftKey: true }, false, true],
    [{ ctrlKey: true }, false, false],
    [{ ctrlKey: true, shiftKey: true, altKey: true }, false, false],
    [{ ctrlKey: true, shiftKey: true, metaKey: true }, false, false],
    [{ metaKey: true }, true, true],
    [{ metaKey: true, shiftKey: true }, true, true],
    [{ ctrlKey: true, shiftKey: true }, true, false],
  ];
  for (const [e, mac, want] of cases) assert.equal(T.isAppModifier(e, mac), want, JSON.stringify([e, mac]));
  assert.deepEqual([[4, 0, 1], [4, 3, 1], [4, 0, -1], [1, 0, 1], [0, 0, 1]].map(([n, i, d]) => T.cycleIndex(n, i, d)), [1, 0, 3, 0, 0]);
});

test('output and states that come before their tab are held briefly, in order and within bounds', () => {
  const bytes = (n, v = 1) => new Uint8Array(n).fill(v);
  const early = T.createEarlyOutput({ maxIds: 2, maxBytes: 10, ttlMs: 1000 });
  assert.equal(early.push('a', bytes(4, 1), 0), true);
  assert.equal(early.pushState('a', { kind: 'connecting' }, 5), true);
  assert.equal(early.push('a', bytes(4, 2), 10), true);
  assert.equal(early.pushState('a', { kind: 'connected' }, 15), true);
  assert.equal(early.push('a', bytes(4, 3), 20), false, 'past the byte bound');
  assert.equal(early.push('b', bytes(1), 30), true);
  assert.equal(early.push('c', bytes(1), 40), false, 'past the id bound');
  assert.equal(early.pushState('c', { kind: 'connected' }, 40), false, 'past the id bound');
  assert.equal(early.push('', bytes(1), 40), false);
  const a = early.take('a', 50);
  assert.deepEqual(a.chunks.map((c) => c[0]), [1, 2]);
  assert.deepEqual(a.state, { kind: 'connected' }, 'the latest state');
  assert.deepEqual(early.take('a', 60), { chunks: [], state: null }, 'taken once');
  assert.equal(early.push('c', bytes(1), 70), true, 'a taken id frees its place');
  assert.deepEqual(early.take('b', 1100), { chunks: [], state: null }, 'held too long');
  assert.equal(early.size(), 0);
});

test('keystrokes leave one write at a time, in the order typed', async () => {
  const sent = [];
  const settle = [];
  const q = T.createInputQueue((bytes) => {
    sent.push(bytes);
    return new Promise((resolve, reject) => settle.push({ resolve, reject }));
  }, { maxPending: 8 });
  const tick = () => new Promise((r) => setImmediate(r));
  assert.equal(q.push([0x61]), true);
  assert.equal(q.push([0x62]), true);
  assert.equal(q.push([0x63, 0x64]), true);
  assert.deepEqual(sent, [[0x61]], 'the second write waits for the first');
  assert.equal(q.waiting(), 3);
  settle[0].resolve(true);
  await tick();
  assert.deepEqual(sent, [[0x61], [0x62, 0x63, 0x64]], 'what waited goes out as one write, in order');
  assert.equal(q.push([1, 2, 3, 4, 5, 6, 7, 8, 9]), false, 'past the bound');
  assert.equal(q.push([0x65]), true);
  settle[1].reject(new Error('gone'));
  await tick();
  assert.deepEqual(sent.at(-1), [0x65], 'a failed write does not stop the queue');
  settle[2].resolve(false);
  await tick();
  assert.equal(q.busy(), false);
  assert.equal(q.push([]), true);
  assert.equal(sent.length, 3, 'nothing to write sends nothing');
  const thrown = T.createInputQueue(() => { throw new Error('no bridge'); });
  assert.equal(thrown.push([1]), true);
  assert.equal(thrown.busy(), false);
});
