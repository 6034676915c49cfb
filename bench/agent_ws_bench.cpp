// The agent's live events through the tunnel: frames the agent program's
// stand-in pushes reach an "agent-ws-event" listener of the agent area
// (the real tunnel: ssh -L to a real sshd, the area's websocket client and
// its forwarder), against a bare Beast client connected to the same tunnel
// in the same run, receiving the same frames.
//
// Two figures: a flood of 100,000 frames of 256 bytes (frames/s from the
// flood's start to its last frame, per client), and 2,000 stamped frames
// one every millisecond (the latency from the stand-in's send time to the
// frame's arrival, p50 and p99, per client). Needs root (sshd logs root in).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/agent/agent.hpp"
#include "core/agent/agent_ws/agent_ws_client.hpp"
#include "core/agent/agent_ws/api_key_file.hpp"
#include "core/services/cli/cli_runner.hpp"
#include "core/services/events_ring/events_ring.hpp"
#include "core/runs/terminal_session/test_support/terminal_fixtures.hpp"
#include "core/foundation/time/utc_time.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "foundation/services/services.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/tessarine_standin.hpp"
#include "test_support/test_paths.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::uint64_t kFloodFrames = 100'000;
constexpr int kFrameBytes = 256;
constexpr std::uint64_t kStampedFrames = 2'000;

// The stand-in stamps frames with node's process.hrtime, the same
// monotonic clock as steady_clock's.
double monotonic_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What one client saw of the flood frames: how many, the last arrival, and
// the latency of each stamped one.
class Tally {
 public:
  template <class Json>
  void frame(const Json& payload) {
    const double now = monotonic_ms();
    std::lock_guard lock(mu_);
    ++count_;
    last_ms_ = now;
    if (payload.contains("t")) latencies_.push_back(now - payload["t"].template get<double>());
    // The waiter wakes once, not per frame: at the last frame, or at the
    // flood's last one when some were lost on the way.
    if (count_ == expected_ || payload.value("seq", std::uint64_t{0}) + 1 == expected_) {
      done_ = true;
      cv_.notify_all();
    }
  }
  // Starts over, expecting `n` frames.
  void reset(std::uint64_t n) {
    std::lock_guard lock(mu_);
    count_ = 0;
    done_ = false;
    expected_ = n;
    last_ms_ = 0;
    latencies_.clear();
  }
  // Waits (at most `within`) for the frames expected; the count reached.
  std::uint64_t wait(std::chrono::seconds within) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, within, [&] { return done_; });
    return count_;
  }
  double last_ms() {
    std::lock_guard lock(mu_);
    return last_ms_;
  }
  std::vector<double> latencies() {
    std::lock_guard lock(mu_);
    auto out = latencies_;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
  std::uint64_t expected_ = 0;
  bool done_ = false;
  double last_ms_ = 0;
  std::vector<double> latencies_;
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

// The floor: a bare Beast client on the tunnel's host port, the same
// handshake as the area's client, one JSON parse per frame.
class BareClient {
 public:
  BareClient(std::uint16_t port, std::string key, Tally& tally) : ws_(io_), tally_(tally) {
    ws_.next_layer().connect({asio::ip::address_v4::loopback(), port});
    ws_.handshake(fmt::format("127.0.0.1:{}", port), "/");
    beast::flat_buffer challenge;
    ws_.read(challenge);
    ws_.text(true);
    ws_.write(asio::buffer(core::agent_ws::connect_request_frame(key)));
    reader_ = std::thread([this] { read(); });
  }
  ~BareClient() {
    beast::error_code ec;
    ws_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);  // ends the blocked read
    reader_.join();
  }

 private:
  void read() {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return;
      auto frame = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      buffer.consume(buffer.size());
      if (frame.is_object() && frame.value("event", "") == "flood") tally_.frame(frame["payload"]);
    }
  }

  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  Tally& tally_;
  std::thread reader_;
};

std::string read_key(const std::filesystem::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(file);
    std::string key;
    if (std::getline(in, key) && !key.empty()) return key;
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("the area's client wrote no API key");
}

struct Flood {
  double frames_per_s = 0;
  std::uint64_t received = 0;
};

// Floods one client's connection (`conn`, the stand-in's number for it)
// with `n` frames of `cmd` and waits for them; frames/s from the command to
// the last frame's arrival.
Flood flood(test_support::TessarineStandIn& agent, Tally& client, int conn, json cmd, std::uint64_t n) {
  cmd["cmd"] = "ws_flood";
  cmd["count"] = n;
  cmd["conn"] = conn;
  client.reset(n);
  const double t0 = monotonic_ms();
  agent.command(cmd);
  const auto got = client.wait(60s);
  if (got < n)
    std::fprintf(stderr, "flood of %llu to connection %d: %llu received\n", static_cast<unsigned long long>(n), conn,
                 static_cast<unsigned long long>(got));
  const double secs = (client.last_ms() - t0) / 1000;
  return Flood{.frames_per_s = secs > 0 ? static_cast<double>(got) / secs : 0, .received = got};
}

int run() {
  test_support::TempDir home;
  test_support::ScopedEnv env;
  env.set("HOME", home.path().string())
      .set("XDG_CONFIG_HOME", (home / "config").string())
      .set("XDG_STATE_HOME", (home / "state").string());
  home.write("config/lunaric/vm_settings.json",
             R"({"agent": {"backend": "tessarine"}, "cpus": 2, "tessarine": {"enabled": true}})");

  core::terminal_session::fixtures::SshServer sshd(home);
  if (!sshd.start()) {
    std::fprintf(stderr, "sshd did not start: %s\n", sshd.log().c_str());
    return 1;
  }
  test_support::TessarineStandIn agent(LUNARIC_TESSARINE_STANDIN);
  home.write(".lunaric/vm/ssh-port", std::to_string(sshd.port()) + "\n");
  std::filesystem::copy_file(sshd.client_key(), home / ".lunaric/vm/ssh-key");

  Tally area;
  Tally bare;
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  app::Services services{test_support::test_app()};
  services.home = home.path();
  services.events = core::events_ring::EventsRing::create();
  services.vm = core::vm::VmSupervisor::create(core::cli::CliRunner::create(test_support::kFakeLunaric),
                                               core::vm::StatePaths::default_for_home(home.path()));
  // The listener: what the window's emitter does with each event (its text
  // form), then the tally.
  services.emit = [&](std::string_view name, const ordered_json& payload) {
    if (name == "agent-ws-event") {
      const std::string text = payload.dump();
      const auto& raw = payload["raw"];
      if (!text.empty() && raw.is_object() && raw.value("event", "") == "flood") area.frame(raw["payload"]);
    } else if (name == "agent-ws-state" && payload.value("kind", "") == "connected") {
      std::lock_guard lock(mu);
      connected = true;
      cv.notify_all();
    }
  };

  const auto local = core::terminal_session::fixtures::free_port();
  app::agent::start(services, local, {.remote_port = agent.port()});
  services.vm->set_state(core::models::VmState::Running{.pid = ::getpid(), .started_at = core::time::now()});
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 30s, [&] { return connected; })) {
      std::fprintf(stderr, "the area's websocket did not connect\n");
      return 1;
    }
  }
  const auto key = read_key(home / "config/lunaric" / core::agent_ws::kApiKeyFileName);
  BareClient floor(local, key, bare);
  if (!agent.wait_count([](const json& l) { return l.contains("ws_auth") && l["ws_auth"].value("ok", false); }, 2)) {
    std::fprintf(stderr, "the bare client was not let in\n");
    return 1;
  }
  // The connections in the order they were let in: the area's, then the
  // bare client's.
  std::vector<int> conns;
  for (const auto& l : agent.matching([](const json& l) { return l.contains("ws_auth") && l["ws_auth"].value("ok", false); }))
    conns.push_back(l["ws_auth"]["conn"].get<int>());
  const int area_conn = conns.at(0);
  const int bare_conn = conns.at(1);

  // Each client alone on the tunnel, one after the other, after a short
  // warm-up of each.
  const json plain = {{"size", kFrameBytes}};
  const json stamped = {{"size", kFrameBytes}, {"stamp", true}, {"every_ms", 1}};
  flood(agent, area, area_conn, plain, 2000);
  flood(agent, bare, bare_conn, plain, 2000);
  const auto area_flood = flood(agent, area, area_conn, plain, kFloodFrames);
  const auto bare_flood = flood(agent, bare, bare_conn, plain, kFloodFrames);
  flood(agent, area, area_conn, stamped, kStampedFrames);
  const auto area_lat = area.latencies();
  flood(agent, bare, bare_conn, stamped, kStampedFrames);
  const auto bare_lat = bare.latencies();

  std::printf("flood of %llu frames of %d B through the tunnel:\n", static_cast<unsigned long long>(kFloodFrames),
              kFrameBytes);
  std::printf("  agent-ws-event listener: %.0f frames/s, %llu received\n", area_flood.frames_per_s,
              static_cast<unsigned long long>(area_flood.received));
  std::printf("  bare Beast client:       %.0f frames/s, %llu received\n", bare_flood.frames_per_s,
              static_cast<unsigned long long>(bare_flood.received));
  std::printf("  throughput ratio: %.2fx (target >= 0.8)\n",
              bare_flood.frames_per_s > 0 ? area_flood.frames_per_s / bare_flood.frames_per_s : 0.0);
  std::printf("%llu stamped frames, one per ms, send to arrival:\n", static_cast<unsigned long long>(kStampedFrames));
  std::printf("  agent-ws-event listener: p50 %.3f ms, p99 %.3f ms (%zu received)\n", percentile(area_lat, 0.5),
              percentile(area_lat, 0.99), area_lat.size());
  std::printf("  bare Beast client:       p50 %.3f ms, p99 %.3f ms (%zu received)\n", percentile(bare_lat, 0.5),
              percentile(bare_lat, 0.99), bare_lat.size());
  const double bare_p99 = percentile(bare_lat, 0.99);
  std::printf("  p99 ratio: %.2fx (target <= 1.5)\n", bare_p99 > 0 ? percentile(area_lat, 0.99) / bare_p99 : 0.0);

  services.vm->set_state(core::models::VmState::Stopped{});
  services.shut_down();
  return 0;
}

}  // namespace

int main() {
  if (::getuid() != 0) {
    std::printf("skipped: the tunnel logs in to sshd as root\n");
    return 0;
  }
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent_ws_bench: %s\n", e.what());
    return 1;
  }
}
