// The progress figure of a VM image download: the CLI reports each file's
// start, its received bytes and its completion as JSON event lines, and this
// model turns them into one bar (0..100) for the whole update and a readout
// such as "file 2/3 · 47%" for the current file. Every file weighs the same,
// whatever its size, and the bar only moves forward; it reaches 100 only
// when the last file is complete.
//
// A classic script that depends on nothing: in the page it publishes the
// global `DownloadProgress`; loaded from Node it exports the same object.
(function (root, factory) {
  var api = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = api;
  } else {
    root.DownloadProgress = api;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  function clampPct(n) {
    return Math.min(100, Math.max(0, n));
  }

  function isNumber(n) {
    return typeof n === 'number' && Number.isFinite(n);
  }

  // Whether `index` of `count` names a file of a known set: whole numbers,
  // at least one file, and 1 <= index <= count.
  function validCounter(index, count) {
    return Number.isInteger(index) && Number.isInteger(count) && count >= 1 && index >= 1 && index <= count;
  }

  // The whole update's percentage while file `index` of `count` is
  // `fraction` (0..1) done, or null without a valid counter.
  function overallPct(index, count, fraction) {
    if (!validCounter(index, count)) return null;
    var f = isNumber(fraction) ? Math.min(1, Math.max(0, fraction)) : 0;
    return clampPct(Math.round(((index - 1 + f) / count) * 100));
  }

  // overallPct kept below 100: only a completion may fill the bar.
  function progressBar(index, count, fraction) {
    var pct = overallPct(index, count, fraction);
    return pct === null ? null : Math.min(99, pct);
  }

  // The bar after `candidate`: never lower than `previous`; a missing or
  // non-finite candidate leaves it where it was.
  function nextBar(previous, candidate) {
    var prev = isNumber(previous) ? previous : 0;
    if (!isNumber(candidate)) return clampPct(prev);
    return clampPct(Math.max(prev, candidate));
  }

  // "file 2/3 · 47%", "file 2/3" without a percent, "47%" without a valid
  // counter, "" with neither.
  function progressLabel(index, count, percent) {
    var pctText = isNumber(percent) ? clampPct(percent) + '%' : '';
    if (!validCounter(index, count)) return pctText;
    return 'file ' + index + '/' + count + (pctText ? ' \u00B7 ' + pctText : '');
  }

  function initDownloadState() {
    return { index: 0, count: 0, file: null, lastKnownBar: 0, sawDownload: false };
  }

  function hasFile(event) {
    return event.file !== undefined && event.file !== null;
  }

  // The counter that a start or completion event names, or 0/0: the index of
  // one event is never paired with the count of another.
  function counterOf(event) {
    return validCounter(event.index, event.total) ? [event.index, event.total] : [0, 0];
  }

  // Folds one parsed event line into `state`. Returns the new state, the bar
  // value to show (null: leave the bar) and the readout (null: leave it).
  function reduceDownloadEvent(state, event) {
    var s = Object.assign(initDownloadState(), state);
    var kind = event && typeof event === 'object' ? event.event : undefined;
    var bar = null;
    var label = null;
    var counter;

    if (kind === 'download_started' || kind === 'download_completed') {
      var done = kind === 'download_completed';
      counter = counterOf(event);
      s.index = counter[0];
      s.count = counter[1];
      if (hasFile(event)) s.file = event.file;
      s.sawDownload = true;
      label = progressLabel(s.index, s.count, done ? 100 : 0);
      if (validCounter(s.index, s.count)) {
        bar = nextBar(s.lastKnownBar, done ? overallPct(s.index, s.count, 1) : progressBar(s.index, s.count, 0));
        s.lastKnownBar = bar;
      }
      return { state: s, bar: bar, label: label };
    }

    if (kind === 'download_progress') {
      s.sawDownload = true;
      if (hasFile(event) && event.file !== s.file) {
        // The start event of this file never arrived: its place is unknown.
        s.index = 0;
        s.count = 0;
        s.file = event.file;
      }
      var total = event.total === undefined || event.total === null ? 0 : event.total;
      if (!(total > 0)) return { state: s, bar: null, label: null };
      var fraction = event.bytes / total;
      var filePct = Math.round(fraction * 100);
      label = progressLabel(s.index, s.count, filePct);
      if (validCounter(s.index, s.count)) {
        bar = nextBar(s.lastKnownBar, progressBar(s.index, s.count, fraction));
        s.lastKnownBar = bar;
      } else if (s.lastKnownBar === 0 && isNumber(filePct)) {
        bar = Math.min(99, clampPct(filePct));
      }
      return { state: s, bar: bar, label: label };
    }

    return { state: s, bar: null, label: null };
  }

  return Object.freeze({
    validCounter: validCounter,
    hasFileCounter: validCounter,
    overallPct: overallPct,
    progressBar: progressBar,
    nextBar: nextBar,
    progressLabel: progressLabel,
    initDownloadState: initDownloadState,
    reduceDownloadEvent: reduceDownloadEvent,
  });
});
