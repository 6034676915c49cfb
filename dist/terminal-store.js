// The terminal workspace's state model: the open sessions in tab order with
// the active one and each session's status, the texts a tab shows (label,
// tooltip, accessible name), the recents list, and the small rules the
// workspace applies to backend states, open requests, the launcher's rows,
// the connect dialog and the picker's placement. It touches no page element,
// widget or command: terminal-tabs.js does that.
//
// A classic script that depends on nothing: in the page it publishes the
// global `TerminalStore`; loaded from Node it exports the same object.
(function (root, factory) {
  var api = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = api;
  } else {
    root.TerminalStore = api;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  var STATUSES = Object.freeze(['created', 'connecting', 'connected', 'disconnected', 'failed', 'closing', 'closed']);
  var RECENTS_MAX = 5;
  var LABEL_PREFIXES = Object.freeze(['UART \u00B7 ', 'SSH \u00B7 ', 'QEMU \u00B7 ']);
  var ELLIPSIS = '\u2026';

  function str(v) {
    return typeof v === 'string' ? v : '';
  }

  function trim(v) {
    return str(v).trim();
  }

  // ---- labels ----------------------------------------------------------------

  // The last non-empty segment of a device path without a leading "tty."
  // ("/dev/tty.usbserial-1420" -> "usbserial-1420"); "" without a path.
  function friendlySerialName(path) {
    var parts = str(path).split('/').filter(function (p) { return p !== ''; });
    if (parts.length === 0) return '';
    var last = parts[parts.length - 1];
    return last.indexOf('tty.') === 0 ? last.slice(4) : last;
  }

  function userAtHost(target) {
    return str(target && target.user) + '@' + str(target && target.host);
  }

  function label(session) {
    var s = session || {};
    var t = s.target || {};
    if (s.kind === 'serial') return 'UART \u00B7 ' + (str(t.displayName) || friendlySerialName(t.path));
    if (s.kind === 'command') return str(t.label) || 'Command';
    return 'SSH \u00B7 ' + (str(t.label) || userAtHost(t));
  }

  function tooltip(session) {
    var s = session || {};
    var t = s.target || {};
    if (s.kind === 'serial') return str(t.path) || str(t.displayName);
    if (s.kind === 'command') return str(t.label);
    return str(t.label) ? t.label + ' (' + userAtHost(t) + ')' : userAtHost(t);
  }

  // `text` cut to at most `max` characters ending in "…"; a known prefix
  // ("UART · ", "SSH · ", "QEMU · ") stays whole.
  function truncateLabel(text, max) {
    var limit = typeof max === 'number' && isFinite(max) ? Math.floor(max) : 20;
    var whole = str(text);
    var chars = Array.from(whole);
    if (chars.length <= limit) return whole;
    for (var i = 0; i < LABEL_PREFIXES.length; i++) {
      var prefix = LABEL_PREFIXES[i];
      if (whole.indexOf(prefix) !== 0) continue;
      var kept = prefix.length; // the prefixes are plain BMP text
      var room = limit - kept - 1;
      if (room <= 0) return prefix + ELLIPSIS;
      return prefix + chars.slice(kept, kept + room).join('') + ELLIPSIS;
    }
    if (limit <= 1) return ELLIPSIS;
    return chars.slice(0, limit - 1).join('') + ELLIPSIS;
  }

  function accessibleName(session) {
    return label(session) + ', ' + str(session && session.status);
  }

  // ---- backend states ----------------------------------------------------------

  // The store status of a backend state (a SessionStateDto).
  function statusFromState(state) {
    var kind = state && typeof state === 'object' ? state.kind : undefined;
    switch (kind) {
      case 'connected': case 'connecting': case 'disconnected': case 'closing': case 'closed': return kind;
      case 'failed': case 'error': return 'failed';
      default: return 'connecting';
    }
  }

  // The detail a backend state carries to the toolbar, or null.
  function stateDetail(state) {
    var status = statusFromState(state);
    if (status === 'failed') return str(state && state.message) || 'error';
    if (status === 'closed' && typeof state.exitCode === 'number' && isFinite(state.exitCode) && state.exitCode !== 0) {
      return 'exited (code ' + state.exitCode + ')';
    }
    return null;
  }

  var DOTS = {
    connected: 'connected', connecting: 'connecting', created: 'connecting',
    disconnected: 'disconnected', closing: 'disconnected', closed: 'disconnected', failed: 'error',
  };
  var STATUS_TEXTS = {
    connected: 'connected', connecting: 'connecting', created: 'connecting',
    disconnected: 'disconnected', closing: 'closing', closed: 'closed', failed: 'error',
  };

  function dotState(status) {
    return DOTS[status] || 'connecting';
  }

  function statusText(status) {
    return STATUS_TEXTS[status] || str(status);
  }

  // The toolbar pill of a session record.
  function pillText(session) {
    var s = session || {};
    if (s.status === 'failed') return 'error: ' + (str(s.error) || 'error');
    if (str(s.error)) return s.error;
    return statusText(s.status);
  }

  function canReconnect(status) {
    return status === 'failed' || status === 'disconnected' || status === 'closed';
  }

  // ---- open requests -------------------------------------------------------------

  // "qemu" for a QEMU request, "vm" for ssh into the VM, else null.
  function singletonOf(request) {
    var r = request || {};
    if (r.type === 'qemu') return 'qemu';
    if (r.type === 'ssh' && r.target === 'vm') return 'vm';
    return null;
  }

  function kindOf(request, reply) {
    if (reply && typeof reply.kind === 'string' && reply.kind !== '') return reply.kind;
    var type = request && request.type;
    if (type === 'ssh') return 'ssh';
    if (type === 'qemu' || type === 'local') return 'command';
    return 'serial';
  }

  function targetOf(request, reply) {
    var r = request || {};
    var replyLabel = reply && typeof reply.label === 'string' && reply.label !== '' ? reply.label : null;
    switch (r.type) {
      case 'qemu': return { label: replyLabel || 'QEMU' };
      case 'local': return { label: replyLabel || 'Terminal' };
      case 'ssh': return { label: replyLabel || 'lunaric-vm', host: r.host, user: r.user, port: r.port };
      default: return { path: r.path, displayName: r.displayName, label: replyLabel };
    }
  }

  // The session record for an open request and the open command's reply.
  function recordFor(request, reply) {
    return {
      id: reply.sessionId,
      kind: kindOf(request, reply),
      target: targetOf(request, reply),
      status: statusFromState(reply.state),
      singleton: singletonOf(request),
    };
  }

  // The `request` argument of open_terminal_session for an ssh request:
  // keys without a value are left out.
  function sshRequest(request) {
    var out = { type: 'ssh' };
    var keys = ['target', 'host', 'port', 'user'];
    for (var i = 0; i < keys.length; i++) {
      var v = request[keys[i]];
      if (v !== undefined && v !== null && v !== '') out[keys[i]] = v;
    }
    return out;
  }

  // The recent entry that an open request leaves, or null.
  function recentOf(request) {
    var r = request || {};
    if (r.type === 'serial' && str(r.path)) {
      return { kind: 'serial', path: r.path, baud: r.baud, displayName: r.displayName };
    }
    if (r.type === 'ssh' && r.target !== 'vm' && trim(r.host)) {
      return { kind: 'ssh', host: r.host, port: r.port, user: r.user };
    }
    return null;
  }

  // ---- recents ---------------------------------------------------------------------

  function recentKey(entry) {
    var e = entry || {};
    if (e.kind === 'serial') return str(e.path) ? 'serial:' + e.path : null;
    if (e.kind === 'ssh') {
      if (!trim(e.host)) return null;
      var port = e.port === undefined || e.port === null || e.port === '' ? 22 : e.port;
      return 'ssh:' + trim(e.user) + '@' + trim(e.host) + ':' + port;
    }
    return null;
  }

  // A new list with `entry` first, older entries of its key dropped, at
  // most five long; an entry without a key is not recorded.
  function pushRecent(list, entry, max) {
    var limit = typeof max === 'number' ? max : RECENTS_MAX;
    var current = Array.isArray(list) ? list.slice() : [];
    var key = recentKey(entry);
    if (key === null) return current;
    var out = [entry];
    for (var i = 0; i < current.length && out.length < limit; i++) {
      if (recentKey(current[i]) !== key) out.push(current[i]);
    }
    return out;
  }

  // The stored recents text as a list: empty when absent, unreadable or
  // not an array; entries that are not objects are dropped.
  function parseRecents(text) {
    if (typeof text !== 'string' || text === '') return [];
    var value;
    try { value = JSON.parse(text); } catch (e) { return []; }
    if (!Array.isArray(value)) return [];
    return value.filter(function (e) { return e !== null && typeof e === 'object' && !Array.isArray(e); });
  }

  // The launcher rows of the recents: the first entry per key, each as
  // { entry, label, sub }.
  function recentRows(list) {
    var seen = {};
    var rows = [];
    (Array.isArray(list) ? list : []).forEach(function (entry) {
      var key = recentKey(entry);
      if (key === null || seen[key]) return;
      seen[key] = true;
      if (entry.kind === 'ssh') {
        var host = trim(entry.host);
        var user = trim(entry.user);
        var port = Number(entry.port);
        var text = 'SSH \u00B7 ' + (user ? user + '@' + host : host) + (entry.port !== undefined && entry.port !== null && entry.port !== '' && port !== 22 ? ':' + entry.port : '');
        rows.push({ entry: entry, label: text, sub: '' });
      } else {
        rows.push({
          entry: entry,
          label: 'Serial \u00B7 ' + (str(entry.displayName) || friendlySerialName(entry.path)),
          sub: str(entry.path),
        });
      }
    });
    return rows;
  }

  function rowTitle(labelText, sub) {
    return sub ? labelText + ' \u2014 ' + sub : labelText;
  }

  // ---- targets ---------------------------------------------------------------------

  // The VM's ssh entry of a target list (id "vm", else the first), or null.
  function vmTarget(targets) {
    var list = targets && Array.isArray(targets.ssh) ? targets.ssh : [];
    for (var i = 0; i < list.length; i++) if (list[i] && list[i].id === 'vm') return list[i];
    return list.length > 0 && list[0] ? list[0] : null;
  }

  function vmConnectable(target) {
    return Boolean(target) && target.available !== false && Boolean(target.running || target.hibernating);
  }

  // The launcher's VM row: { sub, disabled }.
  function vmLauncherRow(target) {
    var connectable = vmConnectable(target);
    var sub;
    if (connectable && target.hibernating) sub = 'VM hibernating \u2014 SSH will resume it';
    else if (connectable) sub = 'SSH into the local Lunaric VM';
    else if (target && (target.running || target.hibernating)) sub = 'VM SSH not ready';
    else sub = 'VM not running';
    return { sub: sub, disabled: !connectable };
  }

  // A row of the picker's VM stage: { label, sub, dot, disabled }.
  function vmPickerRow(target) {
    var t = target || {};
    var connectable = vmConnectable(t);
    var where = (str(t.user) ? t.user + '@' : '') + (str(t.host) || 'vm');
    var sub;
    if (!connectable) sub = 'VM not running \u2014 start the VM first';
    else if (t.hibernating) sub = 'hibernating \u2014 SSH will resume \u00B7 ' + where;
    else sub = where;
    return {
      label: str(t.label) || 'lunaric-vm',
      sub: sub,
      dot: t.running ? 'connected' : (t.hibernating ? 'connecting' : 'idle'),
      disabled: !connectable,
    };
  }

  function serialDevices(targets) {
    var list = targets && Array.isArray(targets.serial) ? targets.serial : [];
    return list.filter(function (d) { return d && typeof d.path === 'string' && d.path !== ''; });
  }

  // The launcher's serial row sub-line.
  function serialCountText(count) {
    if (!count) return 'No serial devices detected';
    return count + (count === 1 ? ' device' : ' devices') + ' detected';
  }

  // A row of the picker's serial stage: { name, sub }.
  function serialPickerRow(device) {
    return {
      name: str(device.displayName) || str(device.path),
      sub: str(device.path) + (device.available === false ? ' \u00B7 in use' : ''),
    };
  }

  // The key of a device list (path, display name, availability per device):
  // an unchanged list gives the same key.
  function serialListKey(devices) {
    return JSON.stringify((devices || []).map(function (d) {
      return [str(d.path), str(d.displayName), d.available !== false];
    }));
  }

  // ---- the connect dialog ----------------------------------------------------------

  function portNumber(v) {
    var text = typeof v === 'number' ? String(v) : trim(v);
    if (!/^\d{1,5}$/.test(text)) return null;
    var n = Number(text);
    return n >= 1 && n <= 65535 ? n : null;
  }

  // The connect dialog's fields as an ssh request's parts: { host, user,
  // port } or { error }. A host typed as "host:port" (or "[v6-address]:port")
  // gives the port when the port field is empty or 22; a bare address that
  // holds colons of its own (IPv6) is never split.
  function parseConnect(fields) {
    var f = fields || {};
    var host = trim(f.host);
    var user = trim(f.user);
    var portField = trim(typeof f.port === 'number' ? String(f.port) : f.port);
    var port = portNumber(portField);
    var fieldDefault = portField === '' || port === 22;
    var m = /^(.*):(\d{1,5})$/.exec(host);
    if (m && fieldDefault) {
      var name = m[1];
      var bracketed = /^\[([^\]]+)\]$/.exec(name);
      if (bracketed) {
        host = bracketed[1];
        port = portNumber(m[2]);
      } else if (name.indexOf(':') === -1) {
        host = name;
        port = portNumber(m[2]);
      }
    }
    if (host === '' || host.charAt(0) === '-') return { error: 'Enter a valid device address.' };
    if (user.charAt(0) === '-') return { error: 'Enter a valid user.' };
    return { host: host, user: user, port: port === null ? 22 : port };
  }

  // ---- the picker's placement --------------------------------------------------------

  // The picker's top left corner under an anchor box in a window `width`
  // wide: 6 px below the anchor, left edge within [8, width - 280].
  function pickerPosition(anchor, width) {
    var left = Math.max(8, Math.min(anchor.left, width - 280));
    return { top: anchor.bottom + 6, left: left };
  }

  // ---- keyboard ------------------------------------------------------------------

  // The app modifier: Ctrl+Shift without Meta or Alt; Cmd alone on macOS.
  function isAppModifier(e, mac) {
    if (!e) return false;
    if (mac) return Boolean(e.metaKey) && !e.ctrlKey && !e.altKey;
    return Boolean(e.ctrlKey) && Boolean(e.shiftKey) && !e.metaKey && !e.altKey;
  }

  // The index `delta` steps from `index` among `count` tabs, cyclic.
  function cycleIndex(count, index, delta) {
    if (count <= 0) return 0;
    return (((index + delta) % count) + count) % count;
  }

  // ---- events that precede their tab ---------------------------------------------------

  // A session's first output and state changes can reach the page before
  // the reply of the command that opened it, that is before its tab exists.
  // This keeps, per session id and for a short while, the output chunks in
  // order and the latest state, bounded in ids, bytes and age, until the tab
  // takes them; everything else is dropped.
  function createEarlyOutput(options) {
    var o = options || {};
    var maxIds = o.maxIds || 8;
    var maxBytes = o.maxBytes || 65536;
    var ttlMs = o.ttlMs || 10000;
    var held = new Map(); // id -> { since, bytes, chunks, state }

    function expire(now) {
      held.forEach(function (entry, id) {
        if (now - entry.since > ttlMs) held.delete(id);
      });
    }

    function entryFor(id, now) {
      if (typeof id !== 'string' || id === '') return null;
      expire(now);
      var entry = held.get(id);
      if (!entry) {
        if (held.size >= maxIds) return null;
        entry = { since: now, bytes: 0, chunks: [], state: null };
        held.set(id, entry);
      }
      return entry;
    }

    return {
      push: function (id, chunk, now) {
        if (!chunk || typeof chunk.length !== 'number') return false;
        var entry = entryFor(id, now);
        if (!entry || entry.bytes + chunk.length > maxBytes) return false;
        entry.bytes += chunk.length;
        entry.chunks.push(chunk);
        return true;
      },
      pushState: function (id, state, now) {
        var entry = entryFor(id, now);
        if (!entry) return false;
        entry.state = state;
        return true;
      },
      // What is held for `id` ({ chunks, oldest first; state, the latest or
      // null }), forgotten once taken.
      take: function (id, now) {
        expire(now);
        var entry = held.get(id);
        held.delete(id);
        return entry ? { chunks: entry.chunks, state: entry.state } : { chunks: [], state: null };
      },
      size: function () { return held.size; },
    };
  }

  // ---- input ---------------------------------------------------------------------------

  // Keystrokes of one session in the order typed. Each write is a command of
  // its own that the program may run at the same time as the next one, so at
  // most one is in flight: what is typed meanwhile waits and goes out as one
  // write when it settles. `send(bytes)` (an array of byte values) returns a
  // promise; at most `maxPending` bytes wait, beyond that input is refused.
  function createInputQueue(send, options) {
    var maxPending = (options && options.maxPending) || 1048576;
    var pending = [];
    var inFlight = false;

    function next() {
      if (inFlight || pending.length === 0) return;
      var bytes = pending;
      pending = [];
      inFlight = true;
      var done = function () {
        inFlight = false;
        next();
      };
      var p;
      try { p = send(bytes); } catch (e) { p = null; }
      if (p && typeof p.then === 'function') p.then(done, done);
      else done();
    }

    return {
      // Queues `bytes`; false when they were refused.
      push: function (bytes) {
        if (!bytes || bytes.length === 0) return true;
        if (pending.length + bytes.length > maxPending) return false;
        for (var i = 0; i < bytes.length; i++) pending.push(bytes[i]);
        next();
        return true;
      },
      busy: function () { return inFlight; },
      waiting: function () { return pending.length; },
    };
  }

  // ---- the store ---------------------------------------------------------------------

  function create() {
    var sessions = [];
    var active = null;

    function indexOf(id) {
      for (var i = 0; i < sessions.length; i++) if (sessions[i].id === id) return i;
      return -1;
    }

    function get(id) {
      var i = indexOf(id);
      return i === -1 ? undefined : sessions[i];
    }

    return {
      add: function (record) {
        if (!record || indexOf(record.id) !== -1) return false;
        sessions.push(record);
        if (active === null) active = record.id;
        return true;
      },
      remove: function (id) {
        var i = indexOf(id);
        if (i === -1) return active;
        sessions.splice(i, 1);
        if (active === id) {
          if (i < sessions.length) active = sessions[i].id;
          else if (i > 0) active = sessions[i - 1].id;
          else active = null;
        }
        return active;
      },
      get: get,
      list: function () { return sessions.slice(); },
      size: function () { return sessions.length; },
      setActive: function (id) {
        if (indexOf(id) === -1) return false;
        active = id;
        return true;
      },
      activeId: function () { return active; },
      activeSession: function () { return active === null ? undefined : get(active); },
      setStatus: function (id, status, error) {
        var s = get(id);
        if (!s) return false;
        s.status = status;
        var hasError = typeof error === 'string' && error !== '';
        if (hasError) s.error = error;
        else if (status !== 'failed') delete s.error;
        return true;
      },
      label: function (id) { var s = get(id); return s ? label(s) : ''; },
      tooltip: function (id) { var s = get(id); return s ? tooltip(s) : ''; },
      accessibleName: function (id) { var s = get(id); return s ? accessibleName(s) : ''; },
    };
  }

  return Object.freeze({
    STATUSES: STATUSES,
    RECENTS_MAX: RECENTS_MAX,
    create: create,
    friendlySerialName: friendlySerialName,
    label: label,
    tooltip: tooltip,
    truncateLabel: truncateLabel,
    accessibleName: accessibleName,
    statusFromState: statusFromState,
    stateDetail: stateDetail,
    dotState: dotState,
    statusText: statusText,
    pillText: pillText,
    canReconnect: canReconnect,
    singletonOf: singletonOf,
    kindOf: kindOf,
    recordFor: recordFor,
    sshRequest: sshRequest,
    recentOf: recentOf,
    recentKey: recentKey,
    pushRecent: pushRecent,
    parseRecents: parseRecents,
    recentRows: recentRows,
    rowTitle: rowTitle,
    vmTarget: vmTarget,
    vmConnectable: vmConnectable,
    vmLauncherRow: vmLauncherRow,
    vmPickerRow: vmPickerRow,
    serialDevices: serialDevices,
    serialCountText: serialCountText,
    serialPickerRow: serialPickerRow,
    serialListKey: serialListKey,
    parseConnect: parseConnect,
    pickerPosition: pickerPosition,
    isAppModifier: isAppModifier,
    cycleIndex: cycleIndex,
    createEarlyOutput: createEarlyOutput,
    createInputQueue: createInputQueue,
  });
});
