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

// Pieces as the tests write them: arrays of byte values or strings.
const piece = (p) => (typeof p === 'string' ? p : new Uint8Array(p));
const plainPiece = (p) => (typeof p === 'string' ? p : [...p]);
const ESC_C = [0x1b, 0x63];

test('the output queue joins bytes in a row up to the write size, keeps strings apart and drops the oldest past its limit', () => {
  const cases = [
    { name: 'bytes in a row are joined', limit: 64, pushes: [[1, 2], [3], [4, 5]], max: 8, takes: [[1, 2, 3, 4, 5]], dropped: 0 },
    { name: 'joined only while they fit', limit: 64, pushes: [[1, 2], [3, 4], [5, 6]], max: 4, takes: [[1, 2, 3, 4], [5, 6]], dropped: 0 },
    { name: 'a piece larger than a write goes whole', limit: 64, pushes: [[1, 2, 3, 4, 5], [6]], max: 2, takes: [[1, 2, 3, 4, 5], [6]], dropped: 0 },
    { name: 'a string stays apart and in its place', limit: 64, pushes: [[1], 'ab', [2], [3]], max: 8, takes: [[1], 'ab', [2, 3]], dropped: 0 },
    { name: 'empty pieces are nothing', limit: 64, pushes: [[], '', [7]], max: 8, takes: [[7]], dropped: 0 },
    { name: 'past the limit the oldest go and a reset takes their place', limit: 6, pushes: [[1, 2, 3], [4, 5], [6, 7]], max: 64, takes: [[...ESC_C, 4, 5, 6, 7]], dropped: 3 },
    { name: 'the piece pushed is never dropped', limit: 4, pushes: [[1, 2], [3, 4, 5, 6, 7, 8]], max: 64, takes: [[...ESC_C, 3, 4, 5, 6, 7, 8]], dropped: 2 },
    { name: 'a later drop moves the reset rather than adding one', limit: 6, pushes: [[1, 2, 3], [4, 5], [6, 7], [8, 9, 10]], max: 64, takes: [[...ESC_C, 8, 9, 10]], dropped: 7 },
    { name: 'strings count their length', limit: 5, pushes: ['abc', 'def'], max: 64, takes: [ESC_C, 'def'], dropped: 3 },
    { name: 'a lone piece over the limit stays, with no reset', limit: 2, pushes: [[1, 2, 3]], max: 64, takes: [[1, 2, 3]], dropped: 0 },
  ];
  for (const c of cases) {
    const q = S.outputQueue(c.limit);
    for (const p of c.pushes) q.push(piece(p));
    const expectedSize = c.takes.reduce((n, t) => n + t.length, 0);
    assert.equal(q.size, expectedSize, `${c.name}: size`);
    const takes = [];
    for (let t = q.take(c.max); t !== null; t = q.take(c.max)) takes.push(plainPiece(t));
    assert.deepEqual(takes, c.takes, c.name);
    assert.equal(q.dropped, c.dropped, `${c.name}: dropped`);
    assert.equal(q.size, 0, `${c.name}: empty at the end`);
  }
});

test('a long run through the output queue hands out every byte once and in order', () => {
  const q = S.outputQueue(1 << 20);
  const sent = [];
  const got = [];
  let n = 0;
  for (let i = 0; i < 5000; i++) {
    const len = 1 + ((i * 7919) % 37);
    const p = new Uint8Array(len);
    for (let j = 0; j < len; j++) p[j] = (n++) & 0xff;
    sent.push(...p);
    q.push(p);
    // Takes fall behind the pushes, so the queue grows and is let go of in parts.
    if (i % 3 === 0) {
      const t = q.take(i % 2 ? 20 : 50);
      if (t) got.push(...t);
    }
  }
  for (let t = q.take(64); t !== null; t = q.take(64)) got.push(...t);
  assert.equal(q.dropped, 0);
  assert.equal(got.length, sent.length);
  assert.deepEqual(got, sent);
});

// A terminal that parses later: it keeps every write and its callback until
// the test lets it parse.
function slowTerminal() {
  const t = {
    writes: [],
    pending: [],
    write(data, parsed) {
      t.writes.push(plainPiece(data));
      t.pending.push({ size: data.length, parsed });
    },
    held: () => t.pending.reduce((s, w) => s + w.size, 0),
    parseOne() {
      const w = t.pending.shift();
      w.parsed();
    },
  };
  return t;
}

test('the terminal feed holds back what the terminal has not parsed and joins it meanwhile', () => {
  const term = slowTerminal();
  let runs = [];
  const feed = S.terminalFeed(term.write, { limit: 1000, inFlight: 8, maxWrite: 6, schedule: (fn) => runs.push(fn) });
  const run = () => { const r = runs; runs = []; r.forEach((fn) => fn()); };
  // One burst: handed over once it is scheduled, as far as the terminal may hold.
  for (const p of [[1, 2], [3], [4, 5, 6], [7, 8], [9]]) feed.push(piece(p));
  assert.equal(runs.length, 1, 'one hand-over per burst');
  assert.deepEqual(term.writes, [], 'nothing before the hand-over');
  run();
  assert.deepEqual(term.writes, [[1, 2, 3, 4, 5, 6], [7, 8, 9]]);
  assert.equal(feed.waiting, 9);
  // Held at the terminal's limit: more waits and is joined.
  for (const p of [[10], [11], [12, 13]]) feed.push(piece(p));
  run();
  assert.equal(term.writes.length, 2, 'the terminal holds its limit already');
  assert.equal(feed.queued, 4);
  term.parseOne();
  assert.deepEqual(term.writes.at(-1), [10, 11, 12, 13], 'what waited goes in one write once there is room');
  assert.ok(term.held() <= 8 + 6, `the terminal holds ${term.held()} bytes`);
  // A callback called twice counts once.
  term.pending[0].parsed();
  term.pending[0].parsed();
  assert.equal(feed.waiting, 4);
});

test('under a flood the terminal never holds much more than the feed lets it, and the rest is bounded', () => {
  const cases = [
    { name: 'slower than the flood', pushes: 2000, parseEvery: 4 },
    { name: 'never parsing', pushes: 2000, parseEvery: 0 },
  ];
  for (const c of cases) {
    const term = slowTerminal();
    const feed = S.terminalFeed(term.write, { limit: 4096, inFlight: 1024, maxWrite: 256 });
    let most = 0;
    for (let i = 0; i < c.pushes; i++) {
      feed.push(new Uint8Array(100).fill(0x41));
      if (c.parseEvery && i % c.parseEvery === 0 && term.pending.length) term.parseOne();
      most = Math.max(most, term.held());
      assert.ok(feed.queued <= 4096, `${c.name}: ${feed.queued} bytes queued`);
    }
    assert.ok(most <= 1024 + 256, `${c.name}: the terminal held up to ${most} bytes`);
    assert.ok(feed.dropped > 0, `${c.name}: the flood outran the terminal`);
    // The terminal catches up: the newest output reaches it after a reset.
    while (term.pending.length) term.parseOne();
    assert.equal(feed.queued, 0, `${c.name}: all handed over`);
    assert.ok(term.writes.some((w) => w[0] === 0x1b && w[1] === 0x63), `${c.name}: the terminal was reset after the drop`);
  }
});
