import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

import DownloadProgress from './download-progress.js';

const {
  validCounter, hasFileCounter, overallPct, progressBar, nextBar, progressLabel, initDownloadState, reduceDownloadEvent,
} = DownloadProgress;

// Feeds `events` through the model; returns each step's bar and label and
// the final state.
function run(events, state = initDownloadState()) {
  const steps = [];
  for (const event of events) {
    const r = reduceDownloadEvent(state, event);
    state = r.state;
    steps.push({ bar: r.bar, label: r.label });
  }
  return { steps, state };
}

// The bar as a page shows it: a null leaves the previous value.
const shownBars = (steps) => {
  let bar = 0;
  return steps.map((s) => { if (s.bar !== null) bar = s.bar; return bar; });
};

test('as a classic script it publishes the global DownloadProgress and nothing else', () => {
  const source = readFileSync(new URL('./download-progress.js', import.meta.url), 'utf8');
  const page = vm.createContext({});
  vm.runInContext(source, page);
  assert.deepEqual(Object.keys(page), ['DownloadProgress']);
  assert.deepEqual(Object.keys(page.DownloadProgress).sort(), [
    'hasFileCounter', 'initDownloadState', 'nextBar', 'overallPct', 'progressBar', 'progressLabel',
    'reduceDownloadEvent', 'validCounter']);
  assert.equal(page.DownloadProgress.progressLabel(2, 3, 47), 'file 2/3 · 47%');
});

test('a file counter is valid only for whole numbers with 1 <= index <= count', () => {
  const cases = [
    [1, 1, true], [2, 3, true], [3, 3, true], [0, 3, false], [4, 3, false], [1, 0, false], [-1, 2, false],
    [1.5, 3, false], [1, 2.5, false], ['1', 2, false], [null, 2, false], [undefined, undefined, false], [NaN, 2, false],
  ];
  for (const [index, count, want] of cases) {
    assert.equal(validCounter(index, count), want, `${index}/${count}`);
    assert.equal(hasFileCounter(index, count), want, `hasFileCounter ${index}/${count}`);
  }
});

test('overall percentage, bar cap and labels', () => {
  const overall = [
    [1, 4, 0, 0], [1, 4, 0.5, 13], [2, 4, 0, 25], [4, 4, 1, 100], [2, 3, 0.47, 49], [1, 1, 2, 100], [1, 1, -1, 0],
    [1, 2, NaN, 0], [1, 2, Infinity, 0], [0, 0, 0.5, null], [3, 2, 0.5, null],
  ];
  for (const [i, c, f, want] of overall) assert.equal(overallPct(i, c, f), want, `overall ${i}/${c} at ${f}`);
  const bars = [[4, 4, 1, 99], [1, 1, 1, 99], [1, 2, 0.5, 25], [0, 0, 1, null]];
  for (const [i, c, f, want] of bars) assert.equal(progressBar(i, c, f), want, `bar ${i}/${c} at ${f}`);
  const next = [
    [10, 5, 10], [10, 20, 20], [10, null, 10], [10, NaN, 10], [NaN, 30, 30], [undefined, null, 0], [50, 150, 100],
    [-5, -10, 0],
  ];
  for (const [prev, cand, want] of next) assert.equal(nextBar(prev, cand), want, `next ${prev} ${cand}`);
  const labels = [
    [2, 3, 47, 'file 2/3 · 47%'], [2, 3, null, 'file 2/3'], [2, 3, NaN, 'file 2/3'], [0, 0, 47, '47%'],
    [0, 0, null, ''], [1, 1, 140, 'file 1/1 · 100%'], [5, 3, -3, '0%'],
  ];
  for (const [i, c, p, want] of labels) assert.equal(progressLabel(i, c, p), want, `label ${i}/${c} ${p}`);
  assert.deepEqual(initDownloadState(), { index: 0, count: 0, file: null, lastKnownBar: 0, sawDownload: false });
});

test('three files: the bar climbs across file boundaries, stays below 100 until the last completion', () => {
  const files = [['a.img', 100], ['b.img', 1000], ['c.img', 10]];
  const events = [];
  files.forEach(([file, size], i) => {
    events.push({ event: 'download_started', file, index: i + 1, total: 3, size });
    for (const share of [0.25, 0.47, 1]) events.push({ event: 'download_progress', file, bytes: size * share, total: size });
    events.push({ event: 'download_completed', file, index: i + 1, total: 3 });
  });
  const { steps, state } = run(events);
  const bars = shownBars(steps);
  for (let i = 1; i < bars.length; i += 1) assert.ok(bars[i] >= bars[i - 1], `bar fell back at step ${i}: ${bars}`);
  assert.ok(bars.slice(0, -1).every((b) => b <= 99), `100 before the end: ${bars}`);
  assert.equal(bars.at(-1), 100);
  // file 2 of 3 at 47 percent
  assert.equal(steps[7].label, 'file 2/3 · 47%');
  assert.equal(steps[7].bar, 49);
  assert.equal(steps[5].label, 'file 2/3 · 0%');
  assert.equal(steps[4].label, 'file 1/3 · 100%');
  assert.equal(steps[4].bar, 33);
  assert.deepEqual(state, { index: 3, count: 3, file: 'c.img', lastKnownBar: 100, sawDownload: true });
});

test('a progress event for another file drops the counter; the bar holds once a counter was known', () => {
  const { steps, state } = run([
    { event: 'download_started', file: 'a.img', index: 1, total: 2, size: 100 },
    { event: 'download_progress', file: 'a.img', bytes: 80, total: 100 },
    { event: 'download_progress', file: 'b.img', bytes: 10, total: 100 },
    { event: 'download_progress', file: 'b.img', bytes: 90, total: 100 },
  ]);
  assert.deepEqual(steps.map((s) => s.label), ['file 1/2 · 0%', 'file 1/2 · 80%', '10%', '90%']);
  assert.deepEqual(steps.map((s) => s.bar), [0, 40, null, null]);
  assert.equal(state.file, 'b.img');
  assert.deepEqual([state.index, state.count, state.lastKnownBar], [0, 0, 40]);
});

test('without any valid counter the bar follows the file percent, capped at 99', () => {
  const { steps, state } = run([
    { event: 'download_started', file: 'x', index: 0, total: 0 },
    { event: 'download_progress', file: 'x', bytes: 30, total: 100 },
    { event: 'download_progress', file: 'x', bytes: 100, total: 100 },
    { event: 'download_completed', file: 'x' },
  ]);
  assert.deepEqual(steps.map((s) => s.bar), [null, 30, 99, null]);
  assert.deepEqual(steps.map((s) => s.label), ['0%', '30%', '100%', '100%']);
  assert.equal(state.sawDownload, true);
  assert.equal(state.lastKnownBar, 0);
});

test('progress without a first file recorded, sizes of zero, and other events', () => {
  // A progress event before any start: the counter is unknown and the file is kept.
  let r = reduceDownloadEvent(initDownloadState(), { event: 'download_progress', file: 'late.img', bytes: 5, total: 10 });
  assert.deepEqual([r.bar, r.label, r.state.file, r.state.sawDownload], [50, '50%', 'late.img', true]);
  // No size: the download is marked, nothing is shown.
  for (const total of [0, undefined, -4]) {
    r = reduceDownloadEvent(initDownloadState(), { event: 'download_progress', file: 'f', bytes: 5, total });
    assert.deepEqual([r.bar, r.label, r.state.sawDownload], [null, null, true], `total ${total}`);
  }
  // A start event with one event's index and another's count is not combined.
  const started = reduceDownloadEvent(initDownloadState(), { event: 'download_started', file: 'a', index: 1, total: 2 }).state;
  r = reduceDownloadEvent(started, { event: 'download_completed', file: 'a', index: 3, total: 2 });
  assert.deepEqual([r.state.index, r.state.count, r.bar, r.label], [0, 0, null, '100%']);
  // Every other event leaves everything alone.
  for (const event of [{ event: 'step', message: 'x' }, { event: 'completed' }, {}, null, 42]) {
    r = reduceDownloadEvent(started, event);
    assert.deepEqual(r, { state: started, bar: null, label: null }, JSON.stringify(event));
  }
  // The state passed in is never changed.
  const before = structuredClone(started);
  reduceDownloadEvent(started, { event: 'download_completed', file: 'a', index: 1, total: 2 });
  assert.deepEqual(started, before);
});
