#include "core/devices/usb_tracker/usb_tracker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/control_agent.hpp"
#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace core::models {
// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of
// AttachmentState. A failed comparison then prints the state's name instead of its raw bytes.
[[maybe_unused]] static void PrintTo(AttachmentState state, std::ostream* os) { *os << name_of(state); }
}  // namespace core::models

namespace core::usb_tracker {
namespace {

using namespace std::chrono_literals;
using allow_list::AllowList;
using allow_list::Entry;
using control_plane::ControlPlane;
using control_plane::Inbound;
using control_plane::Outbound;
using models::AttachmentState;
using test_support::finish;
namespace asio = boost::asio;

// On the wire this is "0x1a" as loc and "1a" as busid. In decimal it is 26, which the hook test
// below relies on.
constexpr std::uint64_t kLoc = 0x1a;
constexpr std::uint16_t kOrinVid = 0x0955, kOrinPid = 0x7523;  // on the allow list
constexpr std::uint16_t kMouseVid = 0x046d, kMousePid = 0xc52b;  // not on it

// Compared as whole strings with what the agent received, so key order and number format matter:
// vid and pid are four hex digits with the leading zero kept, as in "0955", and busid is the
// location in hex without the 0x.
const std::string kOffer =
    R"({"type":"device_available","loc":"0x1a","vid":"0955","pid":"7523","busid":"1a","product_name":"APX"})";
const std::string kWithdraw = R"({"type":"device_gone","loc":"0x1a"})";
// Its request id is used by no test for a real request, so this line cannot be confused with an
// answer of the tracker.
const std::string kMarker = R"({"type":"twiddle_result","request_id":424242,"status":"marker"})";

// A tracker over a real control plane connected to the stand-in agent, and
// an allow list in memory holding the Orin only. The agent answers offers
// with `attached`; those answers reach the tracker only while its message
// task runs.
class Rig {
 public:
  // The defaults are short so that tests can wait for real timers. Tests in which a timer must not
  // fire pass longer values of their own.
  explicit Rig(Timings timings = {.renumeration_defer = 300ms, .twiddle_timeout = 1s})
      : agent(dir / "control.sock", agent_options()) {
    env.set("HOME", dir.path().string());
    tracker = UsbTracker::create(allow, control, timings);
    // The agent's greeting is taken here, so that a message task started
    // later does not see it.
    auto greeting = control->subscribe();
    // The subscription above has to exist before this call: the agent may greet as soon as the
    // connection is up, and a greeting sent before anyone listened would leave the recv below
    // waiting until its 10 s limit.
    auto error = finish(control->connect());
    EXPECT_EQ(error, std::nullopt);
    auto hello = finish(rt::with_timeout(10s, greeting.recv()));
    EXPECT_TRUE(hello && std::holds_alternative<Inbound>(*hello));
    EXPECT_TRUE(agent.wait_connections(1));
  }
  // The spawned loops hold their own reference to the tracker and otherwise end only when their
  // source closes. Aborting them here comes before the destruction of the members, which starts
  // after this body.
  ~Rig() {
    for (auto& h : tasks) h.abort();
  }

  // The key is kOrinVid:kOrinPid in four-digit hex, and the path is the one the tests expect in
  // vm_dev_paths once the agent's own answer has been applied.
  static test_support::ControlAgent::Options agent_options() {
    test_support::ControlAgent::Options options;
    options.attach["0955:7523"] = {"/dev/ttyACM0"};
    return options;
  }

  void start_message_task() {
    // The subscription is an argument, so it is made before the task is spawned: a message
    // arriving just after this call is not missed even if the task has yet to run.
    tasks.push_back(rt::spawn_abortable(UsbTracker::run_message_task(tracker, control->subscribe())));
  }

  void appear(std::uint16_t vid, std::uint16_t pid, std::uint64_t loc = kLoc, const char* product = "APX") {
    finish(tracker->handle_appeared(product ? std::optional<std::string>(product) : std::nullopt, loc, vid, pid));
  }
  void remove(std::uint64_t loc = kLoc) { finish(tracker->handle_terminated(loc)); }
  void agent_says(Inbound message) { finish(tracker->apply_inbound(std::move(message))); }
  // Applies the change itself, so its effect is complete on return and no allow-list task is
  // needed. The apply step runs even when the list already had the requested content, which the
  // case of an already offered device uses.
  void allow_orin(bool allowed) {
    if (allowed) finish(allow->add(kOrinVid, kOrinPid, std::nullopt));
    else finish(allow->remove(kOrinVid, kOrinPid));
    finish(tracker->apply_allow_list_change());
  }
  void retry(std::uint64_t loc = kLoc) { finish(tracker->retry_attach(loc)); }

  // Looks in the published list rather than in the tracker's own map, so a change that was stored
  // but not published would be noticed. Empty for a location that has never appeared.
  std::optional<DeviceRecord> record(std::uint64_t loc = kLoc) const {
    for (auto& r : tracker->devices())
      if (r.location_id == loc) return r;
    return std::nullopt;
  }

  // The lines the agent received since the last call: a marker sent now
  // through the control plane arrives after everything sent before it.
  std::vector<std::string> sent() {
    finish(control->send(Outbound::twiddle_result(424242, "marker", std::nullopt)));
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto lines = agent.lines();
      // The search starts at `seen` because earlier markers are identical to this one. With seen =
      // 2 and the lines {offer, marker, withdraw, marker}, the match is at index 3: the call
      // returns {withdraw} and sets seen to 4, past the marker.
      for (std::size_t i = seen; i < lines.size(); ++i) {
        if (lines[i] != kMarker) continue;
        std::vector<std::string> out(lines.begin() + static_cast<std::ptrdiff_t>(seen),
                                     lines.begin() + static_cast<std::ptrdiff_t>(i));
        seen = i + 1;
        return out;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the marker never reached the agent";
        return {};
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // Waits until the agent has received `line` after the lines already
  // returned by sent(); false after 10 s.
  bool wait_for_line(const std::string& line) {
    // Leaves `seen` alone, so the line found here is still part of what the next sent() returns.
    // Tests use the pair to wait for a line first and then check that nothing else came with it.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto lines = agent.lines();
      for (std::size_t i = seen; i < lines.size(); ++i)
        if (lines[i] == line) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Declared ahead of the agent and the control plane because both are initialised with a socket
  // path inside it. Members are initialised in declaration order, so moving it down would hand
  // them an unconstructed directory.
  test_support::TempDir dir;
  test_support::ScopedEnv env;
  test_support::ControlAgent agent;
  std::shared_ptr<AllowList> allow =
      std::make_shared<AllowList>(std::nullopt, std::vector<Entry>{Entry{"Orin Nano", kOrinVid, kOrinPid}});
  std::shared_ptr<ControlPlane> control = ControlPlane::create(dir / "control.sock");
  std::shared_ptr<UsbTracker> tracker;
  std::vector<rt::TaskHandle> tasks;
  // Index into agent.lines() of the first line not yet returned by sent().
  std::size_t seen = 0;
};

// True when the list is published again within kQuiet, or was since the receiver last looked. A
// negative answer costs the full wait. The receiver must be taken after the setup steps, or their
// publications count too.
bool publishes(rt::Watch<std::vector<DeviceRecord>>::Receiver& rx) {
  auto changed = finish(rt::with_timeout(test_support::kQuiet, rx.changed()));
  return changed.has_value();
}

// Waits until the pending request published is `request_id`.
bool shows_request(rt::Watch<std::optional<PendingTwiddle>>::Receiver& rx, std::uint64_t request_id) {
  // Values for other requests, and the empty value of a hidden one, are skipped. Each round has
  // its own 10 s limit.
  for (;;) {
    auto value = finish(rt::with_timeout(10s, rx.changed()));
    // Three layers of optional: the outer one is empty on a timeout, the next when the watch has
    // no further value to give, the innermost when no request is pending. The first two end the
    // wait with false, the last just continues it.
    if (!value || !*value) return false;
    if (**value && (**value)->request_id == request_id) return true;
  }
}

Inbound attached(std::vector<std::string> paths, std::uint64_t loc = kLoc) {
  control_plane::Attached m;
  m.loc = loc;
  m.dev_paths = std::move(paths);
  return {m};
}

Inbound container_visible(std::vector<std::string> paths) {
  control_plane::ContainerVisible m;
  m.loc = kLoc;
  m.dev_paths = std::move(paths);
  return {m};
}

// Each row gets a fresh rig, runs its `before` steps, then measures one event. No message task
// runs, so the agent's real `attached` answers never reach the tracker and reports come only from
// the steps. With the task running, a row expecting Attaching could find AttachedToVm instead.
TEST(UsbTracker, FollowsTheAttachStateMachine) {
  using Step = std::function<void(Rig&)>;
  const Step orin = [](Rig& r) { r.appear(kOrinVid, kOrinPid); };
  const Step mouse = [](Rig& r) { r.appear(kMouseVid, kMousePid); };
  const Step unplug = [](Rig& r) { r.remove(); };
  const Step in_vm = [](Rig& r) { r.agent_says(attached({"/dev/ttyACM0"})); };
  const Step failed = [](Rig& r) { r.agent_says({control_plane::AttachError{.loc = kLoc, .error = "busy"}}); };
  const Step hello = [](Rig& r) { r.agent_says({control_plane::Hello{}}); };
  const Step retry = [](Rig& r) { r.retry(); };

  struct Expect {
    AttachmentState attachment;
    // Offers made since the device was last attached: the first offer gives 1, an attach_error
    // leaves it at 1, the hello that re-offers makes it 2, and `attached` resets it to 0.
    // Unplugging does not reset it, so a device unplugged while attaching stays at 1.
    std::uint32_t count;
    // Whether the agent is held to have been offered the device. It stays true after an unplug,
    // although device_gone was sent, until a hello repeats the withdrawal. It is false while a
    // device with new ids on its port waits out the defer, even though the state is already
    // Attaching.
    bool announced;
    // Filled by `attached` but not by `container_visible`, whose paths do not show up here. The
    // paths survive a detach, an unplug and the next arrival. Losing the allow-list entry or a
    // retry clears them.
    std::vector<std::string> vm_paths;
    std::optional<std::string> error;
  };
  struct Case {
    const char* name;
    std::vector<Step> before;
    Step event;
    Expect expect;
    std::vector<std::string> sent;  // by the event
    // False where the event is ignored, such as a report about an unknown or unplugged location. A
    // hello or an allow-list change publishes even when the record stays as it was, so those rows
    // keep the default.
    bool publishes = true;
  };
  const Case cases[] = {
      {"allowed device arrives", {}, orin, {AttachmentState::Attaching, 1, true, {}, {}}, {kOffer}},
      {"other device arrives", {}, mouse, {AttachmentState::AvailableOnHost, 0, false, {}, {}}, {}},
      {"offered device reported again", {orin, in_vm}, orin,
       {AttachmentState::AttachedToVm, 0, true, {"/dev/ttyACM0"}, {}}, {}, false},
      {"device back after unplug", {orin, in_vm, unplug}, orin,
       {AttachmentState::Attaching, 1, true, {"/dev/ttyACM0"}, {}}, {kOffer}},
      {"other ids on the port", {mouse}, orin, {AttachmentState::Attaching, 1, false, {}, {}}, {}},
      {"offered device unplugged", {orin, in_vm}, unplug, {AttachmentState::Gone, 0, true, {"/dev/ttyACM0"}, {}},
       {kWithdraw}},
      {"device never offered unplugged", {mouse}, unplug, {AttachmentState::Gone, 0, false, {}, {}}, {}},
      {"attached", {orin}, in_vm, {AttachmentState::AttachedToVm, 0, true, {"/dev/ttyACM0"}, {}}, {}},
      {"container_visible", {orin},
       [](Rig& r) { r.agent_says(container_visible({"/dev/ttyUSB0"})); },
       {AttachmentState::ContainerVisible, 0, true, {}, {}}, {}},
      {"attach_error", {orin}, failed, {AttachmentState::Error, 1, true, {}, "busy"}, {}},
      {"detached keeps the paths", {orin, in_vm}, [](Rig& r) { r.agent_says({control_plane::Detached{kLoc}}); },
       {AttachmentState::AvailableOnHost, 0, true, {"/dev/ttyACM0"}, {}}, {}},
      {"report about an unplugged device", {orin, unplug}, in_vm, {AttachmentState::Gone, 1, true, {}, {}}, {},
       false},
      {"report about an unknown location", {orin}, [](Rig& r) { r.agent_says(attached({"/dev/x"}, 0x99)); },
       {AttachmentState::Attaching, 1, true, {}, {}}, {}, false},
      {"hello re-offers a failed device", {orin, failed}, hello, {AttachmentState::Attaching, 2, true, {}, {}},
       {kOffer}},
      {"hello skips a device not allowed", {mouse}, hello, {AttachmentState::AvailableOnHost, 0, false, {}, {}}, {}},
      {"hello withdraws an unplugged device still offered", {orin, in_vm, unplug}, hello,
       {AttachmentState::Gone, 0, false, {"/dev/ttyACM0"}, {}}, {kWithdraw}},
      {"allow list gains an offered device", {orin, in_vm}, [](Rig& r) { r.allow_orin(true); },
       {AttachmentState::AttachedToVm, 0, true, {"/dev/ttyACM0"}, {}}, {}},
      {"allow list loses an offered device", {orin, in_vm}, [](Rig& r) { r.allow_orin(false); },
       {AttachmentState::AvailableOnHost, 0, false, {}, {}}, {kWithdraw}},
      {"allow list gains a device not offered", {[](Rig& r) { r.allow_orin(false); }, orin},
       [](Rig& r) { r.allow_orin(true); }, {AttachmentState::Attaching, 1, true, {}, {}}, {kOffer}},
      {"retry of an offered device", {orin, in_vm}, retry, {AttachmentState::Attaching, 1, true, {}, {}},
       {kWithdraw, kOffer}},
      {"retry ignores the allow list", {[](Rig& r) { r.allow_orin(false); }, orin}, retry,
       {AttachmentState::Attaching, 1, true, {}, {}}, {kOffer}},
      {"retry of an unplugged device", {orin, unplug}, retry, {AttachmentState::Gone, 1, true, {}, {}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({.renumeration_defer = 60s, .twiddle_timeout = 120s});  // no deferred offer within a case
    for (const auto& step : c.before) step(rig);
    // Throws away the lines of the `before` steps, so the comparison below sees the event's lines
    // alone. The receiver is taken after those steps for the same reason.
    rig.sent();
    auto rx = rig.tracker->subscribe_devices();
    c.event(rig);
    EXPECT_EQ(rig.sent(), c.sent);
    EXPECT_EQ(publishes(rx), c.publishes);
    auto r = rig.record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->attachment, c.expect.attachment);
    EXPECT_EQ(r->attach_attempt_count, c.expect.count);
    EXPECT_EQ(r->announced, c.expect.announced);
    EXPECT_EQ(r->vm_dev_paths, c.expect.vm_paths);
    EXPECT_EQ(r->last_attach_error, c.expect.error);
  }
}

TEST(UsbTracker, PublishesEveryRecordSortedByLocationAndKeepsFirstSeenAcrossReplugs) {
  Rig rig;
  auto rx = rig.tracker->subscribe_devices();
  rig.appear(kMouseVid, kMousePid, 3);
  // The largest 64-bit value guards the sort order: compared as a signed number it would be -1 and
  // come first, ahead of 1 and 3.
  rig.appear(kOrinVid, kOrinPid, 0xffffffffffffffffULL);
  rig.appear(kMouseVid, kMousePid, 1);
  // Three publications have happened since the receiver was made, but a watch hands out the latest
  // value only, so a single wait yields the list with all three devices.
  auto list = finish(rx.changed());
  ASSERT_TRUE(list);
  std::vector<std::uint64_t> order;
  for (auto& r : *list) order.push_back(r.location_id);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 3, 0xffffffffffffffffULL}));
  EXPECT_EQ(rig.tracker->devices().size(), 3u);

  auto first_seen = rig.record(3)->first_seen;
  rig.remove(3);
  // An arrival without a product name replaces the stored "APX" with nothing, while first_seen is
  // carried over from the old record.
  rig.appear(kMouseVid, kMousePid, 3, nullptr);
  EXPECT_EQ(rig.record(3)->first_seen, first_seen);
  EXPECT_EQ(rig.record(3)->product_name, std::nullopt);
  EXPECT_GT(rig.record(3)->last_transition, first_seen);
}

// A board that re-enumerates on its port (boot ROM, then a mass-storage
// stage) is offered under its new ids once the defer has passed.
TEST(UsbTracker, OffersAReEnumeratedDeviceAfterTheDeferOnlyWhenItKeptItsIds) {
  const std::string boot_stage =
      R"({"type":"device_available","loc":"0x1a","vid":"0a5c","pid":"0104","busid":"1a","product_name":"APX"})";
  Rig rig;
  finish(rig.allow->add(0x0a5c, 0x2711, std::nullopt));
  finish(rig.allow->add(0x0a5c, 0x0104, std::nullopt));
  // The first arrival on a port has no earlier ids to differ from, so it is offered at once. The
  // call below removes that offer from the lines checked later.
  rig.appear(0x0a5c, 0x2711);
  rig.sent();

  auto started = std::chrono::steady_clock::now();
  rig.appear(0x0a5c, 0x0104);
  EXPECT_EQ(rig.sent(), std::vector<std::string>{}) << "nothing is sent before the defer";
  EXPECT_EQ(rig.record()->attachment, AttachmentState::Attaching);
  ASSERT_TRUE(rig.wait_for_line(boot_stage));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // The exact match also shows that no device_gone is sent for the boot ROM's ids, although those
  // had been offered: the new offer for the same location stands in for it.
  EXPECT_EQ(rig.sent(), std::vector<std::string>{boot_stage});
  EXPECT_TRUE(rig.record()->announced);

  // Changing ids again within the defer: only the last identity is offered.
  rig.appear(0x0a5c, 0x2711);
  // Two defers now run for one location, each started with its own ids. The first wakes to find
  // other ids on the record and sends nothing, so one line is expected, not two.
  rig.appear(0x0a5c, 0x0104);
  ASSERT_TRUE(rig.wait_for_line(boot_stage));
  std::this_thread::sleep_for(600ms);  // both defers have run
  EXPECT_EQ(rig.sent(), std::vector<std::string>{boot_stage});
}

// Whatever offers a re-enumerated device before its defer ends, the defer
// does not offer it a second time.
TEST(UsbTracker, ADeviceOfferedDuringItsDeferIsNotOfferedAgain) {
  struct Case {
    const char* name;
    // Runs between the arrival that starts the defer and the defer's end.
    std::function<void(Rig&)> meanwhile;
  };
  const Case cases[] = {
      {"hello", [](Rig& r) { r.agent_says({control_plane::Hello{}}); }},
      {"retry", [](Rig& r) { r.retry(); }},
      {"allow-list change", [](Rig& r) { finish(r.tracker->apply_allow_list_change()); }},
      {"repeated arrival", [](Rig& r) { r.appear(kOrinVid, kOrinPid); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({.renumeration_defer = 300ms, .twiddle_timeout = 120s});
    // The mouse is not on the allow list, so this arrival sends nothing and the single offer
    // expected below needs no clearing of earlier lines. As the device is not announced during its
    // defer, the retry case sends no withdrawal either.
    rig.appear(kMouseVid, kMousePid);
    rig.appear(kOrinVid, kOrinPid);  // other ids on the port: deferred
    c.meanwhile(rig);
    std::this_thread::sleep_for(700ms);  // the defer has run
    EXPECT_EQ(rig.sent(), std::vector<std::string>{kOffer});
    EXPECT_TRUE(rig.record()->announced);
  }
}

// The agent's answers and requests come over the socket: a re-plug request
// shows, the unplug hides it, the device coming back answers it, and the
// agent's report of the attachment lands on the record. The location is a
// 64-bit hash above 2^53 and travels exactly.
TEST(UsbTracker, RunsTheReplugHandshakeWithTheAgent) {
  constexpr std::uint64_t kTop = 0xffffffffffffffffULL;
  const std::string offer =
      R"({"type":"device_available","loc":"0xffffffffffffffff","vid":"0955","pid":"7523",)"
      R"("busid":"ffffffffffffffff","product_name":"APX"})";
  Rig rig({.renumeration_defer = 300ms, .twiddle_timeout = 120s});
  rig.start_message_task();
  auto devices = rig.tracker->subscribe_devices();
  auto pending = rig.tracker->subscribe_pending_twiddle();

  rig.appear(kOrinVid, kOrinPid, kTop);
  // The condition is checked before each wait, and the receiver remembers a publication made
  // between the two, so the change to AttachedToVm is not missed. The limits bound the loop at
  // about 100 s.
  for (int i = 0; i < 100 && rig.record(kTop)->attachment != AttachmentState::AttachedToVm; ++i)
    finish(rt::with_timeout(1s, devices.changed()));
  EXPECT_EQ(rig.record(kTop)->attachment, AttachmentState::AttachedToVm);
  EXPECT_EQ(rig.record(kTop)->vm_dev_paths, std::vector<std::string>{"/dev/ttyACM0"});
  EXPECT_EQ(rig.sent(), std::vector<std::string>{offer});

  // The newline that ends the message is a separate ordinary literal, since inside the raw string
  // \n would be a backslash and an n.
  ASSERT_TRUE(rig.agent.send(R"({"type":"request_twiddle","request_id":7,"loc_hint":"1-2"})" "\n"));
  ASSERT_TRUE(shows_request(pending, 7));
  EXPECT_EQ(pending.borrow()->loc_hint, "1-2");

  rig.remove(kTop);
  auto hidden = finish(pending.changed());
  ASSERT_TRUE(hidden);
  EXPECT_EQ(*hidden, std::nullopt) << "the banner goes once the device is unplugged";
  // The withdrawal is the only line: hiding the request does not answer it, and request 7 goes on
  // waiting for an arrival.
  EXPECT_EQ(rig.sent(), std::vector<std::string>{R"({"type":"device_gone","loc":"0xffffffffffffffff"})"});

  rig.appear(kOrinVid, kOrinPid, kTop);
  const std::string answer =
      R"({"type":"twiddle_result","request_id":7,"status":"manual",)"
      R"("detail":"device appeared at loc=0xffffffffffffffff vid=0955"})";
  ASSERT_TRUE(rig.wait_for_line(answer));
  // The offer goes out before the answer to the request, and the detail gives the location in
  // unpadded hex and the vendor id, not the product id.
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{offer, answer}));

  // A device the allow list does not admit answers a request too.
  ASSERT_TRUE(rig.agent.send(R"({"type":"request_twiddle","request_id":8})" "\n"));
  ASSERT_TRUE(shows_request(pending, 8));
  rig.appear(kMouseVid, kMousePid, 0x2);
  const std::string by_mouse =
      R"({"type":"twiddle_result","request_id":8,"status":"manual","detail":"device appeared at loc=0x2 vid=046d"})";
  ASSERT_TRUE(rig.wait_for_line(by_mouse));
  EXPECT_EQ(rig.sent(), std::vector<std::string>{by_mouse});
  EXPECT_EQ(rig.record(0x2)->attachment, AttachmentState::AvailableOnHost);
  EXPECT_EQ(pending.borrow(), std::nullopt);

  // So does a device reported again while it is offered already; it is not
  // offered a second time.
  ASSERT_TRUE(rig.agent.send(R"({"type":"request_twiddle","request_id":9})" "\n"));
  ASSERT_TRUE(shows_request(pending, 9));
  // The ids and the location are unchanged and the device is still announced, so this arrival
  // produces the answer and no offer.
  rig.appear(kOrinVid, kOrinPid, kTop);
  const std::string by_repeat =
      R"({"type":"twiddle_result","request_id":9,"status":"manual",)"
      R"("detail":"device appeared at loc=0xffffffffffffffff vid=0955"})";
  ASSERT_TRUE(rig.wait_for_line(by_repeat));
  EXPECT_EQ(rig.sent(), std::vector<std::string>{by_repeat});
  EXPECT_EQ(pending.borrow(), std::nullopt);
}

// A re-plug request that comes while an arrival is being handled is not
// answered by that arrival (the device was there before the request): the
// next arrival answers it. The arrival is held in the pre-attach hook.
TEST(UsbTracker, ARequestMadeDuringAnArrivalWaitsForTheNextOne) {
  struct HeldHook : UsbPreAttachHook {
    rt::OneshotReceiver<bool> release;
    // Tells the test that the arrival has reached the hook. A promise can be fulfilled just once
    // and a second set_value throws, so this hook serves a single arrival.
    std::promise<void> entered;
    explicit HeldHook(rt::OneshotReceiver<bool> rx) : release(std::move(rx)) {}
    rt::Task<void> before_attach(std::uint64_t, std::uint16_t, std::uint16_t) override {
      entered.set_value();
      // Suspends the coroutine instead of blocking a runtime thread, so the agent's request can be
      // received and shown while the arrival is held.
      co_await release.recv();
    }
  };
  Rig rig({.renumeration_defer = 300ms, .twiddle_timeout = 120s});
  rig.start_message_task();
  auto pending = rig.tracker->subscribe_pending_twiddle();
  auto [release, held] = rt::oneshot<bool>();
  auto hook = std::make_shared<HeldHook>(std::move(held));
  rig.tracker->set_pre_attach_hook(hook);

  // appear() blocks until the arrival is finished, which here takes the release sent further down,
  // so it needs a thread of its own.
  auto arrival = std::async(std::launch::async, [&] { rig.appear(kOrinVid, kOrinPid); });
  ASSERT_EQ(hook->entered.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(rig.agent.send(R"({"type":"request_twiddle","request_id":7})" "\n"));
  ASSERT_TRUE(shows_request(pending, 7));
  release.send(true);
  ASSERT_EQ(arrival.wait_for(10s), std::future_status::ready);
  // The hook has to go before the next arrival, which would otherwise fulfil the promise a second
  // time.
  rig.tracker->set_pre_attach_hook(nullptr);
  // By the time the marker is back, an answer sent by the held arrival would have been in this
  // batch. The pending request checked next has to be there still.
  EXPECT_EQ(rig.sent(), std::vector<std::string>{kOffer});
  ASSERT_TRUE(pending.borrow().has_value()) << "the arrival before the request answered it";
  EXPECT_EQ(pending.borrow()->request_id, 7u);

  rig.remove();
  rig.appear(kOrinVid, kOrinPid);
  const std::string answer =
      R"({"type":"twiddle_result","request_id":7,"status":"manual","detail":"device appeared at loc=0x1a vid=0955"})";
  ASSERT_TRUE(rig.wait_for_line(answer));
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{kWithdraw, kOffer, answer}));
}

TEST(UsbTracker, ALaterRequestSupersedesTheFirstAndTimesOutOnItsOwnClock) {
  Rig rig;  // requests wait 1 s
  rig.start_message_task();
  auto pending = rig.tracker->subscribe_pending_twiddle();

  ASSERT_TRUE(rig.agent.send(R"({"type":"request_twiddle","request_id":7})" "\n"));
  ASSERT_TRUE(shows_request(pending, 7));
  std::this_thread::sleep_for(500ms);
  // Request 7 would expire 1 s after it was made, request 8 about 1.5 s after that same moment.
  // The time is taken before sending, so `waited` covers the whole second of request 8, and the
  // 950 ms bound leaves a little room for timer precision.
  auto second_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.agent.send(R"({"type":"request_twiddle","request_id":8,"loc_hint":"3-1"})" "\n"));
  const std::string superseded =
      R"({"type":"twiddle_result","request_id":7,"status":"failed","detail":"superseded by request_id=8"})";
  ASSERT_TRUE(shows_request(pending, 8));
  ASSERT_TRUE(rig.wait_for_line(superseded));

  const std::string timed_out =
      R"({"type":"twiddle_result","request_id":8,"status":"failed","detail":"no device re-enumeration within 1s"})";
  ASSERT_TRUE(rig.wait_for_line(timed_out));
  auto waited = std::chrono::steady_clock::now() - second_at;
  // The first request's timer was stopped: it would have ended the second
  // one after about 0.5 s.
  EXPECT_GE(waited, 950ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{superseded, timed_out}));
  EXPECT_EQ(pending.borrow(), std::nullopt);
}

// The agent answers an offer at once: many devices arriving together all
// end up attached, none left waiting because its answer came before its
// record was stored.
TEST(UsbTracker, AnAnswerRightAfterTheOfferFindsItsRecord) {
  constexpr int kDevices = 48;
  Rig rig;
  rig.start_message_task();
  auto devices = rig.tracker->subscribe_devices();
  // Spawned without waiting, so that the arrivals overlap with each other and with the agent's
  // answers. appear() would run them one after another.
  for (int i = 1; i <= kDevices; ++i)
    rt::spawn(rig.tracker->handle_appeared(std::nullopt, static_cast<std::uint64_t>(i), kOrinVid, kOrinPid));
  auto all_attached = [&] {
    auto list = rig.tracker->devices();
    // Without the size check a list that is still empty or partial would pass, as the loop below
    // would find no device in another state.
    if (list.size() != kDevices) return false;
    for (auto& r : list)
      if (r.attachment != AttachmentState::AttachedToVm) return false;
    return true;
  };
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!all_attached() && std::chrono::steady_clock::now() < deadline)
    finish(rt::with_timeout(1s, devices.changed()));
  int waiting = 0;
  // Counted apart from the total, so a failure tells a lost answer (still Attaching) from a device
  // that is not in the list at all.
  for (auto& r : rig.tracker->devices()) waiting += r.attachment == AttachmentState::Attaching;
  EXPECT_EQ(waiting, 0);
  EXPECT_EQ(rig.tracker->devices().size(), static_cast<std::size_t>(kDevices));
}

// Changes racing on the runtime's threads: once they have all ended, the
// list last published holds every one of them.
TEST(UsbTracker, TheListLastPublishedHoldsEveryChange) {
  constexpr std::uint64_t kDevices = 300;
  Rig rig;
  // Starts one coroutine per location on the runtime, then waits for each. get() also rethrows an
  // exception from a task, so a failure there is not mistaken for a missing record.
  auto run_all = [&](auto make_task) {
    std::vector<std::future<void>> running;
    for (std::uint64_t loc = 1; loc <= kDevices; ++loc)
      running.push_back(asio::co_spawn(rt::executor(), make_task(loc), asio::use_future));
    for (auto& f : running) f.get();
  };
  // Reads the last published list without waiting for another. If an older list were published
  // after a newer one, the count would stay below 300.
  auto count = [&](AttachmentState state) {
    std::size_t n = 0;
    for (auto& r : rig.tracker->devices()) n += r.attachment == state;
    return n;
  };
  run_all([&](std::uint64_t loc) { return rig.tracker->handle_appeared(std::nullopt, loc, kMouseVid, kMousePid); });
  EXPECT_EQ(count(AttachmentState::AvailableOnHost), kDevices);
  run_all([&](std::uint64_t loc) { return rig.tracker->handle_terminated(loc); });
  EXPECT_EQ(count(AttachmentState::Gone), kDevices);
}

// A withdrawal sent while the agent was away is lost; the agent's hello on
// the next connection gets it.
TEST(UsbTracker, WithdrawsOnHelloADeviceUnpluggedWhileDisconnected) {
  Rig rig;
  rig.start_message_task();
  rig.appear(kOrinVid, kOrinPid);
  ASSERT_TRUE(rig.wait_for_line(kOffer));
  rig.sent();

  finish(rig.control->disconnect());
  rig.remove();  // the device_gone goes nowhere
  // The unplugged record is still marked as announced, and that mark is what makes the hello,
  // handled by the message task, send the withdrawal again.
  auto error = finish(rig.control->connect());  // the agent greets with hello
  ASSERT_EQ(error, std::nullopt);
  ASSERT_TRUE(rig.wait_for_line(kWithdraw));
  EXPECT_EQ(rig.sent(), std::vector<std::string>{kWithdraw});
  EXPECT_FALSE(rig.record()->announced);

  // Withdrawn once: the next hello sends nothing for it.
  rig.agent_says({control_plane::Hello{}});
  EXPECT_EQ(rig.sent(), std::vector<std::string>{});
}

TEST(UsbTracker, TheAllowListTaskActsOnChangesAfterItsStartOnly) {
  Rig rig;
  finish(rig.allow->remove(kOrinVid, kOrinPid));
  rig.appear(kOrinVid, kOrinPid);  // not offered
  // This puts the device back on the list before the task's receiver exists, so the receiver
  // counts it as seen and the device stays without an offer although it is now admitted.
  finish(rig.allow->add(kOrinVid, kOrinPid, "Orin"));
  rig.tasks.push_back(rt::spawn_abortable(UsbTracker::run_allow_list_task(rig.tracker, rig.allow->subscribe())));
  std::this_thread::sleep_for(test_support::kQuiet);
  EXPECT_EQ(rig.sent(), std::vector<std::string>{}) << "the list at the start is no change";

  // The entry added is the mouse, yet the Orin is what gets offered: a change makes the tracker
  // check its records against the whole list, not just the entry that changed.
  finish(rig.allow->add(kMouseVid, kMousePid, std::nullopt));
  ASSERT_TRUE(rig.wait_for_line(kOffer));
  finish(rig.allow->remove(kOrinVid, kOrinPid));
  ASSERT_TRUE(rig.wait_for_line(kWithdraw));
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{kOffer, kWithdraw}));
}

// A hook in the slot runs before every offer except the re-offers of hello.
TEST(UsbTracker, AwaitsThePreAttachHookBeforeOffering) {
  struct MarkingHook : UsbPreAttachHook {
    std::shared_ptr<ControlPlane> control;
    rt::Task<void> before_attach(std::uint64_t loc, std::uint16_t, std::uint16_t) override {
      // The hook's mark travels through the same control plane as the offers, so its position
      // among the lines shows when the hook ran. The offset keeps it apart from a real withdrawal:
      // 26 + 1000 = 1026, which is 0x402.
      auto note = Outbound::device_gone(loc + 1000);
      co_await control->send(std::move(note));
    }
  };
  const std::string hook_ran = R"({"type":"device_gone","loc":"0x402"})";
  Rig rig;
  auto hook = std::make_shared<MarkingHook>();
  hook->control = rig.control;
  rig.tracker->set_pre_attach_hook(hook);

  rig.appear(kOrinVid, kOrinPid);
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{hook_ran, kOffer}));
  rig.agent_says({control_plane::Hello{}});
  EXPECT_EQ(rig.sent(), std::vector<std::string>{kOffer});
  rig.retry();
  // On a retry the hook runs ahead of the withdrawal too, not between the withdrawal and the new
  // offer.
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{hook_ran, kWithdraw, kOffer}));
}

}  // namespace
}  // namespace core::usb_tracker
