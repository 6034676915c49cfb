// The page scripts run in a bare JavaScriptCore context with a minimal
// stand-in for the DOM pieces they use (window events, CustomEvent) and for
// the native message handler, whose answers the tests give by hand.
#include "vorel/js/scripts.hpp"

#include <jsc/jsc.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorel::js {
namespace {

// dispatchEvent here runs its listeners before it returns and reports false once one has
// cancelled, which is what invoke relies on to see that the bridge took a call. The slice() lets a
// listener add others without disturbing the running loop. The `var` names are globals of the
// context, so later run() calls can read `errors` or use `press`.
constexpr const char* kFakeDom = R"JS(
var window = globalThis;
var listeners = {};
var errors = [];
function CustomEvent(type, init) {
  this.type = type;
  this.detail = init ? init.detail : null;
  this.cancelable = !!(init && init.cancelable);
  this.defaultPrevented = false;
}
CustomEvent.prototype.preventDefault = function () { if (this.cancelable) this.defaultPrevented = true; };
globalThis.CustomEvent = CustomEvent;
globalThis.addEventListener = function (t, f) { (listeners[t] = listeners[t] || []).push(f); };
globalThis.dispatchEvent = function (e) {
  (listeners[e.type] || []).slice().forEach(function (f) { f(e); });
  return !e.defaultPrevented;
};
var docListeners = {};
globalThis.document = { addEventListener: function (t, f) { (docListeners[t] = docListeners[t] || []).push(f); } };
function Element(tag, attrs, parent) { this.tag = tag; this.attrs = attrs || {}; this.parent = parent || null; }
// Enough of a selector engine for "tag", "[attr]" and '[attr="value"]' lists.
Element.prototype.matches = function (selectors) {
  var el = this;
  return selectors.split(',').some(function (sel) {
    var m = /^\[([\w-]+)(?:="([^"]*)")?\]$/.exec(sel.trim());
    if (!m) return el.tag === sel.trim();
    return m[1] in el.attrs && (m[2] === undefined || el.attrs[m[1]] === m[2]);
  });
};
Element.prototype.closest = function (sel) {
  for (var e = this; e; e = e.parent) if (e.matches(sel)) return e;
  return null;
};
Element.prototype.getAttribute = function (n) { return n in this.attrs ? this.attrs[n] : null; };
Element.prototype.contains = function (other) {
  for (var e = other; e; e = e.parent) if (e === this) return true;
  return false;
};
globalThis.Element = Element;
function press(target, button, detail) {
  var e = { target: target, button: button, detail: detail, prevented: false,
            preventDefault: function () { this.prevented = true; } };
  (docListeners.mousedown || []).forEach(function (f) { f(e); });
  return e.prevented;
}
globalThis.console = { error: function (e) { errors.push(String(e)); } };
)JS";

// The native end: messages wait in `posted` until a test answers them.
constexpr const char* kFakeHandler = R"JS(
var posted = [];
globalThis.webkit = { messageHandlers: { vorel: { postMessage: function (text) {
  return new Promise(function (resolve, reject) { posted.push({ text: text, resolve: resolve, reject: reject }); });
} } } };
function answer(i, value) { posted[i].resolve(value); }
function refuse(i, message) { posted[i].reject(new Error(message)); }
function sent(i) { return JSON.parse(posted[i].text); }
)JS";

// A test works in steps: load() puts the scripts in place, run() acts as the page, answer() or
// refuse() acts as the native side, and json() reads back what happened. Promise callbacks have
// run by the time the next run() looks, so acting and reading are kept in separate calls.
class PageScripts : public ::testing::Test {
 protected:
  // A new context for each test restarts call and handler ids at 1 and leaves `posted` empty,
  // which the tests' indexes and ids depend on.
  void SetUp() override { ctx_ = jsc_context_new(); }
  void TearDown() override { g_object_unref(ctx_); }

  // Evaluates `code`; returns the result as JSON text ("undefined" when it
  // has none). Fails the test on an exception.
  std::string run(const std::string& code) {
    // The length -1 tells JavaScriptCore to read up to the terminating NUL, so the code must not
    // contain one.
    JSCValue* v = jsc_context_evaluate(ctx_, code.c_str(), -1);
    // The exception stays stored in the context, so it is cleared below; otherwise a later run()
    // could report it as its own.
    if (JSCException* e = jsc_context_get_exception(ctx_)) {
      ADD_FAILURE() << "script threw: " << jsc_exception_get_message(e) << "\n in: " << code.substr(0, 200);
      jsc_context_clear_exception(ctx_);
      g_object_unref(v);
      return {};
    }
    std::string out = "undefined";
    // Results come back as JSON text, so a string keeps its quotes: `typeof stop` yields
    // "function" with the quotes included. A value with no JSON form leaves `out` at "undefined".
    if (!jsc_value_is_undefined(v)) {
      char* json = jsc_value_to_json(v, 0);
      if (json) out = json;
      g_free(json);
    }
    g_object_unref(v);
    return out;
  }
  // "undefined" and the empty text of a failed script are not JSON, so parse throws and the test
  // fails instead of comparing a wrong value.
  nlohmann::json json(const std::string& code) { return nlohmann::json::parse(run(code)); }

  // The order matters. The page scripts capture dispatchEvent and CustomEvent as they load, so the
  // fake DOM comes first, and the bridge gives up at once if the handler is not there yet. Both
  // scripts share one context here, where a real page keeps them in separate worlds.
  void load(std::string_view label = "main", const std::vector<std::string>& extensions = {}, bool handler = true) {
    run(kFakeDom);
    if (handler) run(kFakeHandler);
    run(page_api(label, extensions));
    if (handler) run(bridge());
  }

  JSCContext* ctx_ = nullptr;
};

TEST_F(PageScripts, InvokeSendsTheCallAndResolvesWithTheParsedAnswer) {
  load();
  run("var r; __VOREL__.core.invoke('echo', {text: 'hi', n: [1, 2]}).then(v => r = {ok: v}, e => r = {err: e});");
  EXPECT_EQ(json("sent(0)"), nlohmann::json::parse(R"({"cmd":"echo","args":{"text":"hi","n":[1,2]}})"));
  EXPECT_EQ(run("r"), "undefined") << "settled before the answer";
  // The native side answers with JSON text, which the page parses once more; that is why the
  // object is written inside a string.
  run(R"(answer(0, '{"text":"hi","n":[1,2]}'))");
  EXPECT_EQ(json("r"), nlohmann::json::parse(R"({"ok":{"text":"hi","n":[1,2]}})"));
}

// Typed arrays and ArrayBuffers travel as a byte body in standard base64;
// a view sends only its own bytes.
TEST_F(PageScripts, BinaryArgumentsTravelAsAByteBody) {
  load();
  // One byte 104 (binary 01101000) splits into 011010 and 000000, that is 26 and 0, giving "aA"
  // and two pads. The row 0, 255, 128 reaches "+", which tells standard base64 from the URL
  // variant. The subarray row starts at offset 1 of its buffer, so ignoring the offset would send
  // the 9. The Uint16Array row expects the low byte first, as on little-endian machines.
  struct Case {
    const char* value;
    const char* base64;
  } cases[] = {
      {"new Uint8Array([])", ""},
      {"new Uint8Array([104])", "aA=="},
      {"new Uint8Array([104, 105])", "aGk="},
      {"new Uint8Array([0, 255, 128])", "AP+A"},
      {"new Uint8Array([1, 2, 3, 250]).buffer", "AQID+g=="},
      {"new Uint8Array([9, 104, 105, 33, 9]).subarray(1, 4)", "aGkh"},
      {"new Uint16Array([0x6968])", "aGk="},
  };
  // No call is answered, so `posted` grows by one per row and this counter finds the row's own
  // message.
  int i = 0;
  for (const auto& c : cases) {
    run(std::string("__VOREL__.core.invoke('echo', ") + c.value + ");");
    EXPECT_EQ(json("sent(" + std::to_string(i++) + ")"), (nlohmann::json{{"cmd", "echo"}, {"bytes", c.base64}}))
        << c.value;
  }
}

TEST_F(PageScripts, ARefusedCallRejectsWithTheBareMessage) {
  load();
  run("var r; __VOREL__.core.invoke('plugin:dialog|save').then(v => r = {ok: v}, e => r = {err: e});");
  EXPECT_EQ(json("sent(0)"), nlohmann::json::parse(R"({"cmd":"plugin:dialog|save","args":{}})"));
  // The fake rejects with an Error. The bridge takes its message; converting the Error itself to
  // text would put "Error: " in front.
  run("refuse(0, 'Command plugin:dialog|save not allowed by ACL')");
  EXPECT_EQ(json("r"), nlohmann::json::parse(R"({"err":"Command plugin:dialog|save not allowed by ACL"})"));
}

TEST_F(PageScripts, AnswersAreMatchedToTheirCallsWhateverTheirOrder) {
  load();
  // `let` gives each callback its own i, so every answer is recorded with the call it belongs to.
  run("var got = []; for (let i = 0; i < 3; i++) __VOREL__.core.invoke('c' + i).then(v => got.push([i, v]));");
  // Index 2 in `posted` is the call with id 3. Answering in the order 2, 0, 1 would mix up the
  // results if replies were matched by arrival.
  run("answer(2, '\"two\"'); answer(0, 'null'); answer(1, '1');");
  EXPECT_EQ(json("got"), nlohmann::json::parse(R"([[2,"two"],[0,null],[1,1]])"));
}

TEST_F(PageScripts, WithoutTheBridgeACallFailsAtOnce) {
  // With no listener to cancel the call event, dispatchEvent returns true and invoke takes that as
  // no bridge. It rejects right away, so the promise does not hang.
  load("main", {}, /*handler=*/false);
  run("var r; __VOREL__.core.invoke('echo').then(v => r = {ok: v}, e => r = {err: e});");
  EXPECT_EQ(json("r"), nlohmann::json::parse(R"({"err":"the page bridge is not available"})"));
}

TEST_F(PageScripts, AnArgumentThatCannotBeSerialisedRejects) {
  load();
  // An object that contains itself makes JSON.stringify throw. invoke catches this before it
  // stores or posts the call, so nothing may reach `posted`.
  run("var r; var a = {}; a.self = a; __VOREL__.core.invoke('echo', a).then(v => r = {ok: v}, e => r = {err: e});");
  EXPECT_TRUE(json("r").contains("err"));
  EXPECT_EQ(run("posted.length"), "0");
}

TEST_F(PageScripts, ListenersGetDispatchedEventsUntilUnlistened) {
  load();
  run("var seen = []; var stop; __VOREL__.event.listen('vm-state-changed', e => seen.push([e.event, e.payload]))"
      ".then(fn => stop = fn);");
  EXPECT_EQ(json("sent(0)"),
            nlohmann::json::parse(R"({"cmd":"plugin:event|listen","args":{"event":"vm-state-changed","handler":1}})"));
  // The value 1 is not used: the page made its own handler id before it sent the call. The answer
  // serves to settle the promise that delivers `stop`.
  run("answer(0, '1')");
  EXPECT_EQ(run("typeof stop"), "\"function\"");

  // The payload holds characters that are awkward in source code: a line separator, quotes and a
  // closing script tag. They must arrive unchanged although the batch is pasted into a script.
  nlohmann::json payload = {{"kind", "running"}, {"label", "line\u2028sep \"quoted\" </script>"}};
  std::string batch = nlohmann::json::array({nlohmann::json::array({"vm-state-changed", payload}),
                                             nlohmann::json::array({"other", 1}),
                                             nlohmann::json::array({"vm-state-changed", nullptr})})
                          .dump();
  // "other" has no listener and is skipped without ending the batch, so the third entry still
  // arrives.
  run(dispatch_events(batch));
  EXPECT_EQ(json("seen"), nlohmann::json::array({nlohmann::json::array({"vm-state-changed", payload}),
                                                 nlohmann::json::array({"vm-state-changed", nullptr})}));

  // The handler is dropped before the unlisten call is sent, so the event below goes unheard
  // although that call is never answered.
  run("stop()");
  EXPECT_EQ(json("sent(1)"),
            nlohmann::json::parse(R"({"cmd":"plugin:event|unlisten","args":{"event":"vm-state-changed","eventId":1}})"));
  run(dispatch_events(R"([["vm-state-changed",2]])"));
  EXPECT_EQ(json("seen.length"), 2);
}

TEST_F(PageScripts, AFailingHandlerDoesNotStopTheOthers) {
  load();
  run("var got = 0;"
      "__VOREL__.event.listen('x', () => { throw new Error('handler broke'); });"
      "__VOREL__.event.listen('x', () => { got += 1; });");
  // The listen calls are still unanswered, but handlers count from the moment listen is called.
  // Each of the two events runs both handlers, giving two logged errors and a count of 2.
  run(dispatch_events(R"([["x",1],["x",2]])"));
  EXPECT_EQ(run("got"), "2");
  EXPECT_EQ(json("errors"), nlohmann::json::parse(R"(["Error: handler broke","Error: handler broke"])"));
}

TEST_F(PageScripts, AHandlerDroppedDuringADispatchIsNotCalledAfterwards) {
  load();
  run("var calls = []; var stopB;"
      "__VOREL__.event.listen('x', () => { calls.push('a'); stopB(); });"
      "__VOREL__.event.listen('x', () => calls.push('b')).then(fn => stopB = fn);");
  // Without the second answer, stopB would be undefined when the first handler calls it.
  run("answer(0, '1'); answer(1, '2');");
  // dispatch copies the ids [1, 2] first but looks up each function just before calling it. The
  // first handler removes id 2, so that lookup finds nothing.
  run(dispatch_events(R"([["x",null]])"));
  EXPECT_EQ(json("calls"), nlohmann::json::parse(R"(["a"])"));
}

TEST_F(PageScripts, AListenThatIsRefusedLeavesNoHandlerBehind) {
  load();
  run("var r; var calls = 0; __VOREL__.event.listen('x', () => calls++).then(() => r = 'ok', e => r = e);");
  // The handler was stored before the call went out, so the refusal has to remove it again before
  // the error is passed on.
  run("refuse(0, 'Command plugin:event|listen not allowed by ACL')");
  EXPECT_EQ(json("r"), "Command plugin:event|listen not allowed by ACL");
  run(dispatch_events(R"([["x",null]])"));
  EXPECT_EQ(run("calls"), "0");
}

TEST_F(PageScripts, OnceHearsOneEvent) {
  load();
  run("var n = 0; __VOREL__.event.once('x', () => n++);");
  // The answer gives `once` its stop function before any event arrives.
  run("answer(0, '1')");
  // Both events are in one batch: the first one drops the handler, so the second finds no listener
  // even before the unlisten call is answered.
  run(dispatch_events(R"([["x",null],["x",null]])"));
  EXPECT_EQ(run("n"), "1");
  EXPECT_EQ(json("sent(1).cmd"), "plugin:event|unlisten");
}

TEST_F(PageScripts, TheCurrentWindowKnowsItsLabelAndCallsTheWindowPlugin) {
  // The quotes in the label check that it is escaped when written into the script.
  load("serial-monitor::_dev_ttyUSB0 \"quoted\"");
  EXPECT_EQ(json("__VOREL__.window.getCurrentWindow().label"), "serial-monitor::_dev_ttyUSB0 \"quoted\"");
  run("var w = __VOREL__.window.getCurrentWindow(); w.close(); w.toggleMaximize(); w.startDragging(); w.isVisible();");
  EXPECT_EQ(json("[0, 1, 2, 3].map(i => sent(i).cmd)"),
            nlohmann::json::parse(R"(["plugin:window|close","plugin:window|toggle_maximize",
                                      "plugin:window|start_dragging","plugin:window|is_visible"])"));
  EXPECT_EQ(json("sent(0).args.label"), "serial-monitor::_dev_ttyUSB0 \"quoted\"");
}

TEST_F(PageScripts, ALabelThatIsNotUtf8StillMakesAScript) {
  // The byte 0xff cannot occur in UTF-8. It turns into U+FFFD, which the next line expects as the
  // three bytes EF BF BD.
  load("port-\xff");
  EXPECT_EQ(json("__VOREL__.window.getCurrentWindow().label"), "port-\xEF\xBF\xBD");
}

TEST_F(PageScripts, DragRegionsMoveTheWindowAndDoublePressesToggleMaximized) {
  load();
  // The title and the button lie inside the bar, and the icon inside the button, so a press on the
  // icon must search upwards to find the control that keeps it.
  run("var bar = new Element('div', {'data-vorel-drag-region': ''});"
      "var title = new Element('span', {}, bar);"
      "var button = new Element('button', {}, bar);"
      "var icon = new Element('svg', {}, button);"
      "var off = new Element('div', {'data-vorel-drag-region': 'false'});"
      "var plain = new Element('div', {});");
  EXPECT_EQ(run("press(bar, 0, 1)"), "true");
  EXPECT_EQ(run("press(title, 0, 1)"), "true");
  // The third argument is the click count; 2 asks for the toggle in place of a drag.
  EXPECT_EQ(run("press(bar, 0, 2)"), "true");
  EXPECT_EQ(json("posted.map((p, i) => sent(i).cmd)"),
            nlohmann::json::parse(R"(["plugin:window|start_dragging","plugin:window|start_dragging",
                                      "plugin:window|internal_toggle_maximize"])"));
  // Controls inside a region, regions switched off, other buttons and
  // plain elements keep their presses.
  EXPECT_EQ(run("[press(button, 0, 1), press(icon, 0, 1), press(off, 0, 1), press(bar, 2, 1), press(plain, 0, 1)]"),
            "[false,false,false,false,false]");
  // None of the five presses above sent a call, so the count stays at the three from before.
  EXPECT_EQ(run("posted.length"), "3");
}

TEST_F(PageScripts, TheDialogPassesItsOptions) {
  load();
  run("var r; __VOREL__.dialog.open({directory: true, multiple: false, title: 'Choose'}).then(v => r = v);");
  EXPECT_EQ(json("sent(0)"), nlohmann::json::parse(
                                 R"({"cmd":"plugin:dialog|open","args":{"options":{"directory":true,"multiple":false,"title":"Choose"}}})"));
  // The path is a JSON string inside the answer text, hence the two kinds of quotes.
  run(R"(answer(0, '"/home/u/projects"'))");
  EXPECT_EQ(json("r"), "/home/u/projects");
}

TEST_F(PageScripts, PluginScriptsExtendTheGlobalObject) {
  load("main", {"window.__VOREL__.updater = { check: function () { return 'checked'; } };"});
  EXPECT_EQ(json("__VOREL__.updater.check()"), "checked");
}

TEST_F(PageScripts, TheGlobalObjectCannotBeReplaced) {
  load();
  // The property is not writable. Sloppy code ignores the assignment and strict code throws, so
  // the try covers both.
  run("var before = __VOREL__; try { window.__VOREL__ = {}; } catch (e) {}");
  EXPECT_EQ(run("window.__VOREL__ === before"), "true");
}

TEST_F(PageScripts, TheBridgeIgnoresEventsThatAreNotCalls) {
  load();
  // "true" means that no listener cancelled the event. Here the detail is not text; the next one
  // is text without a space, so it has no id.
  EXPECT_EQ(run("dispatchEvent(new CustomEvent('__vorel:call', {detail: {not: 'text'}, cancelable: true}))"), "true");
  EXPECT_EQ(run("dispatchEvent(new CustomEvent('__vorel:call', {detail: 'no-id-here', cancelable: true}))"), "true");
  EXPECT_EQ(run("posted.length"), "0");
}

}  // namespace
}  // namespace vorel::js
