// The devices pane's rules, apart from the page: the rows drawn from the
// tracker's device views and the allow list, the calls that the row toggles,
// the retry button and the add form make, the replug banner and the USB/IP
// health lines. Pure functions; devices-pane.js and usbip-health.js own the
// elements.

// An id as four lower-case hexadecimal digits.
export function hex4(n) {
  const v = Number(n);
  return (Number.isInteger(v) && v >= 0 ? v & 0xffff : 0).toString(16).padStart(4, '0');
}

export function vidPidText(vid, pid) {
  return `${hex4(vid)}:${hex4(pid)}`;
}

export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// The view's location id as exact decimal text, or '' for none (0). Ids are
// 64-bit hashes beyond what a page number holds exactly, so the text comes
// from the "0x…" label; the number is taken only while it is exact.
export function locationText(view) {
  const label = view ? view.location_label : undefined;
  if (typeof label === 'string' && /^0x[0-9a-f]{1,16}$/i.test(label)) {
    const id = BigInt(label);
    return id === 0n ? '' : id.toString();
  }
  const id = view ? view.location_id : undefined;
  if (Number.isSafeInteger(id) && id > 0) return String(id);
  return '';
}

// Observed devices, oldest first (by `first_seen` as a date).
export function sortObserved(devices) {
  const time = (d) => {
    const t = Date.parse(d && d.first_seen);
    return Number.isNaN(t) ? Infinity : t;
  };
  return (Array.isArray(devices) ? devices : []).filter((d) => d && typeof d === 'object')
    .map((d, i) => ({ d, i, t: time(d) }))
    .sort((a, b) => (a.t === b.t ? a.i - b.i : a.t < b.t ? -1 : 1))
    .map((x) => x.d);
}

const ICON_KINDS = new Set(['cpu', 'cable', 'memorychip', 'shippingbox', 'cursor']);

// An allow entry drawn as a device view of its own: not present, nothing
// attached. `lookup(vid, pid)` may name its catalogue part.
export function syntheticView(entry, lookup) {
  const key = vidPidText(entry.vid, entry.pid);
  let catalog = null;
  if (typeof lookup === 'function') {
    try { catalog = lookup(entry.vid, entry.pid); } catch { catalog = null; }
  }
  if (!catalog || typeof catalog !== 'object') catalog = { icon_kind: 'generic', display_label: key };
  const view = {
    location_id: 0, location_label: '', vid: entry.vid, pid: entry.pid, vid_pid: entry.key, catalog,
    attachment: 'gone', state_label: 'not present', vm_dev_paths: [], container_dev_paths: [],
    attach_attempt_count: 0, is_stuck_attaching: false, is_in_flight: false, is_synthetic: true,
  };
  if (typeof entry.label === 'string') view.product_name = entry.label;
  return view;
}

// The allow entries whose `key` matches no observed device, in list order.
export function allowOnlyEntries(devices, allow) {
  const seen = new Set(devices.map((d) => vidPidText(d.vid, d.pid)));
  return (Array.isArray(allow) ? allow : []).filter((e) => e && typeof e === 'object' && !seen.has(e.key));
}

function isAllowed(view, allow) {
  return (Array.isArray(allow) ? allow : []).some((e) => e && e.vid === view.vid && e.pid === view.pid);
}

// What one row shows and carries.
export function rowModel(view, allow) {
  const synthetic = view.is_synthetic === true;
  const vidPid = vidPidText(view.vid, view.pid);
  const catalog = view.catalog && typeof view.catalog === 'object' ? view.catalog : {};
  const product = typeof view.product_name === 'string' ? view.product_name : '';
  const location = locationText(view);
  const stateLabel = String(view.state_label ?? '');
  const count = Number(view.attach_attempt_count) || 0;
  const list = (paths) => (Array.isArray(paths) ? paths.join(', ') : '');
  let note = null;
  if (typeof view.last_attach_error === 'string') note = { text: `attach error: ${view.last_attach_error}`, tone: 'error' };
  else if (view.is_stuck_attaching === true) note = { text: 'agent hasn\'t responded — try Retry or check the VM', tone: 'warn' };
  return {
    synthetic,
    data: { vid: hex4(view.vid), pid: hex4(view.pid), location, label: product },
    icon: ICON_KINDS.has(catalog.icon_kind) ? catalog.icon_kind : 'generic',
    title: typeof catalog.display_label === 'string' && catalog.display_label ? catalog.display_label : vidPid,
    vidPid,
    product: synthetic ? (product || '(not currently connected)') : product,
    attempts: count > 1 ? `#${count}` : null,
    retry: !synthetic && view.is_in_flight === true && location !== '',
    pill: { text: stateLabel, cls: stateLabel.replace(/\s/g, '-') },
    allowed: synthetic || isAllowed(view, allow),
    meta: synthetic ? null : [
      ['loc', String(view.location_label ?? '')],
      ['vm', list(view.vm_dev_paths)],
      ['ctr', list(view.container_dev_paths)],
    ],
    note,
  };
}

// The whole list: observed rows, then allow-only rows; empty when neither.
export function devicesPlan(devices, allow, lookup) {
  const observed = sortObserved(devices);
  const extra = allowOnlyEntries(observed, allow).map((e) => syntheticView(e, lookup));
  const rows = [...observed, ...extra].map((v) => rowModel(v, allow));
  return { rows, empty: rows.length === 0 };
}

// The call a row's toggle makes; `data` is the row's data attributes.
export function toggleCall(data, checked) {
  const vid = `0x${data.vid}`;
  const pid = `0x${data.pid}`;
  if (checked) return { cmd: 'add_allow_entry', args: { vid, pid, label: data.label ? data.label : null } };
  return { cmd: 'remove_allow_entry', args: { vid, pid } };
}

export function toggleFailureText(checked, err) {
  return `Allow-list ${checked ? 'add' : 'remove'} failed: ${errorText(err)}`;
}

// The retry button's call: the location id as its exact decimal text.
export function retryCall(location) {
  return { cmd: 'usb_retry_attach', args: { locationId: location } };
}

export function retryFailureText(err) {
  return `Retry attach failed: ${errorText(err)}`;
}

// The add form's call from the typed texts, or the error it shows instead.
export function addFormCall(vid, pid, label) {
  const v = String(vid ?? '').trim();
  const p = String(pid ?? '').trim();
  const l = String(label ?? '').trim();
  if (!v || !p) return { error: 'Allow-list: vid and pid required' };
  return { cmd: 'add_allow_entry', args: { vid: v, pid: p, label: l || null } };
}

export function addFailureText(err) {
  return `Allow-list add failed: ${errorText(err)}`;
}

// The replug banner for a pending request (or null).
export function replugView(request) {
  if (!request || typeof request !== 'object') return { show: false, hint: '' };
  const hint = typeof request.loc_hint === 'string' && request.loc_hint !== '' ? `Hint: ${request.loc_hint}` : '';
  return { show: true, hint };
}

// The pane's two lists: what the start-up calls answered, unless an event
// has already brought a newer list.
export function createDevicesState() {
  const state = { devices: [], allow: [] };
  const fromEvent = { devices: false, allow: false };
  const listOf = (v) => (Array.isArray(v) ? v : []);
  return {
    get devices() { return state.devices; },
    get allow() { return state.allow; },
    loaded(devices, allow) {
      if (!fromEvent.devices) state.devices = listOf(devices);
      if (!fromEvent.allow) state.allow = listOf(allow);
    },
    devicesChanged(payload) {
      fromEvent.devices = true;
      state.devices = listOf(payload);
    },
    allowChanged(payload) {
      fromEvent.allow = true;
      state.allow = listOf(payload);
    },
  };
}

// A health payload as the page keeps it.
export function healthOf(payload) {
  return payload && typeof payload === 'object' ? payload : { status: 'unknown' };
}

// How a USB/IP health line is painted: its class, text and tooltip (null:
// none).
export function healthPaint(health) {
  const h = healthOf(health);
  if (h.status === 'ready') {
    return { cls: 'ready', text: 'USB passthrough ready', title: 'The USB helper is serving devices into the VM.' };
  }
  if (h.status === 'unavailable') {
    const reason = typeof h.reason === 'string' && h.reason !== '' ? h.reason : 'USB passthrough is unavailable.';
    return { cls: 'unavailable', text: `USB passthrough unavailable — ${reason}`, title: reason };
  }
  return { cls: 'unknown', text: 'Checking USB passthrough…', title: null };
}
