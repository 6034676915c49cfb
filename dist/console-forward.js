// Carries the page's console to the program's standard error through
// __dev_console. A classic script in the head: it runs before any view.
(function (global) {
  'use strict';
  if (global.__lunaricConsoleForwarder) return;
  var queue = [];
  var flushing = false;

  function partText(part) {
    if (typeof part === 'string') return part;
    try {
      var json = JSON.stringify(part);
      if (json !== undefined) return json;
    } catch (e) { /* not JSON: fall through */ }
    try { return String(part); } catch (e) { return '[unprintable]'; }
  }

  function invoker() {
    var api = global.__VOREL__;
    return api && api.core && typeof api.core.invoke === 'function' ? api.core.invoke : null;
  }

  function flush() {
    if (flushing) return;
    var invoke = invoker();
    if (!invoke) {
      global.setTimeout(flush, 50);
      return;
    }
    if (!queue.length) return;
    flushing = true;
    var batch = queue;
    queue = [];
    var calls = batch.map(function (line) {
      try {
        return Promise.resolve(invoke('__dev_console', { level: line.level, message: line.message }))
          .then(null, function () {});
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
    queue.push({ level: level, message: Array.prototype.map.call(parts, partText).join(' ') });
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
      // Resource load errors do not bubble here; this is an uncaught error.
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
