// What the application's tests need to call commands and watch events the
// way the shell does, without a window or a main loop. Header only: nothing
// here goes into the application library.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/bridges/emit.hpp"
#include "core/foundation/models/logged_event.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/time/utc_time.hpp"
#include "core/foundation/uuid/uuid.hpp"
#include "vorel/app/app.hpp"
#include "vorel/app/app_core.hpp"

namespace test_support {

// A call as the shell delivers it, with its one answer caught in a future.
struct TestCall {
  std::promise<vorel::Reply> reply;
  vorel::Invocation invocation;

  TestCall(std::string command, nlohmann::json args, vorel::App app = vorel::App())
      : invocation{std::move(command), std::move(args), "main", std::move(app), vorel::Window(),
                   vorel::Resolver([this](vorel::Reply r) { reply.set_value(std::move(r)); }, "unanswered")} {}

  vorel::Reply answer(std::chrono::seconds wait = std::chrono::seconds(10)) {
    auto f = reply.get_future();
    EXPECT_EQ(f.wait_for(wait), std::future_status::ready);
    return f.get();
  }
};

// An application handle with nothing but its managed state and an empty
// configuration, as the commands see it; no window and no main loop.
inline vorel::App test_app() {
  auto core = std::make_shared<vorel::detail::AppCore>();
  core->ctx = std::make_shared<const vorel::Context>();
  return vorel::App(std::move(core));
}

// What a bridge emitted, in order, when its task runs on a test_support::Stage
// (the test thread only).
struct StagedEmits {
  std::vector<std::string> names;
  std::vector<nlohmann::ordered_json> payloads;

  app::bridges::Emit emit() {
    return [this](std::string_view name, const nlohmann::ordered_json& payload) {
      names.emplace_back(name);
      payloads.push_back(payload);
    };
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& p : payloads) out.push_back(p.at("message").get<std::string>());
    return out;
  }
};


// Runs `task` on the stage and raises `done` when it has returned.
inline core::rt::Task<void> flag_when_done(core::rt::Task<void> task, bool* done) {
  co_await std::move(task);
  *done = true;
}

// A fresh VM entry of the event log at info level.
inline core::models::LoggedEvent entry(std::string message, bool ephemeral = false) {
  using namespace core::models;
  return LoggedEvent{core::uuid::new_v4(), core::time::now(), LogCategory::Vm, LogLevel::Info, std::move(message),
                     ephemeral};
}

// prefix+from, ..., prefix+(to-1).
inline std::vector<std::string> range(const char* prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(fmt::format("{}{}", prefix, i));
  return out;
}

// Events emitted from the runtime, waited for from the test thread. The
// records are shared with every Emit handed out: an event that a task the
// test left running emits after the recorder has gone lands in memory that
// is still there.
class EventRecorder {
 public:
  app::bridges::Emit emit() {
    return [records = records_, alive = alive_](std::string_view name, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(records->mu);
      records->names.emplace_back(name);
      records->payloads.push_back(payload);
      records->cv.notify_all();
    };
  }
  // The payload of the n-th event (0-based), waiting for it; null if it
  // never comes.
  nlohmann::ordered_json payload(std::size_t n) { return wait_for(n).value_or(nlohmann::ordered_json()); }
  // The same payload as the page gets it: JSON text, keys in emitted order;
  // empty if it never comes.
  std::string text(std::size_t n) {
    auto p = wait_for(n);
    return p ? p->dump() : std::string();
  }
  std::vector<std::string> names() {
    std::lock_guard lock(records_->mu);
    return records_->names;
  }
  // The first event `name` (from the start) whose payload `match` accepts,
  // waiting up to `limit`; nothing when none comes.
  std::optional<nlohmann::ordered_json> wait_event(std::string_view name,
                                                   const std::function<bool(const nlohmann::ordered_json&)>& match,
                                                   std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto& r = *records_;
    std::unique_lock lock(r.mu);
    std::optional<nlohmann::ordered_json> found;
    r.cv.wait_for(lock, limit, [&] {
      for (std::size_t i = 0; i < r.names.size() && !found; ++i)
        if (r.names[i] == name && match(r.payloads[i])) found = r.payloads[i];
      return found.has_value();
    });
    return found;
  }
  // Whether every Emit handed out has been dropped.
  bool released() {
    std::weak_ptr<int> w = alive_;
    alive_.reset();
    for (int i = 0; i < 3000 && !w.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return w.expired();
  }

 private:
  struct Records {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> names;
    std::vector<nlohmann::ordered_json> payloads;
  };

  std::optional<nlohmann::ordered_json> wait_for(std::size_t n) {
    auto& r = *records_;
    std::unique_lock lock(r.mu);
    EXPECT_TRUE(r.cv.wait_for(lock, std::chrono::seconds(30), [&] { return r.payloads.size() > n; })) << "event " << n;
    if (r.payloads.size() <= n) return std::nullopt;
    return r.payloads[n];
  }

  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::shared_ptr<Records> records_ = std::make_shared<Records>();
};

}  // namespace test_support
