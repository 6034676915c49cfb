// One chat client for a test, with a home directory of its own, and the
// test agents of tests/fakes/acp run as local adapters:
//
//   AcpHarness h;                                    // HOME, XDG_* in a temporary directory
//   h.acp->set_transport(AcpTransport::local_adapter(h.sdk_agent()));
//   finish(h.acp->start_with(std::nullopt));
//   ASSERT_TRUE(h.wait_status(AcpStatus::Kind::Ready));
//   h.events.wait_for([](auto& seen) { return seen.size() >= 2; });
//   auto lines = h.records();                        // what the agent wrote to ACP_FAKE_RECORD
//
// Events are kept as short texts (describe) so that a test compares whole
// sequences. Header only, for test programs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/foundation/models/logged_event.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "core/chat/tessarine/acp_client.hpp"
#include "tests/support/env.hpp"
#include "tests/support/rt_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace core::tessarine::testing {

using namespace std::chrono_literals;
using nlohmann::json;

// An event as one short text: "chunk:hi", "thought:x", "user:y",
// "tool:t1:bash:Run:pending", "update:t1:completed:done", "end:end_turn",
// "error:...", "conn:...", "ended", "cleared", "commands:a,b".
inline std::string describe(const AcpEvent& event) {
  using namespace acp_event;
  auto opt = [](const std::optional<std::string>& s) { return s.value_or("-"); };
  return std::visit(
      [&](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Cleared>) return "cleared";
        if constexpr (std::is_same_v<E, AgentChunk>) return "chunk:" + e.text;
        if constexpr (std::is_same_v<E, UserEcho>) return "user:" + e.text;
        if constexpr (std::is_same_v<E, AgentThought>) return "thought:" + e.text;
        if constexpr (std::is_same_v<E, ToolCall>)
          return fmt::format("tool:{}:{}:{}:{}", opt(e.id), e.name, opt(e.title), opt(e.status));
        if constexpr (std::is_same_v<E, ToolCallUpdate>)
          return fmt::format("update:{}:{}:{}", opt(e.id), opt(e.status), opt(e.content));
        if constexpr (std::is_same_v<E, TurnEnd>) return "end:" + opt(e.stop_reason);
        if constexpr (std::is_same_v<E, Error>) return "error:" + e.message;
        if constexpr (std::is_same_v<E, ConnectionError>) return "conn:" + e.message;
        if constexpr (std::is_same_v<E, Ended>) return "ended";
        if constexpr (std::is_same_v<E, AvailableCommands>) {
          std::string names;
          for (auto& c : e.commands) names += (names.empty() ? "" : ",") + c.name;
          return "commands:" + names;
        }
      },
      event);
}

inline std::string describe(const models::LoggedEvent& entry) {
  return fmt::format("{}:{}", models::name_of(entry.level), entry.message);
}

// Everything a broadcast receiver gets, as texts, with the number of values
// it lost.
class Collected {
 public:
  template <typename T>
  void start(typename rt::Broadcast<T>::Receiver rx, std::size_t pauses = 0, std::chrono::milliseconds pause = {}) {
    rt::spawn(pump<T>(std::move(rx), st_, pauses, pause));
  }

  std::vector<std::string> seen() const {
    std::lock_guard lock(st_->mu);
    return st_->items;
  }
  std::uint64_t lost() const {
    std::lock_guard lock(st_->mu);
    return st_->lost;
  }
  // The longest of the pauses asked for, as the machine gave it.
  std::chrono::steady_clock::duration longest_pause() const {
    std::lock_guard lock(st_->mu);
    return st_->longest_pause;
  }
  // Waits (15 s) until `done` holds for what was seen.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds within = 15s) const {
    std::unique_lock lock(st_->mu);
    return st_->cv.wait_for(lock, within, [&] { return done(st_->items); });
  }
  bool wait_for_item(const std::string& item, std::chrono::milliseconds within = 15s) const {
    return wait_for([&](auto& seen) { return std::find(seen.begin(), seen.end(), item) != seen.end(); }, within);
  }
  bool wait_for_prefix(const std::string& prefix, std::chrono::milliseconds within = 15s) const {
    return wait_for(
        [&](auto& seen) {
          return std::any_of(seen.begin(), seen.end(), [&](auto& s) { return s.starts_with(prefix); });
        },
        within);
  }
  std::vector<std::string> with_prefix(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& s : seen())
      if (s.starts_with(prefix)) out.push_back(s);
    return out;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> items;
    std::uint64_t lost = 0;
    std::chrono::steady_clock::duration longest_pause{};
  };

  void keep(std::vector<std::string> items, std::uint64_t lost) {
    {
      std::lock_guard lock(st_->mu);
      for (auto& i : items) st_->items.push_back(std::move(i));
      st_->lost += lost;
    }
    st_->cv.notify_all();
  }

  // Takes whatever is there at once, as the chat's forwarder does. With
  // `pauses`, the first that many times it finds nothing left to take it
  // sleeps `pause` (a receiver that keeps up but is not scheduled at once).
  template <typename T>
  static rt::Task<void> pump(typename rt::Broadcast<T>::Receiver rx, std::shared_ptr<State> st, std::size_t pauses,
                             std::chrono::milliseconds pause) {
    Collected self;
    self.st_ = st;
    for (;;) {
      if (pauses > 0) {
        auto now = rx.try_recv();
        if (!now) {
          --pauses;
          const auto asleep = std::chrono::steady_clock::now();
          co_await rt::sleep_for(pause);
          const auto slept = std::chrono::steady_clock::now() - asleep;
          std::lock_guard lock(st->mu);
          st->longest_pause = std::max(st->longest_pause, slept);
          continue;
        }
        if (std::holds_alternative<rt::Closed>(*now)) co_return;
        if (auto* v = std::get_if<T>(&*now)) self.keep({describe(*v)}, 0);
        if (auto* l = std::get_if<rt::Lagged>(&*now)) self.keep({}, l->missed);
        continue;
      }
      auto r = co_await rx.recv_many(4096);
      if (std::holds_alternative<rt::Closed>(r)) co_return;
      std::vector<std::string> items;
      if (auto* v = std::get_if<std::vector<T>>(&r))
        for (auto& item : *v) items.push_back(describe(item));
      self.keep(std::move(items), std::holds_alternative<rt::Lagged>(r) ? std::get<rt::Lagged>(r).missed : 0);
    }
  }

  std::shared_ptr<State> st_ = std::make_shared<State>();
};

class AcpHarness {
 public:
  explicit AcpHarness(AcpClientOptions options = {}, std::size_t event_pauses = 0,
                      std::chrono::milliseconds event_pause = {}) {
    env.set("HOME", home.path().string())
        .set("XDG_CONFIG_HOME", (home / ".config").string())
        .set("XDG_CACHE_HOME", (home / ".cache").string())
        .set("XDG_STATE_HOME", (home / ".local/state").string())
        .set("XDG_DATA_HOME", (home / ".local/share").string())
        .set("ACP_FAKE_RECORD", record_file().string())
        .set("ACP_FAKE_SESSIONS", sessions_file().string())
        .unset("ACP_FAKE_INIT")
        .unset("ACP_FAKE_NPX_HASH")
        .unset("ACP_FAKE_NPX_KEEP")
        .unset("ACP_FAKE_STDERR");
    paths = std::make_shared<TessarinePaths>(TessarinePaths::default_for_home(home.path()));
    acp = TessarineAcp::create(paths, log, options);
    events.start<AcpEvent>(acp->subscribe_events(), event_pauses, event_pause);
    logs.start<models::LoggedEvent>(log.subscribe());
  }
  ~AcpHarness() { test_support::finish(acp->stop()); }

  std::filesystem::path record_file() const { return home / "record.jsonl"; }
  std::filesystem::path sessions_file() const { return home / "sessions.json"; }

  LocalAcpConfig sdk_agent() const {
    return LocalAcpConfig{.command = "node", .args = {LUNARIC_ACP_AGENT}, .working_dir = home.path()};
  }
  LocalAcpConfig raw_agent(const std::string& mode) const {
    return LocalAcpConfig{.command = "node", .args = {LUNARIC_ACP_RAW_AGENT, mode}, .working_dir = home.path()};
  }

  // Starts `config` as a local adapter and waits for the launch to end.
  void start_local(LocalAcpConfig config) {
    acp->set_transport(AcpTransport::local_adapter(std::move(config)));
    test_support::finish(acp->start_with(std::nullopt));
  }

  bool wait_status(AcpStatus::Kind kind, std::chrono::milliseconds within = 15s) const {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (acp->current_status().kind != kind) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // The agent's record lines so far.
  std::vector<json> records() const {
    std::vector<json> out;
    std::ifstream in(record_file());
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line, nullptr, false);
      if (!v.is_discarded()) out.push_back(std::move(v));
    }
    return out;
  }
  std::vector<json> records_with(const std::string& key) const {
    std::vector<json> out;
    for (auto& r : records())
      if (r.contains(key)) out.push_back(r);
    return out;
  }
  // Waits (15 s) until `n` record lines hold `key`.
  bool wait_records(const std::string& key, std::size_t n, std::chrono::milliseconds within = 15s) const {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (records_with(key).size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // A prompt turn as the chat runs it: lease, begin, send, wait for its end.
  TurnBegin prompt(const std::string& text) { return test_support::finish(run_prompt(acp, text)); }

  static rt::Task<TurnBegin> run_prompt(std::shared_ptr<TessarineAcp> acp, std::string text) {
    auto lease = co_await acp->lease();
    auto began = co_await acp->begin_turn(lease.generation, true);
    if (began == TurnBegin::Began) co_await acp->send_prompt(*lease.session_id, std::move(text), lease.generation);
    co_return began;
  }

  // The same without waiting for the turn's end: whether and how it ends is
  // what the test looks at.
  std::future<TurnBegin> prompt_async(const std::string& text) {
    return boost::asio::co_spawn(rt::executor(), run_prompt(acp, text), boost::asio::use_future);
  }

  test_support::TempDir home;
  test_support::ScopedEnv env;
  LogSender log = rt::Broadcast<models::LoggedEvent>::channel(8192);
  std::shared_ptr<TessarinePaths> paths;
  std::shared_ptr<TessarineAcp> acp;
  Collected events;
  Collected logs;
};

}  // namespace core::tessarine::testing
