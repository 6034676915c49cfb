import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { test } from 'node:test';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const EventsSeam = require('./events-seam.js');

const ev = (id, message) => ({ id, timestamp: '2026-12-13T09:15:02+00:00', category: 'vm', level: 'info', message });
const marker = { timestamp: '2026-12-13T09:15:00+00:00', category: 'system', level: 'info', message: 'marker' };

// Runs the steps against a fresh seam; answers the rendered messages in order.
function play(steps, options) {
  const rendered = [];
  const seam = EventsSeam.createSeam((e) => rendered.push(e.message), options);
  for (const [op, arg] of steps) seam[op](arg);
  return rendered;
}

test('the seam orders the tail before live entries and renders each id once', () => {
  const cases = [
    {
      name: 'a live entry delivered during the fetch comes after the whole tail',
      steps: [['live', ev('c', 'c')], ['backfill', [ev('a', 'a'), ev('b', 'b')]]],
      want: ['a', 'b', 'c'],
    },
    {
      name: 'an entry both live and in the tail renders once, at its place in the tail',
      steps: [['live', marker], ['live', ev('b', 'b')], ['live', ev('c', 'c')],
        ['backfill', [ev('a', 'a'), ev('b', 'b')]]],
      want: ['a', 'b', 'marker', 'c'],
    },
    {
      name: 'a live entry repeated after the backfill renders once',
      steps: [['backfill', [ev('a', 'a')]], ['live', ev('b', 'b')], ['live', ev('b', 'b again')], ['live', ev('a', 'a again')]],
      want: ['a', 'b'],
    },
    {
      name: 'a failed fetch still renders the held-back entries in arrival order',
      steps: [['live', marker], ['live', ev('x', 'x')], ['live', ev('y', 'y')], ['backfill', undefined]],
      want: ['marker', 'x', 'y'],
    },
    {
      name: 'a tail that is not a list counts as empty',
      steps: [['live', ev('x', 'x')], ['backfill', { entries: [ev('a', 'a')] }]],
      want: ['x'],
    },
    {
      name: 'entries without an id, or with an empty one, are never dropped',
      steps: [['live', marker], ['backfill', [marker, ev('', 'empty')]], ['live', marker], ['live', ev('', 'empty')]],
      want: ['marker', 'empty', 'marker', 'marker', 'empty'],
    },
    {
      name: 'a second backfill renders only what is new',
      steps: [['backfill', [ev('a', 'a')]], ['backfill', [ev('a', 'a'), ev('b', 'b')]]],
      want: ['a', 'b'],
    },
    {
      name: 'with seenCap 2 the oldest id is forgotten first',
      options: { seenCap: 2 },
      steps: [['backfill', [ev('a', 'a'), ev('b', 'b'), ev('c', 'c')]], ['live', ev('a', 'a again')], ['live', ev('c', 'c again')]],
      want: ['a', 'b', 'c', 'a again'],
    },
    {
      name: 'a cap that is not a positive number keeps the default',
      options: { seenCap: 0 },
      steps: [['backfill', [ev('a', 'a'), ev('b', 'b')]], ['live', ev('a', 'a again')]],
      want: ['a', 'b'],
    },
  ];
  for (const c of cases) assert.deepEqual(play(c.steps, c.options), c.want, c.name);
});

test('the seen set holds its cap of ids and no more', () => {
  assert.equal(EventsSeam.DEFAULT_SEEN_CAP, 4096);
  const tail = Array.from({ length: 4097 }, (_, i) => ev(`id-${i}`, `m${i}`));
  const rendered = play([['backfill', tail], ['live', ev('id-0', 'first again')], ['live', ev('id-4096', 'last again')],
    ['live', ev('id-1', 'second again')]]);
  // id-0 was pushed out by the 4097th id; id-1 is the oldest one still held
  // until "first again" takes a place and pushes it out in turn.
  assert.deepEqual(rendered.slice(4097), ['first again', 'second again']);
});

test('an entry whose rendering throws does not stop the others', () => {
  const rendered = [];
  const errors = [];
  const original = console.error;
  console.error = (...args) => errors.push(args.join(' '));
  try {
    const seam = EventsSeam.createSeam((e) => {
      if (e === null || e.message === 'bad') throw new Error('cannot draw');
      rendered.push(e.message);
    });
    seam.live(ev('z', 'bad'));
    seam.live(ev('y', 'after'));
    seam.backfill([ev('a', 'a'), null, ev('b', 'b')]);
  } finally {
    console.error = original;
  }
  assert.deepEqual(rendered, ['a', 'b', 'after']);
  assert.equal(errors.length, 2);
  assert.match(errors[0], /^\[events\] render failed/);
});

test('as a classic script the seam publishes the global the module exports', () => {
  const source = readFileSync(new URL('./events-seam.js', import.meta.url), 'utf8');
  const page = vm.createContext({ console });
  vm.runInContext(source, page);
  assert.deepEqual(Object.keys(page.EventsSeam), Object.keys(EventsSeam));
  const rendered = [];
  const seam = page.EventsSeam.createSeam((e) => rendered.push(e.message));
  seam.live(ev('b', 'b'));
  seam.backfill([ev('a', 'a'), ev('b', 'b')]);
  assert.deepEqual(rendered, ['a', 'b']);
});
