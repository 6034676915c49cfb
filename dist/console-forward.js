// Carries a page's console to the program's standard error. Each page's
// first script, so that it sees everything. A page of a window sends its
// lines through __dev_console; the chat frame inside the main window, which
// has no page interface, posts them to the main page (and to its origin
// only), whose forwarder passes them on.
(function (global) {
  'use strict';
  if (global.__lunaricConsoleForwarder) return;
  var RETRY_MS = 50;

  // The main page's origin, seen from the chat frame's ("chat." before the
  // host).
  function mainOrigin(loc) {
    var protocol = loc && typeof loc.protocol === 'string' ? loc.protocol : '';
    var host = loc && typeof loc.host === 'string' ? loc.host : '';
    if (protocol && host.indexOf('chat.') === 0 && host.length > 5) return protocol + '//' + host.slice(5);
    return loc && typeof loc.origin === 'string' ? loc.origin : '';
  }

  function partText(part) {
    if (typeof part === 'string') return part;
    try {
      var json = JSON.stringify(part);
      if (json !== undefined) return json;
    } catch (e) { /* not JSON: its text form below */ }
    try { return String(part); } catch (e) { return '[unprintable]'; }
  }

  var framed = global.self !== global.top;
  var parentOrigin = mainOrigin(global.location);
  var queue = [];
  var flushing = false;
  var retry = null;

  function invoker() {
    var api = global.__VOREL__;
    return api && api.core && typeof api.core.invoke === 'function' ? api.core.invoke : null;
  }

  // A window's page: one flush at a time; lines that arrive meanwhile go
  // with the next one.
  function flush() {
    if (flushing) return;
    var invoke = invoker();
    if (!invoke) {
      if (retry === null) retry = global.setTimeout(function () { retry = null; flush(); }, RETRY_MS);
      return;
    }
    if (!queue.length) return;
    flushing = true;
    var batch = queue;
    queue = [];
    var calls = batch.map(function (line) {
      try {
        return Promise.resolve(invoke('__dev_console', { level: line.level, message: line.message })).then(null, function () {});
      } catch (e) {
        return Promise.resolve();
      }
    });
    Promise.all(calls).then(function () {
      flushing = false;
      if (queue.length) flush();
    });
  }

  function send(level, parts) {
    var line = Array.prototype.map.call(parts, partText).join(' ');
    if (framed) {
      try { global.parent.postMessage({ __chatDevLog: line, level: level }, parentOrigin); } catch (e) { /* no main page */ }
      return;
    }
    queue.push({ level: level, message: line });
    flush();
  }

  var consoleObj = global.console || {};
  ['log', 'info', 'warn', 'error', 'debug'].forEach(function (level) {
    var original = typeof consoleObj[level] === 'function' ? consoleObj[level].bind(consoleObj) : function () {};
    consoleObj[level] = function () {
      send(level, arguments);
      return original.apply(null, arguments);
    };
  });

  if (typeof global.addEventListener === 'function') {
    global.addEventListener('error', function (e) {
      send('error', ['[window.onerror]', e.message, 'at', [e.filename, e.lineno, e.colno].join(':')]);
    });
    global.addEventListener('unhandledrejection', function (e) {
      var reason = e.reason;
      send('error', ['[unhandledrejection]', reason && reason.stack ? reason.stack : String(reason)]);
    });
  }

  global.__lunaricConsoleForwarder = { send: send };
  send('info', ['[dev-console] forwarder armed for', String(global.location && global.location.href)]);
})(typeof window !== 'undefined' ? window : globalThis);
