// The chat page's one way to the program, the same whether the page is the
// main window's chat frame or the top-level page of the window "chat".
// A classic script that runs while the page is parsed, before the page's
// module, so that nothing the page sends first can be lost.
//
// Globals it defines:
//   __lunaricChatBridge.postMessage(msg)   queue a chat_send message and flush;
//                                          a prompt's text shows in the
//                                          transcript at the next frame
//   __chatBridgeFlush()                    send what is queued
//   bridgeInvoke(cmd, args) -> promise     run a command
// Events ("chat-event", "chat-notification", "agent-ws-event") go to the
// handlers the page puts in __chatEventHandlers, by name, with the payload.
//
// In the frame everything goes through window messages with the main page,
// and only the main page is heard and addressed: messages must come from the
// parent window and the main page's origin, and are posted to that origin.
(function (global) {
  'use strict';
  if (global.__lunaricChatBridge) return;

  var EVENTS = ['chat-event', 'chat-notification', 'agent-ws-event'];
  var RETRY_MS = 50;

  // The main page's origin: the frame runs on the page's host with a
  // "chat." label in front of it; a page without that label is its own.
  function mainOrigin(loc) {
    var protocol = loc && typeof loc.protocol === 'string' ? loc.protocol : '';
    var host = loc && typeof loc.host === 'string' ? loc.host : '';
    if (protocol && host.indexOf('chat.') === 0 && host.length > 5) return protocol + '//' + host.slice(5);
    return loc && typeof loc.origin === 'string' ? loc.origin : '';
  }

  function report(level, parts) {
    var c = global.console;
    if (c && typeof c[level] === 'function') c[level].apply(c, parts);
  }

  // The user's own message goes out first and is drawn at the next frame:
  // drawn first, it would hold the message up behind the page's redraw. An
  // event that comes before that frame finds it drawn, so the transcript
  // keeps its order.
  var echoes = [];
  var echoFrame = false;

  function drawEchoes() {
    echoFrame = false;
    var texts = echoes.splice(0, echoes.length);
    texts.forEach(function (text) {
      try { global.chat.appendUserMessage(text); } catch (err) { report('error', ['[chat-shim] echo failed', err]); }
    });
  }

  function echoLater(text) {
    echoes.push(text);
    if (echoFrame) return;
    echoFrame = true;
    if (typeof global.requestAnimationFrame === 'function') global.requestAnimationFrame(drawEchoes);
    else global.setTimeout(drawEchoes, 0);
  }

  function dispatch(name, payload) {
    if (echoes.length) drawEchoes();
    var handlers = global.__chatEventHandlers;
    var handler = handlers && handlers[name];
    if (typeof handler !== 'function') return; // the page is still loading
    try {
      handler(payload);
    } catch (err) {
      report('error', ['[chat-shim] handler of', name, 'failed:', err && err.stack ? err.stack : String(err)]);
    }
  }

  var framed = global.self !== global.top;
  var parentOrigin = mainOrigin(global.location);
  var queue = [];

  function zoomKind(e) {
    if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
    switch (e.key) {
      case '=': case '+': return 'in';
      case '-': case '_': return 'out';
      case '0': return 'reset';
      default: return null;
    }
  }

  // Zoom keys zoom the whole main window, whose page applies them. Capture
  // phase: before the input's own key handling.
  global.addEventListener('keydown', function (e) {
    var kind = zoomKind(e);
    if (!kind) return;
    e.preventDefault();
    try { global.parent.postMessage({ __zoom: kind }, parentOrigin); } catch (err) { /* no main page */ }
  }, true);

  var flush;
  var bridgeInvoke;

  if (framed) {
    var pending = new Map();
    var nextId = 0;
    var postParent = function (message) { global.parent.postMessage(message, parentOrigin); };

    global.addEventListener('message', function (e) {
      if (e.source !== global.parent || e.origin !== parentOrigin) return;
      var data = e.data;
      if (!data || typeof data !== 'object') return;
      if (data.__chatBridge === 'event') {
        if (EVENTS.indexOf(data.name) >= 0) dispatch(data.name, data.payload);
      } else if (data.__chatBridge === 'events') {
        // Several events relayed at once, in order.
        if (!Array.isArray(data.events)) return;
        data.events.forEach(function (ev) {
          if (ev && typeof ev === 'object' && EVENTS.indexOf(ev.name) >= 0) dispatch(ev.name, ev.payload);
        });
      } else if (data.__chatBridge === 'invoke_result') {
        var waiting = pending.get(data.id);
        if (!waiting) return;
        pending.delete(data.id);
        if (Object.prototype.hasOwnProperty.call(data, 'value')) waiting.resolve(data.value);
        else waiting.reject(data.error !== undefined && data.error !== null ? data.error : 'invoke failed');
      }
    });

    bridgeInvoke = function (cmd, args) {
      nextId += 1;
      var id = 'inv-' + nextId;
      return new Promise(function (resolve, reject) {
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          postParent({ __chatBridge: 'invoke', id: id, cmd: cmd, args: args || {} });
        } catch (err) {
          pending.delete(id);
          reject(err);
        }
      });
    };

    flush = function () {
      while (queue.length) {
        var msg = queue.shift();
        try {
          postParent({ __chatBridge: 'invoke', cmd: 'chat_send', args: { msg: msg } });
        } catch (err) {
          report('error', ['[chat-shim] parent post failed', err]);
        }
      }
    };

    try { postParent({ __chatBridge: 'iframe_ready' }); } catch (err) {
      report('error', ['[chat-shim] parent post failed', err]);
    }
  } else {
    var listening = null;
    var retry = null;

    var pageApi = function () {
      var api = global.__VOREL__;
      return api && api.core && typeof api.core.invoke === 'function' && api.event && typeof api.event.listen === 'function'
        ? api : null;
    };

    var listenAll = function (api) {
      return Promise.all(EVENTS.map(function (name) {
        return new Promise(function (resolve) { resolve(api.event.listen(name, function (e) { dispatch(name, e ? e.payload : null); })); });
      })).then(function () {}, function (err) { report('error', ['[lunaric-vorel] event listen failed', err]); });
    };

    flush = function () {
      var api = pageApi();
      if (!api) {
        if (retry === null) retry = global.setTimeout(function () { retry = null; flush(); }, RETRY_MS);
        return;
      }
      if (!listening) listening = listenAll(api);
      listening.then(function () {
        var batch = queue.splice(0, queue.length);
        batch.forEach(function (msg) {
          var call;
          try { call = Promise.resolve(api.core.invoke('chat_send', { msg: msg })); } catch (err) { call = Promise.reject(err); }
          call.then(null, function (err) { report('error', ['[lunaric-vorel] chat_send invoke failed', err]); });
        });
      });
    };

    bridgeInvoke = function (cmd, args) {
      var api = pageApi();
      if (!api) return Promise.reject('page interface not ready');
      try {
        return Promise.resolve(api.core.invoke(cmd, args || {}));
      } catch (err) {
        return Promise.reject(err);
      }
    };
  }

  global.__lunaricChatBridge = {
    postMessage: function (msg) {
      var echo = msg && msg.type === 'send' && typeof msg.text === 'string' && msg.text && global.chat
        && typeof global.chat.appendUserMessage === 'function';
      queue.push(msg);
      flush();
      // The user sees the message before any answer.
      if (echo) echoLater(msg.text);
    },
  };
  global.__chatBridgeFlush = function () { flush(); };
  global.bridgeInvoke = bridgeInvoke;
  flush();
})(typeof window !== 'undefined' ? window : globalThis);
