/*
 * Runs the device and monitor tools against a real registry, event log and navigation channel, and
 * checks both their answers and their side effects. A test hands a tool function and its arguments
 * to the shared fixture, which builds fresh dependencies, runs the task to its end and returns the
 * answer; two helpers then unpack that answer as a value or as a failure text. Serial traffic runs
 * over a linked pair of ends, the monitor on one and a scripted device on the other. Tests that
 * compare captured bytes must open the monitor, wait for the connection, empty the capture, write
 * from the device and wait for the bytes to arrive, in that order.
 */
#include "core/tools/mcp/device_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/devices/allow_list/allow_list.hpp"
#include "core/services/cli/cli_runner.hpp"
#include "core/devices/control_plane/control_plane.hpp"
#include "core/tools/mcp/handlers.hpp"
#include "core/devices/serial_devices/serial_devices.hpp"
#include "core/devices/serial_monitor/test_support/print_state.hpp"
#include "core/devices/serial_monitor/test_support/socat_pair.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace core::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::LogCategory;
using models::LogLevel;
using serial_monitor::SerialState;
using serial_monitor::test_devices::Peer;
using serial_monitor::test_devices::SocatPair;
using serial_monitor_registry::SerialMonitorRegistry;
using test_support::finish;

using ToolFn = rt::Task<Json> (*)(McpDeps, Json, Id);

// The fixture sends this id with each call and value_of expects the same 7 back, so the two have
// to change together.
const Id kId = Json(7);

// The tool's value from a success answer (and the id echoed), or a failure.
Json value_of(const Json& answer) {
  EXPECT_EQ(answer.value("id", Json()), Json(7)) << answer.dump();
  // A failure is recorded without stopping the test, because gtest's fatal assertions need a
  // function that returns void. The null returned here lets the caller go on to its own
  // comparisons, which then fail as well.
  if (!answer.contains("result")) {
    ADD_FAILURE() << "not a success: " << answer.dump();
    return Json();
  }
  // The tool's value travels as JSON text inside the answer's first content item, so it has to be
  // parsed a second time before its fields can be compared.
  return Json::parse(answer["result"]["content"][0]["text"].get<std::string>());
}

// "{code} {message}" of a failure, or "success".
std::string failure_of(const Json& answer) {
  // Code and message are joined so that a table can hold one string per case, such as "-32602
  // close_monitor requires `path`". "success" stands for any answer without an error and lets a
  // test assert that too.
  if (!answer.contains("error")) return "success";
  return std::to_string(answer["error"]["code"].get<int>()) + " " + answer["error"]["message"].get<std::string>();
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  // The condition is tested before the clock, so it runs at least once even with a limit of zero,
  // and once more after the last sleep. The limit does not interrupt a condition that itself
  // blocks.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A home of its own, a real event log, navigation channel and serial monitor
// registry; the registry's monitors are closed at the end.
class ToolRig : public ::testing::Test {
 protected:
  ToolRig() {
    env.set("HOME", dir.path().string())
        .set("XDG_CONFIG_HOME", (dir / ".config").string())
        .set("XDG_STATE_HOME", (dir / ".state").string())
        .set("XDG_CACHE_HOME", (dir / ".cache").string())
        .set("XDG_DATA_HOME", (dir / ".data").string());
  }
  ~ToolRig() override {
    // Each monitor is closed directly and not through the registry's count of holds, since tests
    // leave several holds on one path and do not give them back.
    for (auto& [path, monitor] : finish(registry->list())) monitor->close();
  }

  McpDeps deps(bool with_registry = true) {
    // Built anew for each call, so a catalog or tracker that a test assigns halfway through is
    // seen by the next call. Until then both are null. Passing false leaves the registry null,
    // which is how the "not wired" answers are reached.
    return McpDeps{.vm = nullptr,
                   .projects = catalog,
                   .usb = usb,
                   .cli = nullptr,
                   .chat_tx = chat_tx,
                   .nav_tx = nav_tx,
                   .events = events,
                   .project_runs = nullptr,
                   .workspace_root = dir.path().string(),
                   .serial_monitors = with_registry ? registry : nullptr};
  }

  Json call(ToolFn tool, Json args, bool with_registry = true) {
    return finish(tool(deps(with_registry), std::move(args), kId));
  }

  // Entries logged so far, oldest first, as "{category} {level} {message}".
  std::vector<std::string> logged() const {
    // The log hands back its newest entry first, so walking it backwards gives the order in which
    // things happened. Exact comparisons hold as long as a test logs no more than 1000 entries.
    auto newest_first = events->tail(1000);
    std::vector<std::string> out;
    for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it)
      out.push_back(fmt::format("{} {} {}", models::name_of(it->category), models::name_of(it->level), it->message));
    return out;
  }

  // Navigation requests sent since the last call, as compact JSON.
  std::vector<std::string> navigations() {
    std::vector<std::string> out;
    // Receiving does not wait: the loop ends once nothing is queued. Items that are not requests
    // are taken off the channel and skipped. Because the call drains the channel, a test can also
    // use it just to discard earlier requests.
    while (auto r = nav_rx.try_recv()) {
      if (auto* req = std::get_if<models::NavigationRequest>(&*r)) out.push_back(Json(*req).dump());
    }
    return out;
  }

  // Null when no monitor is open for the path. Looking one up adds no hold, which the tests that
  // count holds between lookups depend on.
  SerialMonitorRegistry::Monitor monitor(const fs::path& path) { return finish(registry->get(path.string())); }

  bool connected(const fs::path& path) {
    auto m = monitor(path);
    // A path without a monitor gives false at once instead of being waited for, so the monitor
    // must have been opened before this is called.
    return m && eventually([&] { return m->state() == SerialState::connected(); });
  }

  // Empties the capture once the connection banner is in it, so that what
  // the peer writes next is all it holds.
  void clear_after_banner(const fs::path& path) {
    auto m = monitor(path);
    // Clearing before the banner has arrived would let it land in the capture afterwards and spoil
    // the later byte counts. A failed assertion leaves only this helper, not the test that called
    // it.
    ASSERT_TRUE(eventually(
        [&] { return finish(m->capture_snapshot(std::nullopt)).find("connected to") != std::string::npos; }));
    finish(m->clear_capture());
  }

  bool captured(const fs::path& path, std::size_t size) {
    auto m = monitor(path);
    // Counts what the capture holds now, not what has arrived since the call. The size therefore
    // equals the bytes the peer wrote only if the capture was emptied first.
    return eventually([&] { return finish(m->capture_snapshot(std::nullopt)).size() >= size; });
  }

  test_support::TempDir dir;
  test_support::ScopedEnv env;
  std::shared_ptr<events_ring::EventsRing> events = events_ring::EventsRing::create();
  rt::Broadcast<models::ChatNotification>::Sender chat_tx = rt::Broadcast<models::ChatNotification>::channel(64);
  rt::Broadcast<models::NavigationRequest>::Sender nav_tx = rt::Broadcast<models::NavigationRequest>::channel(64);
  // Subscribed while the fixture is built, before any tool can run, so the first request is not
  // missed. It is initialized from nav_tx and must stay declared after it.
  rt::Broadcast<models::NavigationRequest>::Receiver nav_rx = nav_tx.subscribe();
  std::shared_ptr<SerialMonitorRegistry> registry = std::make_shared<SerialMonitorRegistry>();
  std::shared_ptr<projects::ProjectsCatalog> catalog;
  std::shared_ptr<usb_tracker::UsbTracker> usb;
  // The monitor opens `a` and the test plays the device on `b`. Neither path exists until a test
  // creates a SocatPair on them.
  fs::path a = dir / "ttyA";
  fs::path b = dir / "ttyB";
};

// ---------------------------------------------------------------- devices

TEST(SerialTools, SerialDevicesAreListedFromTheScanInItsOrder) {
  test_support::TempDir dev;
  // The names cover both filtering and order. ttyS0 and the lower-case ttyusb3 are left out, and
  // the rest come in text order, not by number: ttyUSB10 precedes ttyUSB2 because '1' sorts before
  // '2'.
  for (const char* name : {"ttyUSB10", "ttyS0", "ttyACM0", "ttyUSB2", "ttyusb3"}) dev.write(name, "");
  const std::string d = dev.path().string();
  EXPECT_EQ(compact(serial_devices_payload(serial_devices::scan_serial_devices(dev.path()))),
            R"([{"display_name":"ttyACM0","path":")" + d + R"(/ttyACM0"},)" +
                R"({"display_name":"ttyUSB10","path":")" + d + R"(/ttyUSB10"},)" +
                R"({"display_name":"ttyUSB2","path":")" + d + R"(/ttyUSB2"}])");
  EXPECT_EQ(compact(serial_devices_payload({})), "[]");
}

class DeviceTools : public ToolRig {};

TEST_F(DeviceTools, ListSerialDevicesReportsWhatDevHoldsNow) {
  // The arguments are an array to show that the tool does not look at them. The expected value
  // comes from a second scan of the machine's own devices, so the test needs that set to stay the
  // same between the two scans.
  auto value = value_of(call(tool_list_serial_devices, Json::array({"ignored"})));
  EXPECT_EQ(value, Json({{"devices", serial_devices_payload(serial_devices::scan_serial_devices())}}));
  EXPECT_EQ(logged(), std::vector<std::string>{});
}

TEST_F(DeviceTools, ListDevicesGivesEveryTrackedDeviceInLocationOrder) {
  // A real tracker, with no agent to reach: its offers go nowhere, and the
  // agent's answers are applied by hand.
  auto allow = std::make_shared<allow_list::AllowList>(
      std::nullopt, std::vector<allow_list::Entry>{{"Orin Nano", 0x0955, 0x7523}, {"Pico", 0x2e8a, 0x0003}});
  auto control = control_plane::ControlPlane::create(dir / "no-agent.sock");
  usb = usb_tracker::UsbTracker::create(allow, control);
  EXPECT_EQ(compact(value_of(call(tool_list_devices, Json::object()))), R"({"devices":[]})");

  // The devices appear at locations 42, 26 (0x1a) and 15360 (0x3c00), while the answer lists 26,
  // 42, 15360. An answer in order of arrival would fail.
  finish(usb->handle_appeared(std::nullopt, 42, 0x046d, 0x00ab));  // not allowed: stays on the host
  finish(usb->handle_appeared("APX", 0x1a, 0x0955, 0x7523));
  finish(usb->handle_appeared("RP2 Boot", 0x3c00, 0x2e8a, 0x0003));
  control_plane::Attached attached;
  attached.loc = 0x1a;
  attached.dev_paths = {"/dev/ttyACM0", "/dev/ttyACM1"};
  finish(usb->apply_inbound({attached}));
  control_plane::ContainerVisible visible;
  // Only one of the two attached paths is reported as visible in the container, so the two path
  // lists differ and a mix-up between them would show. The entry's final state is then
  // container_visible, with both VM paths kept.
  visible.loc = 0x1a;
  visible.dev_paths = {"/dev/ttyACM0"};
  finish(usb->apply_inbound({visible}));
  // A successful attach starts the count again; a failed one keeps it.
  finish(usb->apply_inbound({control_plane::AttachError{.loc = 0x3c00, .error = "busy"}}));

  const auto answer = call(tool_list_devices, nullptr);
  const auto text = answer["result"]["content"][0]["text"].get<std::string>();
  // The raw text is compared instead of a parsed value, which also pins the key order, the lack of
  // spaces and the nulls for a missing name or error.
  EXPECT_EQ(text,
            R"({"devices":[)"
            R"({"attach_attempt_count":0,"attachment":"container_visible","container_dev_paths":["/dev/ttyACM0"],)"
            R"("last_attach_error":null,"loc":"0x1a","pid":"7523","product_name":"APX","vid":"0955",)"
            R"("vm_dev_paths":["/dev/ttyACM0","/dev/ttyACM1"]},)"
            R"({"attach_attempt_count":0,"attachment":"available_on_host","container_dev_paths":[],)"
            R"("last_attach_error":null,"loc":"0x2a","pid":"00ab","product_name":null,"vid":"046d","vm_dev_paths":[]},)"
            R"({"attach_attempt_count":1,"attachment":"error","container_dev_paths":[],)"
            R"("last_attach_error":"busy","loc":"0x3c00","pid":"0003","product_name":"RP2 Boot","vid":"2e8a",)"
            R"("vm_dev_paths":[]}]})");
  EXPECT_EQ(logged(), std::vector<std::string>{});
}

TEST(SerialTools, DeviceEntriesFormatIdsInLowerCaseHex) {
  struct Case {
    std::uint64_t loc;
    std::uint16_t vid, pid;
    const char* want_loc;
    const char* want_vid;
    const char* want_pid;
  };
  // The location is written without padding, so 0 becomes "0x0", while vendor and product ids are
  // padded to four digits, so 0xab becomes "00ab". The largest 64-bit location would come out
  // wrong if it passed through a signed or floating-point number.
  const Case cases[] = {
      {0, 0, 0, "0x0", "0000", "0000"},
      {42, 0x46d, 0xab, "0x2a", "046d", "00ab"},
      {0xDEADBEEFCAFEULL, 0xFFFF, 0xABCD, "0xdeadbeefcafe", "ffff", "abcd"},
      {UINT64_MAX, 0x1, 0x10, "0xffffffffffffffff", "0001", "0010"},
  };
  for (const auto& c : cases) {
    models::DeviceRecord r;
    r.location_id = c.loc;
    r.vid = c.vid;
    r.pid = c.pid;
    const Json j = device_json(r);
    EXPECT_EQ(j["loc"], c.want_loc) << c.want_loc;
    EXPECT_EQ(j["vid"], c.want_vid) << c.want_loc;
    EXPECT_EQ(j["pid"], c.want_pid) << c.want_loc;
    // A record with no name and no error still has all nine keys, because absent texts are written
    // as null and not left out.
    EXPECT_EQ(j.size(), 9u) << c.want_loc;
  }
}

// ---------------------------------------------------------------- monitors

class MonitorTools : public ToolRig {};

TEST_F(MonitorTools, ChecksComeInOrderAndAFailedOneChangesNothing) {
  // An open monitor on a device that is not there: it waits for it.
  const std::string open = (dir / "ttyUSB-open").string();
  // Opened through the registry and not through the tool, so it leaves no log entry or navigation
  // request and holds exactly one reference. The checks after each case build on that starting
  // point.
  finish(registry->open(open, std::nullopt));
  const std::string never = (dir / "ttyUSB-never").string();
  struct Case {
    const char* name;
    ToolFn tool;
    bool registry;
    Json args;
    std::string want;
  };
  // The table fixes which failure wins when several apply: registry first, then path, then open
  // monitor, then key, then something to send. The first case lacks both registry and path and
  // reports the registry. An unknown key rejects the whole request even when the text beside it is
  // usable.
  const Case cases[] = {
      {"open, no registry", tool_open_monitor, false, Json::object(),
       "-32601 open_monitor: serial monitor registry not wired"},
      {"open, no path", tool_open_monitor, true, {{"baud", 9600}}, "-32602 open_monitor requires `path`"},
      {"open, path not text", tool_open_monitor, true, {{"path", 5}}, "-32602 open_monitor requires `path`"},
      {"open, arguments not an object", tool_open_monitor, true, Json::array({open}),
       "-32602 open_monitor requires `path`"},
      {"close, no registry", tool_close_monitor, false, {{"path", open}},
       "-32601 close_monitor: serial monitor registry not wired"},
      {"close, no path", tool_close_monitor, true, nullptr, "-32602 close_monitor requires `path`"},
      {"read, no registry", tool_monitor_read, false, {{"path", open}},
       "-32601 monitor_read: serial monitor registry not wired"},
      {"read, path null", tool_monitor_read, true, {{"path", nullptr}}, "-32602 monitor_read requires `path`"},
      {"read, no monitor", tool_monitor_read, true, {{"path", never}, {"clearAfter", true}},
       "-32602 no monitor open for " + never},
      {"send, no registry", tool_monitor_send, false, {{"path", open}, {"text", "x"}},
       "-32601 monitor_send: serial monitor registry not wired"},
      {"send, no path", tool_monitor_send, true, {{"text", "x"}}, "-32602 monitor_send requires `path`"},
      // The monitor is looked for before what is to be sent is looked at.
      {"send, no monitor, bad key", tool_monitor_send, true, {{"path", never}, {"key", "foo"}},
       "-32602 no monitor open for " + never},
      {"send, no monitor, nothing", tool_monitor_send, true, {{"path", never}}, "-32602 no monitor open for " + never},
      {"send, unknown key after text", tool_monitor_send, true, {{"path", open}, {"text", "ls"}, {"key", "foo"}},
       "-32602 monitor_send: unknown key 'foo'"},
      {"send, key not trimmed", tool_monitor_send, true, {{"path", open}, {"key", " Enter"}},
       "-32602 monitor_send: unknown key ' Enter'"},
      {"send, nothing", tool_monitor_send, true, {{"path", open}},
       "-32602 monitor_send requires `text`, `key`, or `bytes`"},
      {"send, empty text", tool_monitor_send, true, {{"path", open}, {"text", ""}},
       "-32602 monitor_send requires `text`, `key`, or `bytes`"},
      {"send, empty bytes", tool_monitor_send, true, {{"path", open}, {"bytes", Json::array()}},
       "-32602 monitor_send requires `text`, `key`, or `bytes`"},
      {"send, no usable byte", tool_monitor_send, true, {{"path", open}, {"bytes", {-1, 1.5, "a", nullptr, true}}},
       "-32602 monitor_send requires `text`, `key`, or `bytes`"},
      {"send, bytes not an array", tool_monitor_send, true, {{"path", open}, {"bytes", "abc"}, {"text", 3}},
       "-32602 monitor_send requires `text`, `key`, or `bytes`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(call(c.tool, c.args, c.registry)), c.want) << c.name;
    EXPECT_EQ(logged(), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(navigations(), std::vector<std::string>{}) << c.name;
    // The monitor that was open keeps its single hold, and the path that was not open still has no
    // monitor. Here nullopt means no monitor at all, which is different from a count of zero.
    EXPECT_EQ(finish(registry->refs(open)), std::optional<std::size_t>(1)) << c.name;
    EXPECT_EQ(finish(registry->refs(never)), std::nullopt) << c.name;
  }
}

TEST_F(MonitorTools, OpenSharesOneMonitorAndSetsTheRateOnlyWhenGiven) {
  SocatPair pair(a, b);
  const std::string path = a.string();
  struct Case {
    const char* name;
    Json args;
    std::uint32_t want_baud;
  };
  // The cases run in sequence on one monitor, so each expected rate depends on the case before it
  // and the rows cannot be reordered. The last rate is 2^32 + 57600, whose low 32 bits are 57600.
  const Case cases[] = {
      {"first open, default rate", {{"path", path}}, 115200},
      {"a rate", {{"path", path}, {"baud", 9600}}, 9600},
      {"no rate keeps it", {{"path", path}}, 9600},
      {"a negative rate counts as none", {{"path", path}, {"baud", -1}}, 9600},
      {"a fraction counts as none", {{"path", path}, {"baud", 57600.5}}, 9600},
      {"the low 32 bits of the rate", {{"path", path}, {"baud", (std::uint64_t{1} << 32) + 57600}}, 57600},
  };
  std::size_t refs = 0;
  for (const auto& c : cases) {
    auto value = value_of(call(tool_open_monitor, c.args));
    // Each successful open adds a hold, also when the monitor was open already, so the count is 6
    // after the sixth case while the registry still lists one monitor.
    ++refs;
    EXPECT_EQ(value["path"], path) << c.name;
    EXPECT_EQ(value["baud"], c.want_baud) << c.name;
    EXPECT_EQ(value.size(), 3u) << c.name;
    // Only the shape of the state is checked here, because the connection may still be in
    // progress. Its exact value is compared further down, after the wait for it.
    EXPECT_TRUE(value["state"].is_object() && value["state"].contains("kind")) << c.name;
    EXPECT_EQ(finish(registry->refs(path)), std::optional<std::size_t>(refs)) << c.name;
    EXPECT_EQ(finish(monitor(a)->baud()), c.want_baud) << c.name;
    EXPECT_EQ(navigations(), std::vector<std::string>{R"({"kind":"attach_serial_monitor","path":")" + path + "\"}"})
        << c.name;
  }
  EXPECT_EQ(finish(registry->list()).size(), 1u);
  ASSERT_TRUE(connected(a));
  EXPECT_EQ(value_of(call(tool_open_monitor, {{"path", path}}))["state"], Json({{"kind", "connected"}}));
  // Every call is logged, also when the monitor was open already.
  EXPECT_EQ(logged(), std::vector<std::string>(std::size(cases) + 1, "usb info mcp.open_monitor " + path));
}

// An agent cannot make the program hold more monitors than a bench has
// boards: each one looks for its device twice a second.
TEST_F(MonitorTools, OpenStopsAtTheMostMonitorsButReopensAnyOpenOne) {
  // None of these devices exist. A monitor that is still looking for its device takes up a place
  // just as a connected one does.
  auto path_of = [this](std::size_t i) { return (dir / fmt::format("ttyGONE{}", i)).string(); };
  for (std::size_t i = 0; i < kMaxMonitors; ++i) value_of(call(tool_open_monitor, {{"path", path_of(i)}}));
  const auto logged_before = logged().size();
  // Throws away the 16 requests sent by the opens above, so that the empty list expected below
  // speaks for the refused call alone.
  navigations();
  EXPECT_EQ(failure_of(call(tool_open_monitor, {{"path", path_of(kMaxMonitors)}})),
            "-32602 open_monitor: 16 serial monitors are open already; close one first");
  EXPECT_EQ(finish(registry->list()).size(), kMaxMonitors);
  EXPECT_EQ(finish(registry->refs(path_of(kMaxMonitors))), std::nullopt);
  EXPECT_EQ(logged().size(), logged_before);
  EXPECT_EQ(navigations(), std::vector<std::string>{});

  // One already open is shared as before; a closed one makes room.
  EXPECT_EQ(value_of(call(tool_open_monitor, {{"path", path_of(3)}}))["path"], path_of(3));
  EXPECT_EQ(finish(registry->refs(path_of(3))), std::optional<std::size_t>(2));
  // The path has two holds at this point, yet one close removes the monitor outright. That is what
  // brings the number below the limit and lets the path refused above be opened.
  value_of(call(tool_close_monitor, {{"path", path_of(3)}}));
  EXPECT_EQ(value_of(call(tool_open_monitor, {{"path", path_of(kMaxMonitors)}}))["path"], path_of(kMaxMonitors));
}

TEST_F(MonitorTools, OpenFocusesTheNamedProjectFirst) {
  test_support::FakeCliScenario cli(env, dir / "scenario");
  fs::create_directories(dir / "Projects" / "MyProj");
  // The expected focus request names the project MyProj, after its folder, and not x as written
  // inside this file.
  std::ofstream(dir / "Projects" / "MyProj" / "lunaric.yaml") << "name: x\n";
  // The catalog has to be in place before the first tool call, because the dependencies copy this
  // member each time they are built.
  catalog = projects::ProjectsCatalog::create(cli::CliRunner::create(test_support::kFakeLunaric));
  finish(catalog->rescan(dir / "Projects", {}));
  ASSERT_EQ(catalog->snapshot().projects.size(), 1u);

  // The path is used as given: not trimmed, not checked.
  const std::string path = " /dev/ttyUSB-none";
  const std::string attach = R"({"kind":"attach_serial_monitor","path":" /dev/ttyUSB-none"})";
  struct Case {
    const char* name;
    Json project;
    std::vector<std::string> navigations;
    std::vector<std::string> logged;
  };
  // The project name is trimmed and then compared as a whole, ignoring case: " myproj\t" finds
  // MyProj, but "myp" does not. A name that is not found costs only a warning and the monitor
  // still opens; a blank or non-text name does not even warn. Focus comes before attach, so the
  // two requests are compared in order.
  const Case cases[] = {
      {"matched ignoring case and blanks", " myproj\t", {R"({"kind":"focus_project","name":"MyProj"})", attach}, {}},
      {"no such project",
       "  other ",
       {attach},
       {"usb warn mcp.open_monitor: project 'other' not found \u2014 opening monitor without focus"}},
      {"a part of the name",
       "myp",
       {attach},
       {"usb warn mcp.open_monitor: project 'myp' not found \u2014 opening monitor without focus"}},
      {"blank", " \n ", {attach}, {}},
      {"not text", 5, {attach}, {}},
  };
  for (const auto& c : cases) {
    const auto before = logged().size();
    auto answer = call(tool_open_monitor, {{"path", path}, {"project", c.project}});
    EXPECT_EQ(failure_of(answer), "success") << c.name;
    EXPECT_EQ(navigations(), c.navigations) << c.name;
    auto after = logged();
    // The cases share one log, so only the entries beyond the earlier length belong to this call.
    // The note about opening comes before any warning about the project.
    std::vector<std::string> added(after.begin() + static_cast<std::ptrdiff_t>(before), after.end());
    std::vector<std::string> want{"usb info mcp.open_monitor " + path};
    want.insert(want.end(), c.logged.begin(), c.logged.end());
    EXPECT_EQ(added, want) << c.name;
  }
}

TEST_F(MonitorTools, ListMonitorsReportsEveryOpenMonitor) {
  // Without a registry this tool succeeds with an empty list and a note, where the other monitor
  // tools answer -32601.
  auto without = call(tool_list_monitors, {{"path", "x"}}, false);
  EXPECT_EQ(without["result"]["content"][0]["text"], R"({"monitors":[],"note":"serial monitor registry not wired"})");
  EXPECT_EQ(compact(value_of(call(tool_list_monitors, Json::object()))), R"({"monitors":[]})");

  SocatPair pair(a, b);
  finish(registry->open(a.string(), 9600));
  const std::string missing = (dir / "ttyUSB9").string();
  finish(registry->open(missing, std::nullopt));
  ASSERT_TRUE(connected(a));
  // Both monitors must have settled before the listing is taken, because the states are compared
  // exactly and would otherwise depend on timing.
  ASSERT_TRUE(eventually([&] { return monitor(missing)->state() == SerialState::waiting_for_replug(); }));

  auto monitors = value_of(call(tool_list_monitors, nullptr))["monitors"];
  ASSERT_TRUE(monitors.is_array());
  std::vector<std::string> entries;
  for (const auto& m : monitors) entries.push_back(compact(m));
  // Both sides are sorted, so the test does not depend on the order in which the registry lists
  // its monitors.
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> want = {
      R"({"baud":115200,"path":")" + missing + R"(","state":{"kind":"waiting_for_replug"}})",
      R"({"baud":9600,"path":")" + a.string() + R"(","state":{"kind":"connected"}})",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries, want);
  EXPECT_EQ(logged(), std::vector<std::string>{});
}

TEST_F(MonitorTools, CloseClosesTheMonitorForEveryHolder) {
  SocatPair pair(a, b);
  const std::string path = a.string();
  value_of(call(tool_open_monitor, {{"path", path}}));
  auto held = finish(registry->open(path, std::nullopt));  // a pop-out window's hold
  ASSERT_TRUE(connected(a));
  EXPECT_EQ(finish(registry->refs(path)), std::optional<std::size_t>(2));

  EXPECT_EQ(compact(value_of(call(tool_close_monitor, {{"path", path}}))), R"({"ok":true})");
  // One close removes the entry although two holders were counted. The second holder's pointer
  // stays valid, but its monitor is disconnected and its writes return false.
  EXPECT_EQ(finish(registry->refs(path)), std::nullopt);
  EXPECT_EQ(held->state(), SerialState::disconnected());
  EXPECT_FALSE(finish(held->write("x")));
  EXPECT_EQ(failure_of(call(tool_monitor_read, {{"path", path}})), "-32602 no monitor open for " + path);

  // Closing what is not open answers the same, and is logged too.
  const std::string never = "/dev/ttyUSB-never";
  EXPECT_EQ(compact(value_of(call(tool_close_monitor, {{"path", never}}))), R"({"ok":true})");
  EXPECT_EQ(logged(), (std::vector<std::string>{"usb info mcp.open_monitor " + path,
                                                "usb info mcp.close_monitor " + path,
                                                "usb info mcp.close_monitor " + never}));

  // The next open starts a new monitor; the old holder keeps its closed one.
  value_of(call(tool_open_monitor, {{"path", path}}));
  // `held` keeps the old monitor alive, so a new one cannot happen to get the same address and the
  // pointer comparison is meaningful.
  EXPECT_NE(monitor(a), held);
  ASSERT_TRUE(connected(a));
  EXPECT_EQ(held->state(), SerialState::disconnected());
}

TEST_F(MonitorTools, ReadTransformsTheCaptureAsAsked) {
  SocatPair pair(a, b);
  Peer peer(b);
  const std::string path = a.string();
  value_of(call(tool_open_monitor, {{"path", path}}));
  ASSERT_TRUE(connected(a));
  clear_after_banner(a);

  // 90 lines of 100 bytes, then a colored line, a redrawn progress line and
  // three short lines, the last without its line feed.
  std::string lines;
  for (int i = 0; i < 90; ++i) lines += std::string(99, 'x') + "\n";
  const std::string tail = "\x1b[31mred\x1b[0m\nload 10%\rload 100%\nabc\ndef\nghi";
  // The expected texts and counts below rest on this length. With the 9,000 bytes before it, the
  // capture holds 9,043 bytes.
  ASSERT_EQ(tail.size(), 43u);
  ASSERT_TRUE(peer.write(lines + tail));
  ASSERT_TRUE(captured(a, lines.size() + tail.size()));

  const std::string clean = "red\nload 100%\nabc\ndef\nghi";
  // The last 8,192 bytes begin 8 bytes into a line of the first part: that
  // partial line goes, and 81 whole lines stay.
  std::string from_8192;
  // The default window starts at offset 9043 - 8192 = 851, inside the ninth line. The 49 bytes
  // left of that line are dropped, which gives 81 * 100 + 43 = 8143 bytes.
  for (int i = 0; i < 81; ++i) from_8192 += std::string(99, 'x') + "\n";
  struct Case {
    const char* name;
    Json args;
    std::string text;
    std::size_t byte_count;
  };
  // byte_count is taken after a partial first line is cut but before the text is cleaned: 43 bytes
  // yield 25 characters of text. The 43-byte window begins right after a line feed, so its first
  // line stays. Of the last 6 bytes, "ef\nghi", only "ghi" remains, while a window with no line
  // feed is kept whole. When collapseCr is absent it follows stripAnsi, as the raw case shows.
  const Case cases[] = {
      {"defaults: stripped and collapsed", {{"tailBytes", 43}}, clean, 43},
      {"raw", {{"tailBytes", 43}, {"stripAnsi", false}}, tail, 43},
      {"escapes kept, redraws collapsed",
       {{"tailBytes", 43}, {"stripAnsi", false}, {"collapseCr", true}},
       "\x1b[31mred\x1b[0m\nload 100%\nabc\ndef\nghi",
       43},
      {"stripped, redraws kept",
       {{"tailBytes", 43}, {"collapseCr", false}},
       "red\nload 10%\rload 100%\nabc\ndef\nghi",
       43},
      {"flags that are not booleans count as absent",
       {{"tailBytes", 43}, {"stripAnsi", "false"}, {"collapseCr", 0}},
       clean,
       43},
      {"the tail starts at a line", {{"tailBytes", 6}}, "ghi", 3},
      {"a tail inside the last line", {{"tailBytes", 2}, {"stripAnsi", false}}, "hi", 2},
      {"nothing", {{"tailBytes", 0}}, "", 0},
      {"default tail", Json::object(), from_8192 + clean, 8143},
      {"negative tail", {{"tailBytes", -5}}, from_8192 + clean, 8143},
      {"fractional tail", {{"tailBytes", 10.5}}, from_8192 + clean, 8143},
      {"tail as text", {{"tailBytes", "43"}}, from_8192 + clean, 8143},
      {"a tail beyond the capture's size", {{"tailBytes", 200000}}, lines + clean, 9043},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["path"] = path;
    auto value = value_of(call(tool_monitor_read, args));
    EXPECT_EQ(value["text"], c.text) << c.name;
    EXPECT_EQ(value["byte_count"], c.byte_count) << c.name;
    EXPECT_EQ(value["path"], path) << c.name;
    EXPECT_EQ(value["state"], Json({{"kind", "connected"}})) << c.name;
    EXPECT_EQ(value.size(), 4u) << c.name;
  }
  // Reading changes nothing, unless asked to clear.
  EXPECT_EQ(finish(monitor(a)->capture_snapshot(std::nullopt)), lines + tail);
  EXPECT_EQ(logged(), std::vector<std::string>{"usb info mcp.open_monitor " + path});
}

TEST_F(MonitorTools, ReadDecodesInvalidUtf8AsReplacementCharacters) {
  SocatPair pair(a, b);
  Peer peer(b);
  value_of(call(tool_open_monitor, {{"path", a.string()}}));
  ASSERT_TRUE(connected(a));
  clear_after_banner(a);
  // Seven bytes are sent, two of which cannot occur in UTF-8. Each becomes a three-byte
  // replacement character, so the text grows to 11 bytes while byte_count still reports the 7 that
  // were captured.
  ASSERT_TRUE(peer.write("ok \xff\xfe!\n"));
  ASSERT_TRUE(captured(a, 7));
  auto value = value_of(call(tool_monitor_read, {{"path", a.string()}, {"stripAnsi", false}}));
  EXPECT_EQ(value["text"], "ok \xef\xbf\xbd\xef\xbf\xbd!\n");
  EXPECT_EQ(value["byte_count"], 7);
}

TEST_F(MonitorTools, ClearAfterLeavesOnlyWhatComesNext) {
  SocatPair pair(a, b);
  Peer peer(b);
  const std::string path = a.string();
  value_of(call(tool_open_monitor, {{"path", path}}));
  ASSERT_TRUE(connected(a));
  clear_after_banner(a);
  ASSERT_TRUE(peer.write("first\n"));
  ASSERT_TRUE(captured(a, 6));

  EXPECT_EQ(value_of(call(tool_monitor_read, {{"path", path}, {"clearAfter", true}}))["text"], "first\n");
  auto second = value_of(call(tool_monitor_read, {{"path", path}}));
  EXPECT_EQ(second["text"], "");
  EXPECT_EQ(second["byte_count"], 0);
  ASSERT_TRUE(peer.write("second\n"));
  ASSERT_TRUE(captured(a, 7));
  EXPECT_EQ(value_of(call(tool_monitor_read, {{"path", path}}))["text"], "second\n");
  // A read of nothing still clears.
  EXPECT_EQ(value_of(call(tool_monitor_read, {{"path", path}, {"tailBytes", 0}, {"clearAfter", true}}))["text"], "");
  // The plain read of "second" above left it in the capture, so an empty result here can only come
  // from the clearing read in between.
  EXPECT_EQ(value_of(call(tool_monitor_read, {{"path", path}}))["text"], "");
}

// Reads with clearAfter, back to back, until the end mark came (at most
// 30 s); every read appends what it got, and `taken` follows its length.
rt::Task<std::string> read_and_clear_until_end(McpDeps deps, std::string path, std::atomic<std::size_t>& taken) {
  // The window is as large as the capture, so a read takes everything that is about to be cleared.
  // The default clean-up leaves digits and line feeds alone, and a chunk that starts in the middle
  // of a line must not lose its beginning.
  const Json args = {{"path", path}, {"clearAfter", true}, {"tailBytes", 131072}};
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string all;
  while (all.find("END\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // The coroutine owns its copies of deps and path, but `taken` is a reference, so the caller
    // has to keep it alive until the task has finished.
    Json answer = co_await tool_monitor_read(deps, args, kId);
    all += Json::parse(answer["result"]["content"][0]["text"].get<std::string>())["text"].get<std::string>();
    taken = all.size();
  }
  co_return all;
}

TEST_F(MonitorTools, ClearAfterNeverEmptiesBytesThatWereNotRead) {
  SocatPair pair(a, b);
  Peer peer(b);
  const std::string path = a.string();
  value_of(call(tool_open_monitor, {{"path", path}}));
  ASSERT_TRUE(connected(a));
  clear_after_banner(a);

  // The device prints without pause while the agent reads and clears: every
  // byte is read exactly once.
  std::string printed;
  // Makes 100,000 lines of 7 bytes, about 700 KB and more than five times what the capture holds.
  // The running numbers make a lost, repeated or reordered piece visible.
  for (int i = 0; i < 100000; ++i) printed += fmt::format("{:06}\n", i);
  printed += "END\n";
  bool written = false;
  std::atomic<std::size_t> taken{0};
  std::thread device([&] {
    // Never more than half the capture ahead of the reads, however long a
    // busy machine holds the reader up: what the capture drops from its
    // front when it overflows would be lost as well.
    constexpr std::size_t kAhead = 65536;
    // The writer pauses while it is 65,536 bytes or more ahead: at 70,144 with 4,000 taken it
    // waits, since 66,144 is over the mark. The reader can already have counted the newest chunk
    // before `at` moves on, so the minimum keeps the unsigned difference from wrapping.
    for (std::size_t at = 0; at < printed.size(); at += 512) {
      while (at - std::min(at, taken.load()) >= kAhead) std::this_thread::sleep_for(100us);
      if (!peer.write(std::string_view(printed).substr(at, 512))) return;
      std::this_thread::sleep_for(100us);
    }
    written = true;
  });
  const std::string got = finish(read_and_clear_until_end(deps(), path, taken), 60s);
  // This has to come before the join. If the reader gave up at its own deadline, the device thread
  // would otherwise wait for progress that no longer comes, and the join would hang.
  taken = std::numeric_limits<std::size_t>::max();  // the rest goes unpaced
  device.join();
  // A plain bool is enough, because it is read only after the join, which makes the thread's last
  // write visible here.
  ASSERT_TRUE(written);
  EXPECT_EQ(got.size(), printed.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 700 KB; the offset
  // of the first difference is reported instead.
  EXPECT_TRUE(got == printed) << "first difference at byte "
                              << (std::mismatch(got.begin(), got.end(), printed.begin(), printed.end()).first -
                                  got.begin());
}

TEST_F(MonitorTools, SendComposesTextKeyAndBytesInThatOrder) {
  SocatPair pair(a, b);
  Peer peer(b);
  const std::string path = a.string();
  value_of(call(tool_open_monitor, {{"path", path}}));
  ASSERT_TRUE(connected(a));
  struct Case {
    const char* name;
    Json args;
    std::string written;
  };
  // The order in the arguments does not matter: bytes 98, tab and "a" are written as "a\tb". Of
  // the mixed byte list, 65, 256 and 511 become 0x41, 0x00 and 0xff and the rest is dropped. That
  // expected string is given its length because it contains a zero byte.
  const Case cases[] = {
      {"text and enter", {{"text", "ls"}, {"key", "enter"}}, "ls\r"},
      {"all three", {{"bytes", {98}}, {"key", "tab"}, {"text", "a"}}, "a\tb"},
      {"an escape sequence as bytes", {{"bytes", {27, 91, 65}}}, "\x1b[A"},
      {"the low 8 bits of usable bytes only",
       {{"bytes", {65, -1, 1.5, "x", nullptr, 256, 511}}},
       std::string("A\0\xff", 3)},
      {"key in another case", {{"key", "Ctrl-C"}}, "\x03"},
      {"a key of several bytes", {{"key", "LEFT"}}, "\x1b[D"},
      {"UTF-8 text", {{"text", "\xc3\xa9t\xc3\xa9"}}, "\xc3\xa9t\xc3\xa9"},
      {"arguments of other types are ignored", {{"text", "z"}, {"key", 3}, {"bytes", "abc"}}, "z"},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["path"] = path;
    auto value = value_of(call(tool_monitor_send, args));
    // sent_bytes counts bytes and not characters, so the three-letter UTF-8 text counts as 5.
    EXPECT_EQ(value, Json({{"ok", true}, {"sent_bytes", c.written.size()}})) << c.name;
    EXPECT_EQ(peer.read(c.written.size()), c.written) << c.name;
  }
  // Each case has read exactly its own bytes, so anything that still arrives within 200 ms would
  // be a surplus from one of the sends.
  EXPECT_EQ(peer.read(1, 200ms), "");
  EXPECT_EQ(logged(), std::vector<std::string>{"usb info mcp.open_monitor " + path});
}

TEST_F(MonitorTools, SendWithoutADeviceAnswersOkFalse) {
  SocatPair pair(a, b);
  const std::string path = a.string();
  value_of(call(tool_open_monitor, {{"path", path}}));
  ASSERT_TRUE(connected(a));
  pair.unplug();
  // The send has to wait until the monitor has noticed the loss, so that the answer is the one for
  // a missing device. sent_bytes is then still 3, the length of "ls\r", and says nothing about
  // delivery; only `ok` does.
  ASSERT_TRUE(eventually([&] { return monitor(a)->state() == SerialState::waiting_for_replug(); }));
  EXPECT_EQ(value_of(call(tool_monitor_send, {{"path", path}, {"text", "ls"}, {"key", "enter"}})),
            Json({{"ok", false}, {"sent_bytes", 3}}));
}

TEST_F(MonitorTools, SendGivesUpOnADeviceThatTakesNothingMore) {
  SocatPair pair(a, b);
  Peer peer(b);  // open, never read: the bytes back up to the monitor's end
  const std::string path = a.string();
  value_of(call(tool_open_monitor, {{"path", path}}));
  ASSERT_TRUE(connected(a));

  // Four MiB, meant to be far more than the buffers between the two ends take in, so the write
  // stalls with part of it still unsent.
  const std::string flood(4 << 20, 'x');
  const auto started = std::chrono::steady_clock::now();
  auto send = tool_monitor_send(deps(), {{"path", path}, {"text", flood}}, kId);
  // The outer limit of 20 s turns a send that does not give up by itself into a failed test
  // instead of a hang. It is well above the 2 s after which the tool should answer.
  const auto answer = finish(rt::with_timeout(20s, std::move(send)));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answer.has_value()) << "the send was still waiting after 20 s";
  EXPECT_EQ(value_of(*answer), Json({{"ok", false}, {"sent_bytes", flood.size()}}));
  EXPECT_GE(took, kMonitorSendLimit);
  EXPECT_LT(took, kMonitorSendLimit + 5s);

  // The abandoned write holds nothing: once the far end reads again, the
  // next send goes through behind what the device had taken.
  std::atomic<bool> stop{false};
  std::string drained;
  std::thread drain([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!stop && std::chrono::steady_clock::now() < deadline) {
      drained += peer.read(1 << 20, 50ms);
      // The flood consists of x alone, so a carriage return at the end can only be the enter key
      // sent below, and the thread is done.
      if (!drained.empty() && drained.back() == '\r') return;
    }
  });
  // Sent while the drain thread is reading. Without a reader the buffers would stay full and this
  // send would run into the same limit as the first.
  const auto after = call(tool_monitor_send, {{"path", path}, {"key", "enter"}});
  // After a failure no carriage return will come, so the thread is told to stop instead of reading
  // on to its own deadline. `drained` needs no lock, because it is looked at here only after the
  // join.
  if (failure_of(after) != "success") stop = true;
  drain.join();
  EXPECT_EQ(value_of(after), Json({{"ok", true}, {"sent_bytes", 1}}));
  ASSERT_FALSE(drained.empty());
  EXPECT_EQ(drained.back(), '\r');
  // The first byte that is not an x must be the last one: the key comes after what was left of the
  // flood, with nothing in between. How much of the flood got through is left open.
  EXPECT_EQ(drained.find_first_not_of('x'), drained.size() - 1);
}

}  // namespace
}  // namespace core::mcp
