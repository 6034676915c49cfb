// Pure helpers for serial monitor views: the short names of device paths,
// the device pickers' change test and selection rules, the state pill's
// text and tone, what a switch to another device leaves the view showing,
// where the replay of a monitor's capture meets its live output, and the
// bounded, flow-controlled way of output to a terminal. It touches no page
// element, command or event.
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

  // A first-in first-out queue of terminal output, each piece a Uint8Array
  // of bytes or a string, holding at most `limit` bytes (a string counts its
  // length). A push past the limit drops the oldest pieces (never the one
  // pushed) and puts a terminal reset (ESC "c") first in their place, so the
  // terminal starts afresh on the newer output instead of joining two
  // distant parts of it; `dropped` counts the bytes dropped so far.
  // `take(max)` hands out the oldest output as one piece: the byte pieces in
  // a row joined while they fit in `max` bytes (one larger piece whole), a
  // string alone; null when the queue is empty.
  function outputQueue(limit) {
    var reset = new Uint8Array([0x1b, 0x63]);
    var pieces = [];
    var head = 0;
    var size = 0;
    var dropped = 0;

    function shift() {
      var piece = pieces[head];
      pieces[head++] = undefined;
      size -= piece.length;
      return piece;
    }

    // Lets go of the taken pieces now and then, not on every take.
    function compact() {
      if (head > 1024 && head * 2 > pieces.length) {
        pieces = pieces.slice(head);
        head = 0;
      }
    }

    function push(piece) {
      if (!piece || !piece.length) return;
      pieces.push(piece);
      size += piece.length;
      if (size <= limit) return;
      var lost = 0;
      var shifted = 0;
      while (size + reset.length > limit && pieces.length - head > 1) {
        var old = shift();
        shifted++;
        // A reset put in by an earlier drop is no output of the device.
        if (old !== reset) lost += old.length;
      }
      if (!shifted) return;
      dropped += lost;
      pieces[--head] = reset;
      size += reset.length;
      compact();
    }

    function take(max) {
      if (head === pieces.length) return null;
      var first = pieces[head];
      var out = first;
      if (typeof first === 'string' || first.length >= max) {
        shift();
      } else {
        var total = 0;
        var end = head;
        while (end < pieces.length && typeof pieces[end] !== 'string' && total + pieces[end].length <= max) {
          total += pieces[end].length;
          end++;
        }
        if (end === head + 1) {
          shift();
        } else {
          out = new Uint8Array(total);
          for (var at = 0; head < end;) {
            var piece = shift();
            out.set(piece, at);
            at += piece.length;
          }
        }
      }
      compact();
      return out;
    }

    return {
      push: push,
      take: take,
      get size() { return size; },
      get dropped() { return dropped; },
    };
  }

  // Output for a terminal that parses what it is given later and calls back
  // when it has (xterm.js's `write(data, callback)`): pushed pieces wait in
  // an outputQueue of `limit` bytes and are handed to `write` joined, at
  // most `maxWrite` bytes a write, while less than `inFlight` bytes handed
  // over wait for their callback. A terminal that parses few large writes
  // faster than many small ones gets large ones under a flood, and never
  // holds more than about `inFlight` bytes itself. `schedule(fn)` runs the
  // hand-over after a push (at once when not given; a page passes
  // queueMicrotask, so the pieces of one burst of events go together).
  function terminalFeed(write, options) {
    var queue = outputQueue(options.limit);
    var schedule = options.schedule || function (fn) { fn(); };
    var waiting = 0;
    var scheduled = false;

    function handOver() {
      scheduled = false;
      while (waiting < options.inFlight) {
        var piece = queue.take(options.maxWrite);
        if (piece === null) return;
        waiting += piece.length;
        write(piece, parsed(piece.length));
      }
    }

    function parsed(n) {
      var called = false;
      return function () {
        if (called) return;
        called = true;
        waiting -= n;
        handOver();
      };
    }

    return {
      push: function (piece) {
        queue.push(piece);
        if (scheduled) return;
        scheduled = true;
        schedule(handOver);
      },
      get queued() { return queue.size; },
      get waiting() { return waiting; },
      get dropped() { return queue.dropped; },
    };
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
    outputQueue: outputQueue,
    terminalFeed: terminalFeed,
  });
});
