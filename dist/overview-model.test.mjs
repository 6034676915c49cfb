import assert from 'node:assert/strict';
import { test } from 'node:test';

process.env.TZ = 'Asia/Kolkata';

const {
  APPLY_LABEL, HIBERNATED_METERS, applyGate, clampFraction, containerRows, formatUptime, guestRows, meterRows,
  meterTint, metricsOnState, metricsVisibility, overviewButtons, vmErrorReport, vmFacts, vmStatusLine,
} = await import('./overview-model.js');
const { default: AnalyticsEvents } = await import('./analytics-events.js');

const shown = (buttons) => Object.keys(buttons).filter((k) => buttons[k]);

test('each VM state shows its own lifecycle buttons, none while in flight', () => {
  const cases = [
    // kind, getting-started card offers Start, visible buttons
    ['stopped', false, ['start']],
    ['error', false, ['start']],
    ['running', false, ['pause', 'restart', 'terminal', 'stop']],
    ['paused', false, ['wake', 'restart', 'stop']],
    ['starting', false, []],
    ['stopping', false, []],
    ['stopped', true, []],
    ['error', true, []],
    ['running', true, ['pause', 'restart', 'terminal', 'stop']],
    ['starting', true, []],
  ];
  for (const [kind, gs, want] of cases) assert.deepEqual(shown(overviewButtons(kind, gs)), want, `${kind} ${gs}`);
});

test('the status line and the facts under the label', () => {
  const cases = [
    [{ kind: 'stopped', label: 'Stopped' }, { text: '', hint: false }, { pid: null, started: null }],
    [{ kind: 'error', label: 'Error — disk full', message: 'disk full' }, { text: 'disk full', hint: false },
      { pid: null, started: null }],
    [{ kind: 'paused', label: 'Hibernated', pid: 7, started_at: '2026-12-13T10:00:00+00:00' },
      { text: 'Wakes automatically when something needs it', hint: true }, { pid: '7', started: '15:30:00' }],
    [{ kind: 'paused', message: 'idle 300 s' }, { text: 'idle 300 s', hint: false }, { pid: null, started: null }],
    [{ kind: 'running', pid: 4242, started_at: '2026-12-13T09:15:02.5+00:00' }, { text: '', hint: false },
      { pid: '4242', started: '14:45:02' }],
    [null, { text: '', hint: false }, { pid: null, started: null }],
  ];
  for (const [view, line, facts] of cases) {
    assert.deepEqual(vmStatusLine(view), line, JSON.stringify(view));
    assert.deepEqual(vmFacts(view), facts, JSON.stringify(view));
  }
  assert.deepEqual(metricsVisibility('running'), { empty: false, meters: true });
  assert.deepEqual(metricsVisibility('paused'), { empty: false, meters: true });
  for (const kind of ['stopped', 'starting', 'stopping', 'error']) {
    assert.deepEqual(metricsVisibility(kind), { empty: true, meters: false }, kind);
  }
});

test('fractions clamp to 0..1 and tint at 0.6 and 0.85', () => {
  const cases = [
    // fraction, clamped, tint
    [0, 0, ''], [0.599, 0.599, ''], [0.6, 0.6, 'busy'], [0.849, 0.849, 'busy'], [0.85, 0.85, 'error'],
    [1, 1, 'error'], [1.7, 1, 'error'], [-0.2, 0, ''], [NaN, 0, ''], [null, 0, ''], ['0.9', 0.9, 'error'],
  ];
  for (const [f, clamped, tint] of cases) {
    assert.equal(clampFraction(f), clamped, String(f));
    assert.equal(meterTint(f), tint, String(f));
  }
});

const WAITING = { primary: '—', secondary: 'waiting for guest agent…', fraction: 0, tint: '' };
const fsView = (mountpoint, used, free, total, fraction) => ({
  name: 'vda', mountpoint, fs_type: 'btrfs', used_formatted: used, free_formatted: free, total_formatted: total, fraction,
});

test('the meters of a snapshot, with a placeholder for each missing part', () => {
  const full = {
    cpu_pct: 72.49, cpus: 4, loadavg: { one: 1.5, five: 0.25, fifteen: 0.125 },
    memory: { used_formatted: '3.1 GiB', total_formatted: '7.8 GiB', available_formatted: '4.7 GiB', fraction: 0.4 },
    filesystems: [fsView('/', '2.0 GiB', '6.0 GiB', '8.0 GiB', 0.25), fsView('/var', '18.40 GiB', '1.60 GiB', '20.00 GiB', 0.92)],
    var_filesystem: fsView('/var', '18.40 GiB', '1.60 GiB', '20.00 GiB', 0.92),
  };
  const cases = [
    ['every part', full, {
      cpu: { primary: '72%', secondary: '4 cores · load 1.50 / 0.25 / 0.13', fraction: 0.7249, tint: 'busy' },
      memory: { primary: '3.1 GiB', secondary: 'of 7.8 GiB inside the VM · 4.7 GiB available', fraction: 0.4, tint: '' },
      disk: { primary: '18.40 GiB used', secondary: '1.60 GiB free of 20.00 GiB (/var)', fraction: 0.92, tint: 'error' },
    }],
    ['no cores, no load', { cpu_pct: 37.6, cpus: null, filesystems: [] }, {
      cpu: { primary: '38%', secondary: '—', fraction: 0.376, tint: '' }, memory: WAITING, disk: WAITING,
    }],
    ['one core with load, disk from the first file system', {
      cpu_pct: 100, cpus: 1, loadavg: { one: 2, five: null, fifteen: 0 },
      filesystems: [fsView('/', '2.0 GiB', '6.0 GiB', '8.0 GiB', 0.25)],
    }, {
      cpu: { primary: '100%', secondary: '1 core · load 2.00 / — / 0.00', fraction: 1, tint: 'error' },
      memory: WAITING,
      disk: { primary: '2.0 GiB used', secondary: '6.0 GiB free of 8.0 GiB (/)', fraction: 0.25, tint: '' },
    }],
    ['the first snapshot after a start has no percentage', { cpu_pct: null, cpus: 2, filesystems: [], network: [] },
      { cpu: WAITING, memory: WAITING, disk: WAITING }],
    ['no snapshot', null, { cpu: WAITING, memory: WAITING, disk: WAITING }],
    ['not a snapshot', 'garbage', { cpu: WAITING, memory: WAITING, disk: WAITING }],
  ];
  for (const [name, snapshot, want] of cases) assert.deepEqual(meterRows(snapshot), want, name);
});

test('hibernation placeholders fill all three meters; leaving the guest behind clears them', () => {
  const cases = [
    ['paused', 'hibernated'], ['running', 'keep'], ['stopped', 'clear'], ['starting', 'clear'],
    ['stopping', 'clear'], ['error', 'clear'],
  ];
  for (const [kind, want] of cases) assert.equal(metricsOnState(kind), want, kind);
  assert.deepEqual(Object.keys(HIBERNATED_METERS), ['cpu', 'memory', 'disk']);
  assert.deepEqual(Object.values(HIBERNATED_METERS).map((m) => [m.primary, m.secondary, m.fraction]), [
    ['💤', 'Hibernated — wakes on use', 0],
    ['💤', 'Hibernated — RAM resident, vCPUs halted', 0],
    ['💤', 'Hibernated', 0],
  ]);
});

test('uptime in days, hours and minutes, rounded down', () => {
  const cases = [
    [90061, '1d 1h 1m'], [59, '0m'], [0, '0m'], [60, '1m'], [3599, '59m'], [3600, '1h 0m'], [86399, '23h 59m'],
    [86400, '1d 0h 0m'], [172800 + 7260.9, '2d 2h 1m'],
  ];
  for (const [seconds, want] of cases) assert.equal(formatUptime(seconds), want, String(seconds));
});

test('the guest rows, in order, each only with its data', () => {
  const net = (name, ...ipv4) => ({ name, ipv4, ipv6: [] });
  const cases = [
    ['everything', {
      hostname: 'lunaric-vm',
      os: { pretty_name: 'Debian GNU/Linux 12 (bookworm)', id: 'debian', version: '12', kernel_release: '6.1.0-28', machine: 'x86_64' },
      uptime_seconds: 90061,
      network: [net('eth0', '10.0.2.15'), net('docker0', '172.17.0.1', '172.17.0.2'), net('br0', '192.168.1.4', '192.168.1.5')],
    }, [
      ['Host', 'lunaric-vm'], ['OS', 'Debian GNU/Linux 12 (bookworm)'], ['Kernel', '6.1.0-28 (x86_64)'],
      ['Uptime', '1d 1h 1m'], ['IPv4', '10.0.2.15, 172.17.0.1, 172.17.0.2, 192.168.1.4'],
    ]],
    ['OS from id and version, kernel without machine', {
      os: { id: 'alpine', version: '3.20', kernel_release: '6.6.1' }, uptime_seconds: 59, network: [net('eth0')],
    }, [['OS', 'alpine 3.20'], ['Kernel', '6.6.1'], ['Uptime', '0m']]],
    ['OS from id alone; a machine without a kernel shows nothing', { os: { id: 'alpine', machine: 'aarch64' } },
      [['OS', 'alpine']]],
    ['an empty os object', { os: {}, filesystems: [], network: [] }, []],
    ['no snapshot', null, []],
  ];
  for (const [name, snapshot, want] of cases) assert.deepEqual(guestRows(snapshot), want, name);
});

test('container rows with their badge and kill button texts', () => {
  const rows = containerRows([
    { id: 'c0ffee0123456789', short_id: 'c0ffee012345', name: 'sdk-build', image: 'lunaric/sdk:1.4', status: 'Up 3 minutes',
      created_at: '2026-12-13T09:15:02+00:00', lunaric_target: 'rpi4' },
    { id: 'beef0123456789ab', short_id: 'beef01234567', name: '', image: 'alpine', status: 'Exited (0)',
      created_at: '2026-12-13T09:00:00+00:00' },
    null,
  ]);
  assert.deepEqual(rows, [
    { id: 'c0ffee0123456789', shortId: 'c0ffee012345', name: 'sdk-build', image: 'lunaric/sdk:1.4', status: 'Up 3 minutes',
      target: '→ rpi4', killTitle: 'Stop and remove container c0ffee012345', killLabel: 'Kill container sdk-build' },
    { id: 'beef0123456789ab', shortId: 'beef01234567', name: '—', image: 'alpine', status: 'Exited (0)',
      target: null, killTitle: 'Stop and remove container beef01234567', killLabel: 'Kill container beef01234567' },
  ]);
  assert.deepEqual(containerRows([]), []);
  assert.deepEqual(containerRows(null), []);
});

test('a VM error is reported once per entry into the error state, scrubbed', () => {
  const states = [
    { kind: 'error', message: 'qemu: cannot open /home/ana/.lunaric/vm/var.btrfs' },
    { kind: 'error', message: 'still broken' },
    { kind: 'stopped' },
    { kind: 'error', message: 'token=abc123 rejected by 10.0.2.2' },
    { kind: 'running' },
  ];
  let prev = null;
  const reports = [];
  for (const view of states) {
    const report = vmErrorReport(prev, view, AnalyticsEvents.scrubPii);
    if (report) reports.push(report);
    prev = view.kind;
  }
  assert.deepEqual(reports, [
    { message: 'qemu: cannot open ~/.lunaric/vm/var.btrfs' },
    { message: 'token=<redacted> rejected by <ip>' },
  ]);
  assert.equal(vmErrorReport(undefined, { kind: 'error' }, AnalyticsEvents.scrubPii).message, undefined);
});

test('the Settings Apply button follows the VM state', () => {
  const cases = [
    // kind, current status, gate
    ['running', 'VM not running', { disabled: false, label: APPLY_LABEL, status: '' }],
    ['paused', 'Saved — restarting…', { disabled: false, label: APPLY_LABEL, status: undefined }],
    ['starting', 'VM not running', { disabled: true, label: undefined, status: undefined }],
    ['stopping', '', { disabled: true, label: undefined, status: undefined }],
    ['stopped', '', { disabled: true, label: APPLY_LABEL, status: 'VM not running' }],
    ['error', 'anything', { disabled: true, label: APPLY_LABEL, status: 'VM not running' }],
  ];
  for (const [kind, status, want] of cases) assert.deepEqual(applyGate(kind, status), want, kind);
  assert.equal(APPLY_LABEL, 'Apply CPU/memory & restart VM');
});
