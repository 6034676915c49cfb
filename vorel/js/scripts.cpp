/*
 * Holds the page interface and the message bridge as JavaScript text and fills in what is known
 * only at run time. In the page, invoke numbers a call, keeps its promise callbacks in `pending`
 * and posts "id body" as a cancelable event. The bridge cancels that event to claim the call,
 * sends the body to the native handler and posts a reply with the same id, which settles the
 * promise. Events go the other way: a script from dispatch_events runs the functions that listen
 * stored in `handlers`. The bridge must be listening before the first call, or that call is
 * rejected.
 */
#include "vorel/js/scripts.hpp"

#include <nlohmann/json.hpp>

namespace vorel::js {

namespace {

// `__LABEL__` is replaced by the window label as a JSON string.
constexpr std::string_view kPageApi = R"JS((function () {
  'use strict';
  if (window.__VOREL__) return;

  var LABEL = __LABEL__;
  var CALL = '__vorel:call';
  var REPLY = '__vorel:reply';
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var post = window.dispatchEvent.bind(window);
  var CustomEventCtor = window.CustomEvent;

  // ---- calls ----------------------------------------------------------
  var pending = new Map();
  var nextCall = 1;

  window.addEventListener(REPLY, function (e) {
    var m;
    try { m = parse(e.detail); } catch (_) { return; }
    if (!m || typeof m.id !== 'number') return;
    var p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (!m.ok) { p.reject(m.error); return; }
    var value = null;
    try { value = m.value == null ? null : parse(m.value); }
    catch (err) { p.reject(String(err && err.message || err)); return; }
    p.resolve(value);
  });

  // A typed array or ArrayBuffer travels as a raw byte body, in base64.
  var isView = ArrayBuffer.isView;
  var ArrayBufferCtor = ArrayBuffer;
  var Uint8ArrayCtor = Uint8Array;
  var B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  function byteBody(value) {
    var bytes;
    if (value instanceof ArrayBufferCtor) bytes = new Uint8ArrayCtor(value);
    else if (isView(value)) bytes = new Uint8ArrayCtor(value.buffer, value.byteOffset, value.byteLength);
    else return null;
    var parts = [];
    for (var i = 0; i < bytes.length; i += 3) {
      var n = bytes.length - i;
      var v = bytes[i] << 16 | (n > 1 ? bytes[i + 1] << 8 : 0) | (n > 2 ? bytes[i + 2] : 0);
      parts.push(B64[v >> 18 & 63] + B64[v >> 12 & 63] + (n > 1 ? B64[v >> 6 & 63] : '=') + (n > 2 ? B64[v & 63] : '='));
    }
    return parts.join('');
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var body;
      try {
        var bytes = byteBody(args);
        body = bytes === null ? stringify({ cmd: String(cmd), args: args === undefined ? {} : args })
                              : stringify({ cmd: String(cmd), bytes: bytes });
      } catch (err) {
        reject(String(err && err.message || err));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      // The bridge cancels the event when it takes the call.
      var taken = !post(new CustomEventCtor(CALL, { detail: id + ' ' + body, cancelable: true }));
      if (!taken) {
        pending.delete(id);
        reject('the page bridge is not available');
      }
    });
  }

  // ---- events ---------------------------------------------------------
  var handlers = new Map();  // name -> Map(id -> handler)
  var nextHandler = 1;

  function dropHandler(event, id) {
    var set = handlers.get(event);
    if (!set) return;
    set.delete(id);
    if (!set.size) handlers.delete(event);
  }

  function unlisten(event, id) {
    dropHandler(event, id);
    return invoke('plugin:event|unlisten', { event: event, eventId: id }).then(function () {}, function () {});
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('the event handler must be a function');
    var id = nextHandler++;
    var set = handlers.get(event);
    if (!set) { set = new Map(); handlers.set(event, set); }
    set.set(id, handler);
    return invoke('plugin:event|listen', { event: event, handler: id }).then(function () {
      return function () { return unlisten(event, id); };
    }, function (err) {
      dropHandler(event, id);
      throw err;
    });
  }

  function once(event, handler) {
    var fired = false;
    var stop = null;
    return listen(event, function (e) {
      if (fired) return;
      fired = true;
      if (stop) stop();
      handler(e);
    }).then(function (fn) {
      stop = fn;
      if (fired) fn();
      return fn;
    });
  }

  function payloadOf(payload) { return payload === undefined ? null : payload; }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payloadOf(payload) });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target: target, event: event, payload: payloadOf(payload) });
  }

  function dispatch(batch) {
    for (var i = 0; i < batch.length; i++) {
      var name = batch[i][0];
      var set = handlers.get(name);
      if (!set) continue;
      var ids = Array.from(set.keys());
      for (var j = 0; j < ids.length; j++) {
        var fn = set.get(ids[j]);
        if (!fn) continue;  // dropped by an earlier handler
        try { fn({ event: name, id: ids[j], payload: batch[i][1] }); }
        catch (err) { console.error(err); }
      }
    }
  }

  // ---- windows --------------------------------------------------------
  var windowOps = {
    close: 'close', minimize: 'minimize', unminimize: 'unminimize',
    maximize: 'maximize', unmaximize: 'unmaximize',
    toggleMaximize: 'toggle_maximize', internalToggleMaximize: 'internal_toggle_maximize',
    startDragging: 'start_dragging', show: 'show', hide: 'hide', setFocus: 'set_focus',
    isVisible: 'is_visible', isFocused: 'is_focused', isMaximized: 'is_maximized',
    isMinimized: 'is_minimized', title: 'title'
  };

  function WindowHandle(label) { this.label = label; }
  Object.keys(windowOps).forEach(function (name) {
    var command = 'plugin:window|' + windowOps[name];
    WindowHandle.prototype[name] = function () { return invoke(command, { label: this.label }); };
  });
  WindowHandle.prototype.listen = function (event, handler) { return listen(event, handler); };
  WindowHandle.prototype.once = function (event, handler) { return once(event, handler); };
  WindowHandle.prototype.emit = function (event, payload) { return emit(event, payload); };

  var currentWindow = new WindowHandle(LABEL);
  function getCurrentWindow() { return currentWindow; }

  // Drag regions: a press of the main button on an element marked
  // data-vorel-drag-region (not "false") moves the window; a double press
  // toggles maximised. Controls inside a region keep their clicks.
  var INTERACTIVE = 'a,button,input,select,textarea,label,[contenteditable],[data-vorel-drag-region="false"]';
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    var region = e.target.closest('[data-vorel-drag-region]');
    if (!region || region.getAttribute('data-vorel-drag-region') === 'false') return;
    var control = e.target.closest(INTERACTIVE);
    if (control && region.contains(control) && control !== region) return;
    e.preventDefault();
    if (e.detail === 2) currentWindow.internalToggleMaximize();
    else currentWindow.startDragging();
  });

  // ---- the global object ---------------------------------------------
  var api = {
    core: { invoke: invoke },
    event: { listen: listen, once: once, unlisten: unlisten, emit: emit, emitTo: emitTo },
    window: { getCurrentWindow: getCurrentWindow, Window: WindowHandle },
    webviewWindow: { getCurrentWebviewWindow: getCurrentWindow },
    dialog: {
      open: function (options) { return invoke('plugin:dialog|open', { options: options || {} }); }
    },
    app: {
      getName: function () { return invoke('plugin:app|name'); },
      getVersion: function () { return invoke('plugin:app|version'); },
      getIdentifier: function () { return invoke('plugin:app|identifier'); },
      getVorelVersion: function () { return invoke('plugin:app|vorel_version'); }
    }
  };
  Object.defineProperty(window, '__VOREL_INTERNALS__', {
    value: Object.freeze({ dispatch: dispatch }), enumerable: false, configurable: false, writable: false
  });
  Object.defineProperty(window, '__VOREL__', {
    value: api, enumerable: false, configurable: false, writable: false
  });
})();
)JS";

// The text '7 {"cmd":"echo","args":{}}' is cut at its first space: 7 stays here as the id and the
// rest goes to the native handler. A missing space (-1) or a leading one (0) fails `space < 1`,
// and such an event is left uncancelled. preventDefault has to run before the listener returns,
// because invoke reads the result of dispatchEvent at once to learn whether the call was taken. An
// answer that is not a string is passed on as null, and an Error is reduced to its message.
constexpr std::string_view kBridge = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.__HANDLER__;
  if (!channel) return;
  var send = channel.postMessage.bind(channel);
  var post = window.dispatchEvent.bind(window);

  function reply(message) {
    post(new CustomEvent('__vorel:reply', { detail: JSON.stringify(message) }));
  }

  window.addEventListener('__vorel:call', function (e) {
    var text = e.detail;
    if (typeof text !== 'string') return;
    var space = text.indexOf(' ');
    var id = Number(text.slice(0, space));
    if (space < 1 || !Number.isSafeInteger(id)) return;
    e.preventDefault();
    send(text.slice(space + 1)).then(function (value) {
      reply({ id: id, ok: true, value: typeof value === 'string' ? value : null });
    }, function (err) {
      reply({ id: id, ok: false, error: err && typeof err.message === 'string' ? err.message : String(err) });
    });
  });
})();
)JS";

// Fills the first `token` in a copy of `text`. The inserted value is not searched again, so a
// value that contains the token stays as it is. A text without the token comes back unchanged and
// no error is raised, so a renamed placeholder shows up only when the script runs.
std::string replace_once(std::string_view text, std::string_view token, std::string_view value) {
  std::string out(text);
  auto at = out.find(token);
  if (at != std::string::npos) out.replace(at, token.size(), value);
  return out;
}

}  // namespace

// The extensions are joined to the interface as one script, so they run in the given order right
// after it, before any later script of the page. Being one script also means it is parsed as a
// whole: a syntax error in one extension keeps the interface itself from running.
std::string page_api(std::string_view window_label, const std::vector<std::string>& extensions) {
  std::string label = nlohmann::json(std::string(window_label)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  // The placeholder stands without quotes in the script, since the JSON text brings its own.
  std::string out = replace_once(kPageApi, "__LABEL__", label);
  for (auto& ext : extensions) {
    // An empty extension would only add an empty block.
    if (ext.empty()) continue;
    // The block gives `let` and `const` declarations of an extension a scope of their own, so two
    // extensions may use the same names. A `var` still becomes a global.
    out += "\nif (window.__VOREL__) {\n";
    out += ext;
    // The line break before the brace matters: an extension that ends in a `//` comment would
    // otherwise swallow the closing brace.
    out += "\n}\n";
  }
  return out;
}

// The text is the same for every page, so it is built at the first call and kept for the rest of
// the program. C++ makes that first initialisation happen once even when threads race for it, and
// the reference stays valid until exit.
const std::string& bridge() {
  // The name is put after a dot, as in `handlers.vorel`, so it must be a valid JavaScript property
  // name and the one under which the native handler is registered.
  static const std::string script = replace_once(kBridge, "__HANDLER__", kHandlerName);
  return script;
}

// The array is pasted in as source code, not as a quoted string, so it has to be complete JSON;
// nothing here checks it. For `[["x",1]]` the script calls dispatch([["x",1]]). In a page without
// the interface, the `&&` in the opening text skips the call and no error is raised.
std::string dispatch_events(std::string_view events_json_array) {
  std::string out;
  // Reserving the exact length of the three parts avoids growing the string again while a large
  // batch is appended.
  out.reserve(events_json_array.size() + kDispatchEventsCall.size() + kDispatchEventsEnd.size());
  out += kDispatchEventsCall;
  out += events_json_array;
  // The end also holds `void 0`, so the script's result is undefined and no value has to be
  // carried back to the caller.
  out += kDispatchEventsEnd;
  return out;
}

}  // namespace vorel::js
