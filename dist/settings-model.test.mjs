import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  DEFAULT_BOUNDS, chosenFolder, cliSourceLabel, cpuZones, diskFloor, errorText, growState, hibernateEntry, hibernateText,
  hostLine, memoryText, memoryZones, pathRowView, readOnlyValue, sliderPercent, terminalEntries, terminalSourceLine,
  vmCardModel, zoneGradient,
} from './settings-model.js';

const near = (actual, expected, label) => assert.ok(Math.abs(actual - expected) < 0.01, `${label}: ${actual} ≠ ${expected}`);

test('memory and hibernate values read as the cards write them', () => {
  const memory = [[1536, '1.5 GiB'], [4096, '4 GiB'], [512, '512 MiB'], [1024, '1 GiB'], [1023, '1023 MiB'],
    [32768, '32 GiB'], [2560, '2.5 GiB'], [1280, '1.3 GiB']];
  for (const [mib, want] of memory) assert.equal(memoryText(mib), want, `memory ${mib}`);
  const hibernate = [[90, '1.5 min'], [120, '2 min'], [45, '45 s'], [0, 'disabled'], [60, '1 min'], [59, '59 s'],
    [100, '1.7 min']];
  for (const [secs, want] of hibernate) assert.equal(hibernateText(secs), want, `hibernate ${secs}`);
});

test('the hibernate entry becomes whole non-negative seconds', () => {
  const cases = [['-5', 0], ['-0', 0], ['90', 90], ['', 0], ['abc', 0], ['12.7', 12], [' 30 ', 30], [undefined, 0],
    ['Infinity', 0]];
  for (const [text, want] of cases) assert.equal(hibernateEntry(text), want, `entry ${JSON.stringify(text)}`);
});

test('a value sits on its slider as a clamped percentage', () => {
  const cases = [[5, 0, 10, 50], [-3, 0, 10, 0], [15, 0, 10, 100], [7, 7, 7, 100], [3, 9, 1, 100], [4, 1, 12, 27.27]];
  for (const [value, min, max, want] of cases) near(sliderPercent(value, min, max), want, `${value} on ${min}..${max}`);
});

test('CPU and memory zones scale to the host', () => {
  const b = DEFAULT_BOUNDS;
  const cpu = [
    // host, safe cap, warn cap, ok %, warn %
    [{ logical_cpus: 8 }, 4, 6, 27.27, 45.45],
    [{}, 6, 9, 45.45, 72.73],
    [{ logical_cpus: 0 }, 6, 9, 45.45, 72.73],
    [{ logical_cpus: null }, 6, 9, 45.45, 72.73],
    [{ logical_cpus: 1 }, 1, 2, 0, 9.09],
    [{ logical_cpus: 64 }, 32, 48, 100, 100],
  ];
  for (const [host, safe, warn, okPct, warnPct] of cpu) {
    const z = cpuZones(host, b);
    const label = `cpus ${JSON.stringify(host)}`;
    assert.equal(z.safeCap, safe, label);
    assert.equal(z.warnCap, warn, label);
    near(z.ok, okPct, label);
    near(z.warn, warnPct, label);
  }
  const memory = [
    [{ total_memory_mib: 16384 }, 8192, 12288],
    [{ total_memory_mib: 15936 }, 7968, 11952],
    [{}, 16384, 24576],
    [{ total_memory_mib: 0 }, 16384, 24576],
  ];
  for (const [host, safe, warn] of memory) {
    const z = memoryZones(host, b);
    const label = `memory ${JSON.stringify(host)}`;
    assert.equal(z.safeCap, safe, label);
    assert.equal(z.warnCap, warn, label);
    near(z.ok, sliderPercent(safe, 1024, 32768), label);
  }
});

test('zone gradients paint green, busy and error, with the locked band first', () => {
  assert.equal(zoneGradient({ ok: 25, warn: 60 }),
    'linear-gradient(to right, #4ade80 0%, #4ade80 25%, var(--warn) 25%, var(--warn) 60%, var(--danger) 60%, var(--danger) 100%)');
  assert.equal(zoneGradient({ ok: 100, warn: 100, locked: 12.5 }),
    'linear-gradient(to right, rgba(255,255,255,0.25) 0%, rgba(255,255,255,0.25) 12.5%, #4ade80 12.5%, #4ade80 100%, '
    + 'var(--warn) 100%, var(--warn) 100%, var(--danger) 100%, var(--danger) 100%)');
  // ok clamped to 0..100, warn to ok..100.
  assert.equal(zoneGradient({ ok: 140, warn: 10 }),
    'linear-gradient(to right, #4ade80 0%, #4ade80 100%, var(--warn) 100%, var(--warn) 100%, var(--danger) 100%, var(--danger) 100%)');
  assert.equal(zoneGradient({ ok: 27.272727, warn: 45.454545 }),
    'linear-gradient(to right, #4ade80 0%, #4ade80 27.273%, var(--warn) 27.273%, var(--warn) 45.455%, var(--danger) 45.455%, var(--danger) 100%)');
});

test('the disk floor is the image size held to the bounds, and the slider never shows less', () => {
  const floors = [[20, 20], [3, 8], [null, 8], [undefined, 8], [8, 8], [4096, 1024]];
  for (const [current, want] of floors) assert.equal(diskFloor(current, DEFAULT_BOUNDS), want, `current ${current}`);

  const cases = [
    // current_var_disk_gib, disk_size_gib, slider value, Grow enabled
    [20, 12, 20, false],
    [20, null, 20, false],
    [20, 40, 40, true],
    [3, null, 8, false],
    [null, 16, 16, true],
  ];
  for (const [current, stored, value, grow] of cases) {
    const d = vmCardModel({ current_var_disk_gib: current, disk_size_gib: stored }).disk;
    const label = `current ${current}, stored ${stored}`;
    assert.equal(d.value, value, label);
    assert.equal(d.text, `${value} GiB`, label);
    assert.equal(d.grow.enabled, grow, label);
    assert.equal(d.min, 8, label);
  }
  const d = vmCardModel({ current_var_disk_gib: 20 }).disk;
  assert.equal(d.floor, 20);
  assert.match(d.gradient, /rgba\(255,255,255,0\.25\) 1\.181%/);
  assert.deepEqual(d.info.filter((r) => r.bold).map((r) => r.text), ['20 GiB', 'Grow', '20 GiB', 'Reset /var']);
  assert.equal(d.info.map((r) => r.text).join(''), 'On disk: 20 GiB. Drag right and click Grow to extend the image '
    + '(stops the VM, ftruncate(2)s var.btrfs, restarts; the guest\'s btrfs auto-resizes on boot). Shrinking corrupts '
    + 'btrfs — to go below 20 GiB you must Reset /var, which wipes the persistent overlay and re-deploys from the '
    + 'artifact baseline.');
});

test('Grow is enabled only above the floor, with a tooltip saying why', () => {
  const cases = [
    [20, 20, false, 'Drag the slider above 20 GiB to grow'],
    [12, 20, false, 'Drag the slider above 20 GiB to grow'],
    [21, 20, true, 'Grow var.btrfs to 21 GiB and restart the VM'],
  ];
  for (const [value, floor, enabled, title] of cases) {
    assert.deepEqual(growState(value, floor), { enabled, title }, `${value} over ${floor}`);
  }
});

test('the card falls back to defaults and labels the slider ends', () => {
  const m = vmCardModel(undefined);
  assert.deepEqual([m.cpu.value, m.cpu.min, m.cpu.max, m.cpu.minLabel, m.cpu.maxLabel], [4, 1, 12, '1', '12']);
  assert.deepEqual([m.memory.value, m.memory.text, m.memory.step, m.memory.minLabel, m.memory.maxLabel],
    [4096, '4 GiB', 512, '1 GiB', '32 GiB']);
  assert.deepEqual([m.hibernate.value, m.hibernate.text], [60, '1 min']);
  assert.deepEqual([m.disk.minLabel, m.disk.maxLabel], ['8 GiB', '1 TiB']);
  assert.equal(m.host, 'Host capacity unknown — slider zones use static defaults.');

  const custom = vmCardModel({
    cpus: 2, memory_mib: 1536, hibernate_after_secs: 0,
    bounds: { cpu_max: 16, disk_gib_max: 512, memory_mib_step: 256 },
  });
  assert.deepEqual([custom.cpu.value, custom.cpu.max, custom.cpu.min], [2, 16, 1]);
  assert.deepEqual([custom.memory.text, custom.memory.step], ['1.5 GiB', 256]);
  assert.equal(custom.hibernate.text, 'disabled');
  assert.equal(custom.disk.maxLabel, '512 GiB');
  assert.equal(vmCardModel({ bounds: { disk_gib_max: 2048 } }).disk.maxLabel, '2 TiB');
});

test('the host line names what is known', () => {
  const cases = [
    [{ logical_cpus: 8, total_memory_mib: 15936 }, 'Host: 8 logical cores · 16 GiB RAM. Zone colours scale to your machine.'],
    [{ logical_cpus: 8, total_memory_mib: null }, 'Host: 8 logical cores. Zone colours scale to your machine.'],
    [{ total_memory_mib: 65536 }, 'Host: 64 GiB RAM. Zone colours scale to your machine.'],
    [{ logical_cpus: null, total_memory_mib: null }, 'Host capacity unknown — slider zones use static defaults.'],
    [undefined, 'Host capacity unknown — slider zones use static defaults.'],
  ];
  for (const [host, want] of cases) assert.equal(hostLine(host), want, JSON.stringify(host));
});

test('the terminal card lists the terminals and says which one is used', () => {
  const list = [{ bundle_path: 'kitty', display_name: 'Kitty' }, { bundle_path: 'xterm', display_name: 'Xterm' }];
  const cases = [
    ['xterm', list, 'Override: Xterm'],
    ['/opt/gone/term', list, 'Override saved but bundle not found — falling back to auto.'],
    ['/opt/gone/term', [], 'Override saved but bundle not found — falling back to auto.'],
    [null, list, 'Auto-detected: Kitty'],
    ['', list, 'Auto-detected: Kitty'],
    [null, [], 'No supported terminal detected.'],
    [undefined, undefined, 'No supported terminal detected.'],
  ];
  for (const [preferred, terminals, want] of cases) {
    assert.equal(terminalSourceLine(preferred, terminals), want, `${preferred} with ${terminals?.length} terminals`);
  }
  assert.deepEqual(terminalEntries(list), [
    { value: '', text: 'Auto-detect' },
    { value: '', text: '──────────', disabled: true },
    { value: 'kitty', text: 'Kitty' },
    { value: 'xterm', text: 'Xterm' },
  ]);
  assert.deepEqual(terminalEntries([]), [{ value: '', text: 'Auto-detect' }]);
});

test('the active CLI source is named from the update status', () => {
  const cases = [
    [{ cli_install: { kind: 'homebrew' } }, 'system (Homebrew)'],
    [{ cli_install: { kind: 'direct' } }, 'system'],
    [{ cli_install: { kind: 'bundled' } }, 'bundled sidecar'],
    [{ cli_install: 'bundled' }, 'bundled sidecar'],
    [{ cli_install: { kind: 'nix' } }, 'nix'],
    [{ cli_install: {} }, 'unknown'],
    [{}, 'unknown'],
    [null, 'unknown'],
    [{ cli_install: { kind: 'toString' } }, 'toString'],
  ];
  for (const [status, want] of cases) assert.equal(cliSourceLabel(status), want, JSON.stringify(status));
});

test('rows show a value, "not set", or the default hint', () => {
  const ro = [
    [null, false, 'not set', true],
    ['', false, 'not set', true],
    ['/home/u/.config/lunaric/vm_settings.json', false, '/home/u/.config/lunaric/vm_settings.json', false],
    ['<b>&', false, '<b>&', false],
    [null, true, '0', true],
    [0, true, '0', false],
    [3, true, '3', false],
    [11551, false, '11551', false],
  ];
  for (const [value, count, text, empty] of ro) {
    assert.deepEqual(readOnlyValue(value, { count }), { text, empty }, `${value} (count ${count})`);
  }
  assert.deepEqual(pathRowView('/srv/projects', '(default)'), { text: '/srv/projects', empty: false, canReset: true });
  assert.deepEqual(pathRowView(null, '(default)'), { text: '(default)', empty: true, canReset: false });
  assert.deepEqual(pathRowView('', '(default)'), { text: '(default)', empty: true, canReset: false });
});

test('a folder dialog answer counts only as a non-empty text', () => {
  const cases = [['/srv/p', '/srv/p'], [null, null], [undefined, null], ['', null], [['/a'], null], [{ path: '/a' }, null]];
  for (const [answer, want] of cases) assert.equal(chosenFolder(answer), want, JSON.stringify(answer));
});

test('failures read as their text', () => {
  assert.equal(errorText('path does not exist: /x'), 'path does not exist: /x');
  assert.equal(errorText(new Error('boom')), 'boom');
  assert.equal(errorText(42), '42');
});
