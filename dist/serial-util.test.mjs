import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

import S from './serial-util.js';

const dev = (path, display_name = path.split('/').pop()) => ({ path, display_name });

test('as a classic script it publishes the global SerialUtil and nothing else', () => {
  const page = vm.createContext({});
  vm.runInContext(readFileSync(new URL('./serial-util.js', import.meta.url), 'utf8'), page);
  assert.deepEqual(Object.keys(page), ['SerialUtil']);
  assert.deepEqual(Object.keys(page.SerialUtil), Object.keys(S));
  assert.equal(page.SerialUtil.offlineLabel('/dev/ttyUSB0'), 'ttyUSB0 (offline)');
});

test('short names drop /dev/ and a tty. right after it', () => {
  const cases = [
    ['/dev/ttyUSB0', 'ttyUSB0'],
    ['/dev/tty.usbserial-10', 'usbserial-10'],
    ['/dev/ttyACM0', 'ttyACM0'],
    ['/dev/', ''],
    ['/tmp/tty.x', '/tmp/tty.x'],
    ['/dev/serial/by-id/tty.x', 'serial/by-id/tty.x'],
    ['ttyUSB0', 'ttyUSB0'],
    [undefined, ''],
  ];
  for (const [path, name] of cases) {
    assert.equal(S.shortName(path), name, String(path));
    assert.equal(S.offlineLabel(path), `${name} (offline)`, String(path));
  }
});

test('the pickers: a key per set of paths, the kept selection and the offline entry', () => {
  const usb0 = dev('/dev/ttyUSB0');
  const acm0 = dev('/dev/ttyACM0');
  const cases = [
    { name: 'order does not matter', devices: [usb0, acm0], selected: '/dev/ttyUSB0', key: '/dev/ttyACM0\n/dev/ttyUSB0', keep: '/dev/ttyUSB0', offline: false },
    { name: 'a vanished selection', devices: [acm0], selected: '/dev/ttyUSB0', key: '/dev/ttyACM0', keep: null, offline: true },
    { name: 'nothing selected', devices: [acm0], selected: '', key: '/dev/ttyACM0', keep: null, offline: false },
    { name: 'no devices', devices: [], selected: '/dev/ttyUSB0', key: '', keep: null, offline: true },
    { name: 'no list at all', devices: undefined, selected: '/dev/ttyUSB0', key: '', keep: null, offline: true },
    { name: 'entries without a path are ignored', devices: [null, { display_name: 'x' }, usb0], selected: '/dev/ttyUSB0', key: '/dev/ttyUSB0', keep: '/dev/ttyUSB0', offline: false },
  ];
  for (const c of cases) {
    assert.equal(S.devicePathsKey(c.devices), c.key, c.name);
    assert.equal(S.pickerKeep(c.devices, c.selected), c.keep, c.name);
    assert.equal(S.needsOfflineOption(c.devices, c.selected), c.offline, c.name);
  }
  assert.equal(S.devicePathsKey([acm0, usb0]), S.devicePathsKey([usb0, acm0]));
});

test('the pill reads the state', () => {
  const cases = [
    [{ kind: 'connected' }, 'connected', 'ok'],
    [{ kind: 'connecting' }, 'connecting', 'busy'],
    [{ kind: 'waiting_for_replug' }, 'waiting for replug', 'busy'],
    [{ kind: 'error', message: 'Permission denied (os error 13)' }, 'error: Permission denied (os error 13)', 'error'],
    [{ kind: 'error' }, 'error', 'error'],
    [{ kind: 'disconnected' }, 'disconnected', 'neutral'],
    [{ kind: 'sleeping' }, 'sleeping', 'neutral'],
    [null, 'disconnected', 'neutral'],
  ];
  for (const [state, text, tone] of cases) assert.deepEqual(S.pillView(state), { text, tone }, JSON.stringify(state));
});

test('a switch moves the view to the new device, a failed one leaves it where it was', () => {
  const view = { path: '/dev/ttyUSB1', baud: 9600, state: { kind: 'connecting' } };
  assert.deepEqual(S.switchOutcome({ view }, '/dev/ttyUSB0', '/dev/ttyUSB1'), {
    ok: true, path: '/dev/ttyUSB1', baud: 9600, pill: { text: 'connecting', tone: 'busy' }, select: '/dev/ttyUSB1',
  });
  assert.deepEqual(S.switchOutcome({ error: 'no monitor open for /dev/ttyUSB0' }, '/dev/ttyUSB0', '/dev/ttyUSB1'), {
    ok: false,
    path: '/dev/ttyUSB0',
    baud: null,
    pill: { text: 'switch to /dev/ttyUSB1 failed: no monitor open for /dev/ttyUSB0', tone: 'error' },
    select: '/dev/ttyUSB0',
  });
  assert.equal(S.switchOutcome({ error: new Error('boom') }, '/a', '/b').pill.text, 'switch to /b failed: boom');
  assert.equal(S.switchOutcome({ error: undefined }, '/a', '/b').ok, false, 'an error, even an empty one, is a failure');
});

test('the replay and the live output meet at whole chunks', () => {
  const bytes = (t) => new TextEncoder().encode(t);
  const cases = [
    { name: 'the first chunk is the replay\'s end', replay: 'abcdef', chunks: ['ef', 'gh'], overlap: 1 },
    { name: 'all of them are', replay: 'abcdef', chunks: ['cd', 'ef'], overlap: 2 },
    { name: 'none is', replay: 'abcdef', chunks: ['gh'], overlap: 0 },
    { name: 'a part of a chunk does not count', replay: 'abc', chunks: ['bcd'], overlap: 0 },
    { name: 'the longest whole-chunk match wins', replay: 'xaxa', chunks: ['xa', 'xa', 'y'], overlap: 2 },
    { name: 'a shorter match at a chunk end', replay: 'abcab', chunks: ['ab', 'cabx'], overlap: 1 },
    { name: 'the whole live output', replay: 'abab', chunks: ['ab', 'a', 'b'], overlap: 3 },
    { name: 'more live bytes than replay', replay: 'ab', chunks: ['ab', 'cdefgh'], overlap: 1 },
    { name: 'an empty replay', replay: '', chunks: ['ab'], overlap: 0 },
    { name: 'no live output', replay: 'ab', chunks: [], overlap: 0 },
    { name: 'multi-byte characters', replay: 'boot \u2713\r\n', chunks: ['\u2713\r\n', 'ok'], overlap: 1 },
  ];
  for (const c of cases) assert.equal(S.replayOverlap(bytes(c.replay), c.chunks.map(bytes)), c.overlap, c.name);
  assert.equal(S.replayOverlap(undefined, undefined), 0);
});
