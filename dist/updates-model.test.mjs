import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  LOG_HINT, exitLines, formatSize, hasUpdates, lastCheckedText, readOutputLine, reduceDesktopProgress, rowView, updateRows,
} from './updates-model.js';

const snapshot = (over = {}) => ({
  cli: { kind: 'up_to_date', version: '0.41.0' },
  vm: { kind: 'update_available', installed: '2025.01.3', latest: '2025.02.1' },
  desktop: { kind: 'unknown' },
  cli_install: { kind: 'direct' },
  ...over,
});

test('each status kind gives its versions, badge and button', () => {
  const cases = [
    ['vm', { kind: 'up_to_date', version: '2025.01.3' }, 'direct', ['2025.01.3', 'Up to date', null, null]],
    ['vm', { kind: 'update_available', installed: '1', latest: '2' }, 'direct', ['1 → 2', 'Update', 'Update', null]],
    ['vm', { kind: 'update_available', installed: null, latest: '2' }, 'direct', ['— → 2', 'Update', 'Update', null]],
    ['cli', { kind: 'update_available', installed: '0.40.1', latest: 'v0.41.0' }, 'homebrew',
      ['0.40.1 → v0.41.0', 'Update', 'Show command', null]],
    ['vm', { kind: 'update_available', installed: '1', latest: '2' }, 'homebrew', ['1 → 2', 'Update', 'Update', null]],
    ['desktop', { kind: 'error', message: 'update check failed: offline' }, 'direct',
      ['—', 'Error', 'Retry', 'update check failed: offline']],
    ['vm', { kind: 'error', message: '' }, 'direct', ['—', 'Error', 'Retry', null]],
    ['cli', { kind: 'unknown' }, 'direct', ['Checking…', 'Pending', null, null]],
    ['cli', undefined, 'direct', ['Checking…', 'Pending', null, null]],
    ['cli', { kind: 'something_new' }, 'direct', ['Checking…', 'Pending', null, null]],
  ];
  for (const [component, status, install, [versions, badge, button, message]] of cases) {
    const row = rowView(component, status, install);
    assert.deepEqual([row.versions, row.badge, row.button, row.message], [versions, badge, button, message],
      `${component} ${JSON.stringify(status)} ${install}`);
  }
});

test('rows come in order; a CLI that ships with the application has none', () => {
  assert.deepEqual(updateRows(snapshot()).map((r) => [r.component, r.name]),
    [['cli', 'lunaric-cli'], ['vm', 'Lunaric VM'], ['desktop', 'Lunaric Desktop']]);
  assert.deepEqual(updateRows(snapshot({ cli_install: { kind: 'bundled' } })).map((r) => r.component), ['vm', 'desktop']);
  const brew = updateRows(snapshot({
    cli: { kind: 'update_available', installed: '0.40.1', latest: 'v0.41.0' }, cli_install: { kind: 'homebrew' },
  }));
  assert.equal(brew[0].button, 'Show command');
  assert.equal(brew[1].button, 'Update');
});

test('the sidebar dot and the last-checked line', () => {
  assert.equal(hasUpdates(snapshot()), true);
  assert.equal(hasUpdates(snapshot({ vm: { kind: 'up_to_date', version: 'x' } })), false);
  assert.equal(hasUpdates(snapshot({ vm: { kind: 'error', message: 'x' }, desktop: { kind: 'update_available' } })), true);
  assert.equal(hasUpdates(null), false);
  assert.equal(lastCheckedText(snapshot()), 'Not yet checked.');
  const at = new Date(2026, 0, 2, 9, 5, 7);
  assert.equal(lastCheckedText(snapshot({ last_checked_at: at.toISOString() })), 'Last checked 09:05:07');
});

test('sizes', () => {
  const cases = [
    [undefined, ''], [null, ''], ['12', ''], [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KiB'], [1536, '1.5 KiB'],
    [1024 ** 2 - 1, '1024.0 KiB'], [5 * 1024 ** 2, '5.0 MiB'], [1024 ** 3, '1.00 GiB'], [2.5 * 1024 ** 3, '2.50 GiB'],
  ];
  for (const [bytes, want] of cases) assert.equal(formatSize(bytes), want, `size ${bytes}`);
});

test('output lines: JSON events, other JSON values and plain text', () => {
  const j = (v) => ({ stream: 'stdout', text: JSON.stringify(v) });
  const cases = [
    [j({ event: 'step', message: 'Fetching manifest' }), { text: '→ Fetching manifest', kind: 'step' }],
    [j({ event: 'download_started', file: 'vm.img', index: 2, total: 3, size: 5 * 1024 ** 2 }),
      { text: '↓ [2/3] vm.img (5.0 MiB)', kind: 'plain' }],
    [j({ event: 'download_started', file: 'vm.img', index: 4, total: 3, size: 10 }), { text: '↓ vm.img (10 B)', kind: 'plain' }],
    [j({ event: 'download_started', file: 'vm.img' }), { text: '↓ vm.img ()', kind: 'plain' }],
    [j({ event: 'download_completed', file: 'vm.img', index: 1, total: 3 }), { text: '✓ vm.img', kind: 'complete' }],
    [j({ event: 'download_progress', file: 'vm.img', bytes: 1, total: 2 }), null],
    [j({ event: 'completed', version: '2025.02.1' }), { text: '✓ updated to 2025.02.1', kind: 'complete' }],
    [j({ event: 'error', message: 'disk full' }), { text: '! disk full', kind: 'error' }],
    [j({ event: 'error' }), { text: '! error', kind: 'error' }],
    [j({ event: 'warning', message: 'slow' }), { text: '{"event":"warning","message":"slow"}', kind: 'plain' }],
    [j({ no: 'event' }), { text: '{"no":"event"}', kind: 'plain' }],
    [j([1, 'a']), { text: '[1,"a"]', kind: 'plain' }],
    [j(42), null], [j('text'), null], [j(true), null], [j(false), null], [j(null), null],
    [{ stream: 'stdout', text: 'Run this in your terminal:' }, { text: 'Run this in your terminal:', kind: 'plain' }],
    [{ stream: 'stderr', text: '! update check failed: offline' }, { text: '! update check failed: offline', kind: 'error' }],
    [{ stream: 'stdout', text: '' }, { text: '', kind: 'plain' }],
  ];
  for (const [payload, want] of cases) assert.deepEqual(readOutputLine(payload).line, want, payload.text);
});

test('only the three download events feed the progress model; plain text becomes the readout', () => {
  for (const name of ['download_started', 'download_progress', 'download_completed']) {
    const ev = { event: name, file: 'f', index: 1, total: 1 };
    assert.deepEqual(readOutputLine({ stream: 'stdout', text: JSON.stringify(ev) }).event, ev, name);
  }
  for (const text of ['{"event":"step","message":"x"}', '[{"event":"download_started"}]', '7', 'plain']) {
    assert.equal(readOutputLine({ stream: 'stdout', text }).event, null, text);
  }
  const long = 'x'.repeat(80);
  assert.equal(readOutputLine({ stream: 'stdout', text: long }).readout, 'x'.repeat(60));
  assert.equal(readOutputLine({ stream: 'stdout', text: '{"event":"step","message":"x"}' }).readout, null);
});

test('the application\'s own download sums its pieces once the size is known', () => {
  let run = { bytes: 0, total: 0, sawDownload: false };
  const seen = [];
  for (const payload of [
    { kind: 'download_progress', chunk_length: 100, content_length: null },
    { kind: 'download_progress', chunk_length: 150, content_length: 1000 },
    { kind: 'download_progress', chunk_length: 250, content_length: 0 },
    { kind: 'download_completed', chunk_length: null, content_length: null },
  ]) {
    const r = reduceDesktopProgress(run, payload);
    run = r.run;
    seen.push([r.bar, r.readout, r.line && r.line.text]);
  }
  assert.deepEqual(seen, [[null, null, null], [25, '25%', null], [50, '50%', null], [100, null, '✓ download complete']]);
  assert.deepEqual(run, { bytes: 500, total: 1000, sawDownload: true });
  assert.deepEqual(reduceDesktopProgress(run, { kind: 'other' }).bar, null);
});

test('the end of a run', () => {
  assert.deepEqual(exitLines({ code: 0, success: true }), { success: true, lines: [{ text: '✓ done', kind: 'complete' }] });
  assert.deepEqual(exitLines({ code: null, success: false }), {
    success: false,
    lines: [{ text: '! failed (exit ?)', kind: 'error' }, { text: LOG_HINT, kind: 'error' }],
  });
  assert.equal(exitLines({ code: 3, success: false }).lines[0].text, '! failed (exit 3)');
  assert.equal(exitLines({}).success, true);
  assert.equal(LOG_HINT, 'Full details saved to the Lunaric log file (events.log)');
});
