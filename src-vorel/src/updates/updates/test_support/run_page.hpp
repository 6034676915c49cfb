// What the update runs' tests share: a page that listens to the run's events
// the way a window's page does (through the shell's event hub, late if it
// likes), the event log's "updates" entries, and an application handle whose
// self-update plugin points at a test release host.
// Header only, for test programs; nothing here goes into the library.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/services/events_ring/events_ring.hpp"
#include "vorel/app/app.hpp"
#include "vorel/app/app_core.hpp"

namespace app::updates::page_test {

using nlohmann::json;

// A window "main" of the application: it listens to the names it is told to
// and collects, in order, what the hub hands it.
class Page {
 public:
  explicit Page(vorel::App app) : app_(std::move(app)) {}

  void listen(const std::string& name) { app_.core()->events.listen("main", name, ++ids_); }
  // Listens to the three events of run `id`.
  void follow_run(std::uint32_t id) {
    for (const char* e : {"update-output:", "update-progress:", "update-exit:"}) listen(fmt::format("{}{}", e, id));
  }

  // Takes what the hub has for the page now.
  void pump() {
    for (const auto& b : app_.core()->events.drain()) {
      if (b.label != "main") continue;
      auto open = b.script.find("dispatch(");
      auto close = b.script.rfind(");void 0;");
      for (auto& e : json::parse(b.script.substr(open + 9, close - open - 9))) seen_.emplace_back(e[0], e[1]);
    }
  }
  // Pumps until an event `name` has arrived (or `limit` passed); its payload.
  std::optional<json> wait_for(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pump();
      for (const auto& [n, p] : seen_)
        if (n == name) return p;
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Every event so far as "name payload".
  std::vector<std::pair<std::string, json>> seen() const { return seen_; }
  // The `text` of every update-output line of run `id`, with the stream.
  std::vector<std::pair<std::string, std::string>> lines(std::uint32_t id) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [n, p] : seen_)
      if (n == fmt::format("update-output:{}", id)) out.emplace_back(p["stream"], p["text"]);
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [n, p] : seen_) out.push_back(n);
    return out;
  }

 private:
  vorel::App app_;
  std::uint64_t ids_ = 0;
  std::vector<std::pair<std::string, json>> seen_;
};

// The "updates" entries of the event log, oldest first, as "level message".
inline std::vector<std::string> update_log(const core::events_ring::EventsRing& ring) {
  auto entries = ring.tail(10000, core::models::LogCategory::Updates);
  std::vector<std::string> out;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    out.push_back(fmt::format("{} {}", core::models::name_of(it->level), it->message));
  return out;
}

// An application of version 1.0.0-rc.7 whose self-update plugin reads the
// manifest at `manifest_url` (none: no plugin settings).
inline vorel::App app_with_updater(std::optional<std::string> manifest_url, const std::string& pubkey) {
  vorel::Context ctx;
  ctx.identity.version = "1.0.0-rc.7";
  ctx.identity.identifier = "com.example.lunaric.UpdatesTest";
  ctx.plugins = nlohmann::ordered_json::object();
  if (manifest_url)
    ctx.plugins["updater"] = {{"active", true}, {"endpoints", {*manifest_url}}, {"pubkey", pubkey}};
  return vorel::Builder().args({"/opt/lunaric/lunaric-desktop"}).build(std::move(ctx));
}

}  // namespace app::updates::page_test
