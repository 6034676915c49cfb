// Pure helpers for serial monitor views: the short names of device paths,
// the device pickers' change test and selection rules, the state pill's
// text and tone, what a switch to another device leaves the view showing,
// and where the replay of a monitor's capture meets its live output. It
// touches no page element, command or event.
//
// A classic script that depends on nothing: in a page it publishes the
// global `SerialUtil`; loaded from Node it exports the same object.
(function (root, factory) {
  var api = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = api;
  } else {
    root.SerialUtil = api;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  var DEV_PREFIX = /^\/dev\/(?:tty\.)?/;

  function str(v) {
    return typeof v === 'string' ? v : '';
  }

  function paths(devices) {
    if (!Array.isArray(devices)) return [];
    var out = [];
    for (var i = 0; i < devices.length; i++) {
      var d = devices[i];
      if (d && typeof d.path === 'string') out.push(d.path);
    }
    return out;
  }

  function hasPath(devices, path) {
    return paths(devices).indexOf(path) !== -1;
  }

  // "/dev/ttyUSB0" -> "ttyUSB0", "/dev/tty.usbserial-10" -> "usbserial-10";
  // other paths unchanged.
  function shortName(path) {
    return str(path).replace(DEV_PREFIX, '');
  }

  // The picker's entry for a device that is not plugged in: "ttyUSB0 (offline)".
  function offlineLabel(path) {
    return shortName(path) + ' (offline)';
  }

  // The devices' paths sorted and joined by line feeds: equal keys mean the
  // same set of devices, whatever their order. Empty for no devices.
  function devicePathsKey(devices) {
    return paths(devices).sort().join('\n');
  }

  // The selection a refreshed picker keeps: `selected` while a device has
  // it, otherwise null.
  function pickerKeep(devices, selected) {
    var s = str(selected);
    return s !== '' && hasPath(devices, s) ? s : null;
  }

  // Whether the picker needs an offline entry for `selected`.
  function needsOfflineOption(devices, selected) {
    var s = str(selected);
    return s !== '' && !hasPath(devices, s);
  }

  // The state pill for a monitor state ({kind, message}): its text and its
  // tone ("ok", "busy", "error" or "neutral").
  function pillView(state) {
    var kind = state && typeof state.kind === 'string' ? state.kind : '';
    switch (kind) {
      case 'connected':
        return { text: 'connected', tone: 'ok' };
      case 'connecting':
        return { text: 'connecting', tone: 'busy' };
      case 'waiting_for_replug':
        return { text: 'waiting for replug', tone: 'busy' };
      case 'error': {
        var message = str(state.message);
        return { text: message ? 'error: ' + message : 'error', tone: 'error' };
      }
      default:
        return { text: kind || 'disconnected', tone: 'neutral' };
    }
  }

  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
  }

  // What a view shows after `switch_serial_monitor` from `oldPath` to
  // `newPath` answered `result`: {view} on success, {error} on failure.
  // Gives {ok, path, baud, pill, select}: the path the view is on, its baud
  // (null: leave the baud alone), the pill, and the picker's selection.
  function switchOutcome(result, oldPath, newPath) {
    var view = result && !('error' in result) ? result.view : null;
    if (view && typeof view === 'object') {
      return {
        ok: true,
        path: str(view.path) || str(newPath),
        baud: typeof view.baud === 'number' ? view.baud : null,
        pill: pillView(view.state),
        select: str(newPath),
      };
    }
    var error = result && 'error' in result ? errorText(result.error) : 'no answer';
    return {
      ok: false,
      path: str(oldPath),
      baud: null,
      pill: { text: 'switch to ' + str(newPath) + ' failed: ' + error, tone: 'error' },
      select: str(oldPath),
    };
  }

  // How many of `chunks` (device output received while the replay was on
  // its way, oldest first, each a Uint8Array) the replay already ends with:
  // the most leading chunks whose bytes together are the replay's last
  // bytes. Those are written once, by the replay.
  function replayOverlap(replay, chunks) {
    var ends = [];
    var total = 0;
    var list = Array.isArray(chunks) ? chunks : [];
    for (var i = 0; i < list.length; i++) {
      total += list[i].length;
      ends.push(total);
    }
    var a = replay || [];
    var m = Math.min(total, a.length);
    if (m === 0) return 0;
    // The prefix function over the first m live bytes, a separator and the
    // replay: its last value is the longest live prefix the replay ends with.
    var seq = new Int32Array(m + 1 + a.length);
    var n = 0;
    for (var c = 0; c < list.length && n < m; c++) {
      for (var j = 0; j < list[c].length && n < m; j++) seq[n++] = list[c][j];
    }
    seq[n++] = -1;
    for (var r = 0; r < a.length; r++) seq[n++] = a[r];
    var pi = new Int32Array(n);
    for (var q = 1; q < n; q++) {
      var k = pi[q - 1];
      while (k > 0 && seq[q] !== seq[k]) k = pi[k - 1];
      if (seq[q] === seq[k]) k++;
      pi[q] = k;
    }
    // Only whole chunks count: a chunk is either in the replay or after it.
    var best = pi[n - 1];
    while (best > 0 && ends.indexOf(best) === -1) best = pi[best - 1];
    return best === 0 ? 0 : ends.indexOf(best) + 1;
  }

  return Object.freeze({
    shortName: shortName,
    offlineLabel: offlineLabel,
    devicePathsKey: devicePathsKey,
    pickerKeep: pickerKeep,
    needsOfflineOption: needsOfflineOption,
    pillView: pillView,
    switchOutcome: switchOutcome,
    replayOverlap: replayOverlap,
  });
});
