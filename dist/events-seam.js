// The join between the event log's stored tail and its live stream.
//
// The Events pane subscribes to new entries first and only then fetches the
// ring's tail, so no entry falls between the two; the seam holds the live
// entries back until the tail is in, renders the tail, then the held-back
// entries in arrival order, and drops every entry whose id it has already
// rendered. Ids are remembered in insertion order, at most `seenCap` of them
// (4096 unless a positive number is given): the oldest is forgotten first.
// An entry without an id (or with an empty one) is always rendered.
//
//   var seam = EventsSeam.createSeam(renderEntry);
//   seam.live(marker);            // held back until the backfill
//   listen('event-logged', (e) => seam.live(e.payload));
//   seam.backfill(tail);          // tail first, then the held-back entries
//
// A classic script without dependencies: in the page it publishes the global
// `EventsSeam`; loaded through `require` it exports the same object instead.
(function (root, factory) {
  var seam = factory();
  if (typeof module !== 'undefined' && module.exports) {
    module.exports = seam;
  } else {
    root.EventsSeam = seam;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  var DEFAULT_SEEN_CAP = 4096;

  function idOf(event) {
    if (event === null || typeof event !== 'object') return null;
    var id = event.id;
    if (id === undefined || id === null || id === '') return null;
    return String(id);
  }

  // `render(event)` draws one entry; an exception it throws is written to the
  // console and the seam goes on with the next entry.
  function createSeam(render, options) {
    var cap = options && typeof options.seenCap === 'number' && options.seenCap >= 1
      ? Math.floor(options.seenCap) : DEFAULT_SEEN_CAP;
    var seen = new Set();
    var held = [];

    function renderOnce(event) {
      var id = idOf(event);
      if (id !== null) {
        if (seen.has(id)) return;
        seen.add(id);
        if (seen.size > cap) seen.delete(seen.values().next().value);
      }
      try {
        render(event);
      } catch (err) {
        if (typeof console !== 'undefined') console.error('[events] render failed', err);
      }
    }

    // One live entry: held back while the backfill is pending, else rendered
    // unless its id was rendered before.
    function live(event) {
      if (held) held.push(event);
      else renderOnce(event);
    }

    // The ring's tail, oldest first (anything but an array counts as empty),
    // then every held-back live entry. Meant to be called once; a later call
    // only renders the entries of its tail that were not rendered yet.
    function backfill(tail) {
      var pending = held || [];
      held = null;
      if (Array.isArray(tail)) tail.forEach(renderOnce);
      pending.forEach(renderOnce);
    }

    return { live: live, backfill: backfill };
  }

  return Object.freeze({ createSeam: createSeam, DEFAULT_SEEN_CAP: DEFAULT_SEEN_CAP });
});
