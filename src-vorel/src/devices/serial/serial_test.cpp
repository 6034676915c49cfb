// The serial commands through the dispatcher, on pseudo-terminal pairs made
// by socat: the device end is what the monitors open, the peer end is the
// board the test plays.
#include "devices/serial/serial.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/ranges.h>

#include "foundation/commands/dispatcher.hpp"
#include "core/foundation/base/base64.hpp"
#include "core/devices/serial/window_label.hpp"
#include "core/devices/serial_monitor/test_support/socat_pair.hpp"
#include "devices/serial/test_support/fake_window_shell.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace app::serial {
namespace {

namespace fs = std::filesystem;
using core::serial_monitor::test_devices::Peer;
using core::serial_monitor::test_devices::SocatPair;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
using test_support::finish;
using test_support::TestCall;

// For conditions that no event announces, such as a count in the registry. It polls every 10 ms
// and tests the condition before the deadline, so it is tried at least once.
template <typename F>
bool eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The serial events, decoded per path: the bytes so far and the state kinds.
class SerialEvents {
 public:
  // The returned function shares ownership of the record and does not point at this object, so a
  // forwarder still sending during teardown writes into live memory.
  bridges::Emit emit() {
    return [seen = seen_](std::string_view name, const ordered_json& payload) {
      std::lock_guard lock(seen->mu);
      std::string path = payload["path"];
      // Output is joined across events, so a text that arrives in pieces is still found. A payload
      // that is not valid base64 leaves a "?" in the output instead of vanishing.
      if (name == kBytesEvent)
        seen->output[path] += core::decode_base64(payload["b64"].get<std::string>()).value_or("?");
      else if (name == kStateEvent)
        seen->states[path].push_back(payload["state"]["kind"].get<std::string>());
      seen->cv.notify_all();
    };
  }
  // Looks through everything received so far, so a text that arrived before the call counts as
  // well.
  bool wait_output(const std::string& path, const std::string& text) {
    std::unique_lock lock(seen_->mu);
    return seen_->cv.wait_for(lock, 20s, [&] { return seen_->output[path].find(text) != std::string::npos; });
  }
  // Only the latest state counts: after "connected" and then "disconnected", waiting for
  // "connected" goes on until it comes again or 20 seconds have passed.
  bool wait_state(const std::string& path, const std::string& kind) {
    std::unique_lock lock(seen_->mu);
    return seen_->cv.wait_for(lock, 20s, [&] {
      auto& s = seen_->states[path];
      return !s.empty() && s.back() == kind;
    });
  }
  std::string output(const std::string& path) {
    std::lock_guard lock(seen_->mu);
    return seen_->output[path];
  }

 private:
  // The mutex guards both maps, since events arrive on other threads than the test's.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::string> output;
    std::map<std::string, std::vector<std::string>> states;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// Builds the state by hand instead of calling install, so that the windows are the fake's and the
// events go to the recorder. The commands still run through the real handler table.
class SerialCommands : public ::testing::Test {
 protected:
  SerialCommands() {
    env_.set("HOME", home_.path().string());
    state_->registry = std::make_shared<core::serial_monitor_registry::SerialMonitorRegistry>();
    state_->forwarders = std::make_shared<pty_forward::ForwarderRegistry>();
    state_->emit = events_.emit();
    state_->windows = shell_;
    app_.manage(state_);
  }
  ~SerialCommands() override {
    // A test that stopped early can leave monitors open. They are closed and their forwarders
    // stopped here, while the members they use still exist.
    auto entries = finish(state_->registry->list());
    for (auto& [path, monitor] : entries) {
      finish(state_->registry->close(path));
      state_->forwarders->stop_forwarding(path);
    }
  }

  // The window name becomes the caller's label, under which holds are counted, so one test can
  // play several pages. The inner check fails when the table does not know the command.
  vorel::Reply invoke(const std::string& command, json args, const std::string& window = "main") {
    TestCall call(command, std::move(args), app_);
    call.invocation.window_label = window;
    EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{serial::commands()})) << command;
    return call.answer(30s);
  }
  json ok(const std::string& command, json args, const std::string& window = "main") {
    auto r = invoke(command, std::move(args), window);
    EXPECT_TRUE(r.ok) << command << ": " << r.body;
    // A failed call is reported with its text and yields null, so the test goes on to its
    // comparisons instead of throwing while parsing an error message as JSON.
    return r.ok ? json::parse(r.body) : json();
  }
  std::string device(const char* name) const { return (home_ / name).string(); }
  // Empty when the path has no monitor, which the tests keep apart from a count.
  std::optional<std::size_t> refs(const std::string& path) { return finish(state_->registry->refs(path)); }
  static json keys(std::string_view text) {
    json bytes = json::array();
    // Unsigned, so that a byte above 127 is sent as 128 to 255 and not as a negative number.
    for (unsigned char c : text) bytes.push_back(c);
    return bytes;
  }

  // Members are destroyed in reverse order, so the directory goes last, after the state, the
  // recorder and the environment setting made from it.
  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  SerialEvents events_;
  std::shared_ptr<fakes::FakeWindowShell> shell_ = std::make_shared<fakes::FakeWindowShell>();
  std::shared_ptr<SerialAppState> state_ = std::make_shared<SerialAppState>();
  vorel::App app_ = test_support::test_app();
};

// Follows one device from the first open to the last close, with two windows holding it. The steps
// build on each other: the holds, the capture and the rate carry over from one to the next.
TEST_F(SerialCommands, APageOpensTheDeviceTalksToItReadsItsCaptureAndLetsGo) {
  SocatPair pair(home_ / "ttyUSB0", home_ / "peer");
  Peer board(pair.b());
  const auto path = pair.a().string();

  auto view = ok("open_serial_monitor", {{"path", path}, {"baud", nullptr}});
  // Parsed from the raw reply because the plain json type that ok returns sorts its keys, which
  // would put "baud" before "path" and hide the order being checked.
  auto again = ordered_json::parse(invoke("open_serial_monitor", {{"path", path}}).body);
  std::vector<std::string> keys_in_order;
  for (auto& [k, v] : again.items()) keys_in_order.push_back(k);
  EXPECT_EQ(keys_in_order, (std::vector<std::string>{"path", "baud", "state"}));
  EXPECT_EQ(view["path"], path);
  // No rate was asked for: null in the first open and left out in the second both give the
  // default.
  EXPECT_EQ(view["baud"], 115200);
  ASSERT_TRUE(events_.wait_state(path, "connected"));
  EXPECT_EQ(refs(path), 2u) << "each open takes a hold";

  // The board's bytes reach the page; the page's keys reach the board.
  const std::string line = "\x1b[31mred\xff\x1b[0m\r\n";
  ASSERT_TRUE(board.write("boot ok\r\n" + line));
  // The line contains a lone 0xFF, which is not valid UTF-8. Events carry base64, so it arrives
  // unchanged here, while the snapshots below show the replacement character EF BF BD in its
  // place.
  ASSERT_TRUE(events_.wait_output(path, line));
  EXPECT_EQ(ok("send_serial_monitor_input", {{"path", path}, {"bytes", keys("help\r")}}), true);
  EXPECT_EQ(board.read(5), "help\r");
  // Writing nothing to a connected device counts as written.
  EXPECT_EQ(ok("send_serial_monitor_input", {{"path", path}, {"bytes", json::array()}}), true);

  // The banner comes from the monitor and not from the board, but it is part of the capture and so
  // heads each full snapshot.
  const std::string banner = "\u2500\u2500 connected to " + path + " @ 115200 baud \u2500\u2500\r\n";
  const std::string whole = banner + "boot ok\r\n" + "\x1b[31mred\xEF\xBF\xBD\x1b[0m\r\n";
  struct Case {
    const char* name;
    json args;
    std::string text;
  };
  // For the cut tail: the line is 15 bytes, so 18 bytes are asked for and the tail starts at the
  // "k" of "boot ok". That partial line is dropped and the answer begins at the red one. The sizes
  // count bytes as captured, before 0xFF becomes three.
  const Case cases[] = {
      {"everything, escapes kept", {{"stripAnsi", false}}, whole},
      {"everything, escapes removed by default", json::object(), banner + "boot ok\r\nred\xEF\xBF\xBD\r\n"},
      {"stripAnsi null removes them too", {{"stripAnsi", nullptr}, {"tailBytes", nullptr}},
       banner + "boot ok\r\nred\xEF\xBF\xBD\r\n"},
      {"a tail at least the capture is all of it", {{"tailBytes", 1 << 20}, {"stripAnsi", false}}, whole},
      {"a tail cut to the line it starts in", {{"tailBytes", line.size() + 3}, {"stripAnsi", false}},
       "\x1b[31mred\xEF\xBF\xBD\x1b[0m\r\n"},
      {"no tail", {{"tailBytes", 0}}, ""},
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["path"] = path;
    EXPECT_EQ(ok("snapshot_serial_monitor", args), c.text) << c.name;
  }

  // The rate: stored for every holder; one the device refuses changes
  // nothing and fails nothing.
  EXPECT_EQ(ok("set_serial_monitor_baud", {{"path", path}, {"baud", 9600}}), nullptr);
  // The refused rate answers null like an accepted one; the listing that follows still has 9600.
  EXPECT_EQ(ok("set_serial_monitor_baud", {{"path", path}, {"baud", 0}}), nullptr);
  EXPECT_EQ(ok("list_serial_monitors", json::object()),
            json::parse(R"([{"path":")" + path + R"(","baud":9600,"state":{"kind":"connected"}}])"));
  // An open with a rate changes it on the shared monitor, though another window opened that first.
  // It also takes a third hold, so main has two and other has one.
  EXPECT_EQ(ok("open_serial_monitor", {{"path", path}, {"baud", 57600}}, "other")["baud"], 57600);

  // Holds given back one by one; the last closes the device.
  for (const char* window : {"main", "main", "main"}) EXPECT_EQ(ok("close_serial_monitor", {{"path", path}}, window), nullptr);
  EXPECT_EQ(refs(path), 1u) << "main gave back its two holds, and a third close takes none of other's";
  EXPECT_EQ(ok("close_serial_monitor", {{"path", path}}, "other"), nullptr);
  // Empty rather than zero: the last release removes the monitor from the registry.
  EXPECT_EQ(refs(path), std::nullopt);
  // The state forwarder has to deliver the closing state even though the monitor has just left the
  // registry.
  EXPECT_TRUE(events_.wait_state(path, "disconnected"));
  EXPECT_EQ(ok("list_serial_monitors", json::object()), json::array());
}

TEST_F(SerialCommands, UnknownPathsAndBadArgumentsFailWithTheirTextAndChangeNothing) {
  const std::string gone = device("ttyUSB9");
  struct Case {
    const char* command;
    json args;
    std::string failure;  // a prefix of the failure; empty: answers null
  };
  // The rows with a bad argument also name a path without a monitor, yet expect the argument's
  // failure: arguments are read before the look-up. Closing is the exception among the commands,
  // as an unknown path is no failure there.
  const Case cases[] = {
      {"snapshot_serial_monitor", {{"path", gone}}, "no monitor open for " + gone},
      {"set_serial_monitor_baud", {{"path", gone}, {"baud", 9600}}, "no monitor open for " + gone},
      {"send_serial_monitor_input", {{"path", gone}, {"bytes", json::array()}}, "no monitor open for " + gone},
      {"switch_serial_monitor", {{"oldPath", gone}, {"newPath", device("ttyUSB8")}}, "no monitor open for " + gone},
      {"close_serial_monitor", {{"path", gone}}, ""},
      {"open_serial_monitor", json::object(),
       "invalid args `path` for command `open_serial_monitor`: command open_serial_monitor missing required key path"},
      {"open_serial_monitor", {{"path", gone}, {"baud", "fast"}}, "invalid args `baud` for command `open_serial_monitor`: "},
      {"open_serial_monitor", {{"path", gone}, {"baud", -1}}, "invalid args `baud` for command `open_serial_monitor`: "},
      {"send_serial_monitor_input", {{"path", gone}, {"bytes", {1, 256}}},
       "invalid args `bytes` for command `send_serial_monitor_input`: "},
      {"snapshot_serial_monitor", {{"path", gone}, {"tailBytes", -1}},
       "invalid args `tailBytes` for command `snapshot_serial_monitor`: "},
      {"snapshot_serial_monitor", {{"path", gone}, {"stripAnsi", "no"}},
       "invalid args `stripAnsi` for command `snapshot_serial_monitor`: "},
      {"switch_serial_monitor", {{"oldPath", gone}}, "invalid args `newPath` for command `switch_serial_monitor`: "},
      {"open_serial_monitor_window", {{"path", 7}}, "invalid args `path` for command `open_serial_monitor_window`: "},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.command, c.args);
    if (c.failure.empty()) {
      EXPECT_TRUE(r.ok && r.body == "null") << c.command << ": " << r.body;
    } else {
      EXPECT_FALSE(r.ok) << c.command << " " << c.args.dump();
      // Compared as a prefix, since some of the expected texts stop before the detail that follows
      // the command's name.
      EXPECT_TRUE(r.body.starts_with(c.failure)) << c.command << " " << c.args.dump() << ": " << r.body;
    }
  }
  EXPECT_EQ(ok("list_serial_monitors", json::object()), json::array()) << "no monitor was opened";
  EXPECT_EQ(shell_->open_labels().size(), 0u) << "no window was made";
}

TEST_F(SerialCommands, APopOutThatIsDestroyedGivesBackWhatItStillHolds) {
  SocatPair first(home_ / "ttyUSB0", home_ / "peer0"), second(home_ / "ttyUSB1", home_ / "peer1");
  const auto a = first.a().string(), b = second.a().string();
  // Serves twice: as the label of the window to destroy and as the calling window of its page's
  // commands. Holds are found again only because both are the same.
  const auto label_a = core::serial::window_label(a);

  // However often asked, one window per path.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ok("open_serial_monitor_window", {{"path", a}}), nullptr);
  ASSERT_EQ(shell_->open_labels().size(), 1u);
  EXPECT_EQ(refs(a), std::nullopt) << "the window itself opens no monitor";

  // Its page opened the monitor twice (a reload whose close never came);
  // the main page holds it too.
  ok("open_serial_monitor", {{"path", a}}, label_a);
  ok("open_serial_monitor", {{"path", a}}, label_a);
  ok("open_serial_monitor", {{"path", a}}, "main");
  // Two holds for the pop-out and one for main; destroying the pop-out must bring this to 1, not
  // to 0 or 2.
  ASSERT_EQ(refs(a), 3u);

  shell_->destroy(label_a);
  // The holds are given back by a task started from the destroyed callback, so the count may drop
  // only after destroy has returned.
  ASSERT_TRUE(eventually([&] { return refs(a) == 1u; })) << "refs " << refs(a).value_or(0);
  EXPECT_EQ(ok("close_serial_monitor", {{"path", a}}, label_a), nullptr) << "the late close of the page";
  EXPECT_EQ(refs(a), 1u) << "gives back nothing twice";
  ok("close_serial_monitor", {{"path", a}}, "main");
  EXPECT_EQ(refs(a), std::nullopt);

  // A hold moves with its monitor: a window that switched its device gives
  // the hold back under the new path.
  ok("open_serial_monitor_window", {{"path", a}});
  ok("open_serial_monitor", {{"path", a}}, label_a);
  auto view = ok("switch_serial_monitor", {{"oldPath", a}, {"newPath", b}}, label_a);
  EXPECT_EQ(view["path"], b);
  // The switch moved the one hold along with the monitor and took no second one for the new path.
  ASSERT_EQ(refs(b), 1u);
  shell_->destroy(label_a);
  // The hold was taken under the first path, so this passes only if the release asks the monitor
  // for its present path.
  EXPECT_TRUE(eventually([&] { return !refs(b); }));
  EXPECT_EQ(shell_->open_labels().size(), 0u);
}

// Moves a monitor from one device to another, opens a new one where it was, and checks that each
// path shows the bytes of its own board alone.
TEST_F(SerialCommands, APathTakenByAnotherMonitorGetsForwardersOfItsOwn) {
  SocatPair first(home_ / "ttyUSB0", home_ / "peer0"), second(home_ / "ttyUSB1", home_ / "peer1");
  Peer board_a(first.b()), board_b(second.b());
  const auto a = first.a().string(), b = second.a().string();

  ok("open_serial_monitor", {{"path", a}});
  ASSERT_TRUE(events_.wait_state(a, "connected"));
  auto moved = ok("switch_serial_monitor", {{"oldPath", a}, {"newPath", b}});
  EXPECT_EQ(moved["path"], b);
  // Seeing the new device's banner under the new path shows that the moved monitor is forwarded
  // there before the old path is opened again.
  ASSERT_TRUE(events_.wait_output(b, "connected to " + b));

  // A new monitor on the old path: its own bytes under its path, and none
  // of the moved monitor's.
  ok("open_serial_monitor", {{"path", a}});
  // Asks the registry and not the recorded events: the first monitor already left a "connected"
  // under this path, which could satisfy wait_state before the new monitor is up.
  ASSERT_TRUE(eventually([&] {
    for (auto& view : ok("list_serial_monitors", json::object()))
      if (view["path"] == a && view["state"]["kind"] == "connected") return true;
    return false;
  }));
  ASSERT_TRUE(board_a.write("from-a\r\n"));
  ASSERT_TRUE(board_b.write("from-b\r\n"));
  // Both texts are awaited before their absence elsewhere is checked; otherwise a missing text
  // might only mean that nothing had arrived yet.
  EXPECT_TRUE(events_.wait_output(a, "from-a")) << events_.output(a);
  EXPECT_TRUE(events_.wait_output(b, "from-b"));
  EXPECT_EQ(events_.output(a).find("from-b"), std::string::npos) << events_.output(a);
  EXPECT_EQ(events_.output(b).find("from-a"), std::string::npos) << events_.output(b);
}

// The state an open sends is read and sent with nothing of its path's
// forwarder in between: otherwise a change sent meanwhile lands first, the
// open's older state after it, and a page shows that state for good.
TEST_F(SerialCommands, TheStateAnOpenSendsNeverLandsAfterANewerOne) {
  SocatPair pair(home_ / "ttyUSB0", home_ / "peer");
  const auto path = pair.a().string();
  struct Sends {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false;
    std::vector<std::string> kinds;
  };
  // Shared with the emit function, because forwarders may still call their copy of it after the
  // test body has ended.
  auto sends = std::make_shared<Sends>();
  std::shared_ptr<core::serial_monitor::SerialMonitor> monitor;
  // The open's event (the only one a second open makes: the path's
  // forwarder runs already) meets a change on its way, and gives the
  // forwarder's event for that change a second to go first.
  state_->emit = [sends, &monitor](std::string_view name, const ordered_json& payload) {
    if (name != kStateEvent) return;
    bool meets_a_change = false;
    {
      std::lock_guard lock(sends->mu);
      // Disarms in the same step, so only one event closes the monitor; the "disconnected" that
      // follows from it is simply recorded.
      meets_a_change = std::exchange(sends->armed, false);
    }
    std::unique_lock lock(sends->mu);
    if (meets_a_change) {
      const auto before = sends->kinds.size();
      // The mutex is released while closing and again inside the wait, so that a forwarder able to
      // send its event now could record it first.
      lock.unlock();
      monitor->close();
      lock.lock();
      // With the right order this wait runs out its full second: the forwarder is held back until
      // the open's send is over. Had its event come first, the wait would end early and
      // "connected" would be recorded after it.
      sends->cv.wait_for(lock, 1s, [&] { return sends->kinds.size() > before; });
    }
    sends->kinds.push_back(payload["state"]["kind"].get<std::string>());
    sends->cv.notify_all();
  };
  const auto last_is = [&](const std::string& kind, std::chrono::seconds limit) {
    std::unique_lock lock(sends->mu);
    return sends->cv.wait_for(lock, limit, [&] { return !sends->kinds.empty() && sends->kinds.back() == kind; });
  };

  ok("open_serial_monitor", {{"path", path}}, "main");
  ASSERT_TRUE(last_is("connected", 20s));
  // Set before arming, because the emit function uses it as soon as it meets an armed event.
  monitor = finish(state_->registry->get(path));
  ASSERT_TRUE(monitor);
  {
    std::lock_guard lock(sends->mu);
    sends->armed = true;
  }
  // The path's monitor is connected and its forwarders run, so this open sends one state of its
  // own, and that is the event that meets the change.
  ok("open_serial_monitor", {{"path", path}}, "other");
  // The forwarder's event waits for the open's, then lands last.
  EXPECT_TRUE(last_is("disconnected", 5s));
  std::lock_guard lock(sends->mu);
  // Stops the test here if fewer than two were recorded, as size() - 2 would wrap round to a huge
  // index.
  ASSERT_GE(sends->kinds.size(), 2u);
  EXPECT_EQ(sends->kinds[sends->kinds.size() - 2], "connected") << fmt::format("{}", fmt::join(sends->kinds, " "));
  EXPECT_EQ(sends->kinds.back(), "disconnected") << fmt::format("{}", fmt::join(sends->kinds, " "));
}

}  // namespace
}  // namespace app::serial
