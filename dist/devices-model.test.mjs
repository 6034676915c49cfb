import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  addFormCall, createDevicesState, devicesPlan, healthPaint, locationText, replugView, retryCall, toggleCall,
  toggleFailureText,
} from './devices-model.js';

// A device view as list_devices sends it.
function view(over = {}) {
  return {
    location_id: 1193046, location_label: '0x123456', vid: 0x0955, pid: 0x7523, vid_pid: '0955:7523',
    product_name: 'Jetson', catalog: { icon_kind: 'cpu', display_label: 'NVIDIA Jetson' },
    attachment: 'attached_to_vm', state_label: 'attached', vm_dev_paths: ['/dev/ttyACM0'], container_dev_paths: [],
    first_seen: '2026-03-01T10:00:00Z', last_transition: '2026-03-01T10:00:05Z', attach_attempt_count: 1,
    is_stuck_attaching: false, is_in_flight: false, is_synthetic: false, ...over,
  };
}

const entry = (vid, pid, label) => ({
  key: `${vid.toString(16).padStart(4, '0')}:${pid.toString(16).padStart(4, '0')}`, vid, pid,
  ...(label === undefined ? {} : { label }),
});

test('the location id reaches the retry as its exact decimal, also above 2^53', () => {
  const cases = [
    // label, number as parsed from the JSON, expected text
    ['0xffffffffffffffff', 18446744073709551615, '18446744073709551615'],
    ['0x8000000000000001', 9223372036854775809, '9223372036854775809'],
    ['0x20000000000001', 9007199254740993, '9007199254740993'],
    ['0x123456', 1193046, '1193046'],
    ['0x0', 0, ''],
  ];
  for (const [label, id, text] of cases) {
    assert.equal(locationText({ location_label: label, location_id: id }), text, label);
    const row = devicesPlan([view({ location_label: label, location_id: id, is_in_flight: true })], []).rows[0];
    assert.equal(row.data.location, text, label);
    assert.equal(row.retry, text !== '', label);
    if (text) assert.deepEqual(retryCall(row.data.location), { cmd: 'usb_retry_attach', args: { locationId: text } }, label);
  }
  // Without a usable label only an exact number is taken.
  assert.equal(locationText({ location_id: 42 }), '42');
  assert.equal(locationText({ location_id: 18446744073709551615 }), '');
});

test('observed rows come oldest first, then the allow entries no observed device matches', () => {
  const devices = [
    view({ vid: 0x1a86, pid: 0x7523, first_seen: '2026-03-01T10:00:09Z', product_name: 'late' }),
    view({ vid: 0x0955, pid: 0x7020, first_seen: '2026-03-01T09:59:59+00:00', product_name: 'early' }),
  ];
  const allow = [entry(0x0955, 0x7020, 'Orin'), entry(0x10c4, 0xea60, ''), entry(0x1a86, 0x7523), entry(0x2e8a, 0x0003, 'Pico')];
  const plan = devicesPlan(devices, allow);
  assert.equal(plan.empty, false);
  assert.deepEqual(plan.rows.map((r) => [r.vidPid, r.synthetic, r.product]), [
    ['0955:7020', false, 'early'],
    ['1a86:7523', false, 'late'],
    ['10c4:ea60', true, '(not currently connected)'],
    ['2e8a:0003', true, 'Pico'],
  ]);
  assert.deepEqual(plan.rows.map((r) => r.allowed), [true, true, true, true]);
  assert.deepEqual(devicesPlan([], []), { rows: [], empty: true });
});

test('an allow-only row is a not-present synthetic row without meta or retry', () => {
  const [row] = devicesPlan([], [entry(0x0955, 0x7523, 'Orin Nano')]).rows;
  assert.deepEqual(row, {
    synthetic: true,
    data: { vid: '0955', pid: '7523', location: '', label: 'Orin Nano' },
    icon: 'generic', title: '0955:7523', vidPid: '0955:7523', product: 'Orin Nano', attempts: null, retry: false,
    pill: { text: 'not present', cls: 'not-present' }, allowed: true, meta: null, note: null,
  });
  // A catalogue lookup, when the page has one, names it.
  const named = devicesPlan([], [entry(1, 2)], () => ({ icon_kind: 'cable', display_label: 'Cable' })).rows[0];
  assert.equal(named.icon, 'cable');
  assert.equal(named.title, 'Cable');
});

test('an observed row shows its state, attempts, retry, meta and last line', () => {
  const cases = [
    // name, view changes, expected parts
    ['attached, no extras', {}, { pill: 'attached', attempts: null, retry: false, note: null, allowed: false }],
    ['attaching and stuck, retried', { state_label: 'attaching', is_in_flight: true, is_stuck_attaching: true, attach_attempt_count: 3 },
      { pill: 'attaching', attempts: '#3', retry: true, note: { text: 'agent hasn\'t responded — try Retry or check the VM', tone: 'warn' }, allowed: false }],
    ['an error wins over stuck', { state_label: 'error', is_stuck_attaching: true, last_attach_error: 'busy', attach_attempt_count: 2 },
      { pill: 'error', attempts: '#2', retry: false, note: { text: 'attach error: busy', tone: 'error' }, allowed: false }],
    ['detaching counts as in flight', { state_label: 'detaching', is_in_flight: true },
      { pill: 'detaching', attempts: null, retry: true, note: null, allowed: false }],
    ['gone but allowed', { state_label: 'gone', vid: 0x2e8a, pid: 3 },
      { pill: 'gone', attempts: null, retry: false, note: null, allowed: true }],
    ['in flight without a location', { is_in_flight: true, location_id: 0, location_label: '0x0' },
      { pill: 'attached', attempts: null, retry: false, note: null, allowed: false }],
  ];
  for (const [name, over, want] of cases) {
    const [row] = devicesPlan([view(over)], [entry(0x2e8a, 0x0003)]).rows;
    assert.deepEqual({ pill: row.pill.text, attempts: row.attempts, retry: row.retry, note: row.note, allowed: row.allowed }, want, name);
  }
  const [row] = devicesPlan([view({ catalog: { icon_kind: 'toaster', display_label: 'x' }, product_name: undefined })], []).rows;
  assert.equal(row.icon, 'generic');
  assert.deepEqual(row.data, { vid: '0955', pid: '7523', location: '1193046', label: '' });
  assert.deepEqual(row.meta, [['loc', '0x123456'], ['vm', '/dev/ttyACM0'], ['ctr', '']]);
});

test('toggles, the add form and their failures make the calls and texts the commands expect', () => {
  const data = { vid: '0955', pid: '7523', location: '', label: 'Orin' };
  assert.deepEqual(toggleCall(data, true), { cmd: 'add_allow_entry', args: { vid: '0x0955', pid: '0x7523', label: 'Orin' } });
  assert.deepEqual(toggleCall({ ...data, label: '' }, true).args.label, null);
  assert.deepEqual(toggleCall(data, false), { cmd: 'remove_allow_entry', args: { vid: '0x0955', pid: '0x7523' } });
  assert.equal(toggleFailureText(true, 'write allow list: disk full'), 'Allow-list add failed: write allow list: disk full');
  assert.equal(toggleFailureText(false, new Error('x')), 'Allow-list remove failed: x');

  const cases = [
    // vid, pid, label typed -> call or error
    [' 0x0955 ', '7523', '  Orin  ', { cmd: 'add_allow_entry', args: { vid: '0x0955', pid: '7523', label: 'Orin' } }],
    ['0955', '0X75', '   ', { cmd: 'add_allow_entry', args: { vid: '0955', pid: '0X75', label: null } }],
    ['  ', '7523', 'x', { error: 'Allow-list: vid and pid required' }],
    ['0955', '', '', { error: 'Allow-list: vid and pid required' }],
  ];
  for (const [vid, pid, label, want] of cases) assert.deepEqual(addFormCall(vid, pid, label), want, `${vid}|${pid}`);
});

test('the replug banner shows for a request, with its hint only when there is one', () => {
  const cases = [
    [null, { show: false, hint: '' }],
    [undefined, { show: false, hint: '' }],
    [{ request_id: 7, loc_hint: null, created_at: '2026-03-01T10:00:00Z' }, { show: true, hint: '' }],
    [{ request_id: 7, loc_hint: '', created_at: '2026-03-01T10:00:00Z' }, { show: true, hint: '' }],
    [{ request_id: 7, loc_hint: '1-2.3', created_at: '2026-03-01T10:00:00Z' }, { show: true, hint: 'Hint: 1-2.3' }],
  ];
  for (const [request, want] of cases) assert.deepEqual(replugView(request), want, JSON.stringify(request));
});

test('a list that an event brought is not replaced by the slower start-up answer', () => {
  const lists = createDevicesState();
  lists.allowChanged([entry(1, 2)]);
  lists.loaded([view()], [entry(3, 4), entry(5, 6)]);
  assert.deepEqual(lists.allow, [entry(1, 2)]);
  assert.deepEqual(lists.devices, [view()]);
  lists.devicesChanged(undefined);
  assert.deepEqual(lists.devices, []);
});

test('each health status paints its class, text and tooltip', () => {
  const cases = [
    [{ status: 'ready' }, { cls: 'ready', text: 'USB passthrough ready', title: 'The USB helper is serving devices into the VM.' }],
    [{ status: 'unavailable', reason: 'usbip not found' },
      { cls: 'unavailable', text: 'USB passthrough unavailable — usbip not found', title: 'usbip not found' }],
    [{ status: 'unavailable', reason: '' },
      { cls: 'unavailable', text: 'USB passthrough unavailable — USB passthrough is unavailable.', title: 'USB passthrough is unavailable.' }],
    [{ status: 'unavailable' },
      { cls: 'unavailable', text: 'USB passthrough unavailable — USB passthrough is unavailable.', title: 'USB passthrough is unavailable.' }],
    [{ status: 'unknown' }, { cls: 'unknown', text: 'Checking USB passthrough…', title: null }],
    [{ status: 'bogus' }, { cls: 'unknown', text: 'Checking USB passthrough…', title: null }],
    [null, { cls: 'unknown', text: 'Checking USB passthrough…', title: null }],
  ];
  for (const [health, want] of cases) assert.deepEqual(healthPaint(health), want, JSON.stringify(health));
});
