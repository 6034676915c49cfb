// The agent program's stand-in (tests/fakes/tessarine/agent.mjs) run for one
// test: `node <script> --port 0` under `timeout` (so it cannot outlive a
// crashed test by long), its stdout lines kept as JSON values, its stdin used
// for test commands. Its process group is killed when the object goes.
//
//   TessarineStandIn agent(LUNARIC_TESSARINE_STANDIN, {{"TESSARINE_PASSWORD", "pw"}});
//   agent.command({{"cmd", "ws_push"}, {"frame", {{"a", 1}}}});   // waits for its ack
//   auto line = agent.wait_for([](const json& l) { return l.contains("ws_open"); });
//   agent.wait_requests(2);  agent.requests()[1]["csrf"];          // the HTTP requests it got
//
// Header only, for test programs.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/rt/child.hpp"

namespace test_support {

class TessarineStandIn {
 public:
  using json = nlohmann::json;
  using Match = std::function<bool(const json&)>;

  using Env = std::vector<std::pair<std::string, std::string>>;

  explicit TessarineStandIn(const std::string& script, Env env = {})
      : child_(core::rt::Child::spawn({.program = "timeout",
                                       .args = {"-s", "KILL", "120", "node", script, "--port", "0"},
                                       .env = std::move(env),
                                       .in = core::rt::Stdio::Pipe,
                                       .out = core::rt::Stdio::Pipe,
                                       .err = core::rt::Stdio::Inherit})) {
    ::signal(SIGPIPE, SIG_IGN);  // a stand-in that died fails the write, not the test program
    stdin_ = child_.take_stdin();
    stdout_ = child_.take_stdout();
    reader_ = std::thread([this] { read_lines(); });
    auto ready = wait_for([](const json& l) { return l.contains("listening"); });
    if (!ready) throw std::runtime_error("the agent stand-in did not start listening");
    port_ = (*ready)["listening"].get<std::uint16_t>();
  }
  TessarineStandIn(const TessarineStandIn&) = delete;
  TessarineStandIn& operator=(const TessarineStandIn&) = delete;
  ~TessarineStandIn() { stop(); }

  // Ends the stand-in (its whole process group) and waits for it.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    stdin_.reset();
    child_.signal_group(SIGKILL);
    child_.wait_blocking();
    reader_.join();
  }

  std::uint16_t port() const { return port_; }

  // Sends one command line and waits for its acknowledgement (true); throws
  // when the stand-in refuses it or has gone.
  bool command(const json& cmd) {
    std::size_t from = size();
    std::string line = cmd.dump() + "\n";
    for (std::size_t done = 0; done < line.size();) {
      ssize_t n = ::write(stdin_.get(), line.data() + done, line.size() - done);
      if (n <= 0) throw std::runtime_error("the agent stand-in's stdin is closed");
      done += static_cast<std::size_t>(n);
    }
    const std::string name = cmd.value("cmd", "");
    auto ack = wait_for([&](const json& l) { return l.value("ack", "") == name || l.contains("unknown"); }, from);
    if (!ack || !ack->contains("ack")) throw std::runtime_error("the agent stand-in refused " + line);
    return true;
  }

  // The HTTP requests logged so far ({"method","path","csrf","cookie","body"}), in order.
  // A reply can reach its client before the stand-in's log line reaches
  // us: a round trip through its commands first makes the log catch up.
  std::vector<json> requests() {
    if (!stopped_) command({{"cmd", "sync"}});
    std::vector<json> out;
    for (auto& l : matching([](const json& l) { return l.contains("req"); })) out.push_back(l["req"]);
    return out;
  }
  // Waits (10 s) until `n` requests were logged.
  bool wait_requests(std::size_t n) const {
    return wait_count([](const json& l) { return l.contains("req"); }, n);
  }
  // TCP connections accepted so far (logged as they open: the same round
  // trip as requests() lets the log catch up first).
  int connections() {
    if (!stopped_) command({{"cmd", "sync"}});
    return static_cast<int>(matching([](const json& l) { return l.contains("connection"); }).size());
  }

  // Every line so far.
  std::vector<json> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  // The lines that match, in order.
  std::vector<json> matching(const Match& match) const {
    std::vector<json> out;
    for (auto& l : lines())
      if (match(l)) out.push_back(l);
    return out;
  }

  // The first line from index `from` on that matches, waiting up to `within`.
  std::optional<json> wait_for(const Match& match, std::size_t from = 0,
                               std::chrono::milliseconds within = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    std::optional<json> found;
    cv_.wait_for(lock, within, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i)
        if (match(lines_[i])) {
          found = lines_[i];
          return true;
        }
      return ended_;
    });
    return found;
  }

  // Waits until `n` lines match.
  bool wait_count(const Match& match, std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    bool reached = false;
    cv_.wait_for(lock, within, [&] {
      std::size_t k = 0;
      for (auto& l : lines_) k += match(l) ? 1 : 0;
      reached = k >= n;
      return reached || ended_;
    });
    return reached;
  }

 private:
  void read_lines() {
    std::string pending;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(stdout_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        auto value = json::parse(pending.substr(start, nl - start), nullptr, false);
        if (value.is_discarded()) continue;
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(value));
        cv_.notify_all();
      }
      pending.erase(0, start);
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  core::rt::Child child_;
  core::rt::UniqueFd stdin_;
  core::rt::UniqueFd stdout_;
  std::thread reader_;
  bool stopped_ = false;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<json> lines_;
  bool ended_ = false;
};

}  // namespace test_support
