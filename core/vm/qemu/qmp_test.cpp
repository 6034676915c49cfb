#include "core/vm/qemu/qmp.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/json/parse.hpp"
#include "core/foundation/rt/child.hpp"
#include "support/rt_test.hpp"
#include "support/unix_server.hpp"
#include "support/temp_dir.hpp"

namespace core::qemu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::finish;
using test_support::TempDir;

constexpr const char* kCaps = "{\"execute\":\"qmp_capabilities\"}\n";
constexpr const char* kQuery = "{\"execute\":\"query-status\"}\n";
constexpr const char* kGreeting =
    "{\"QMP\": {\"version\": {\"qemu\": {\"micro\": 0, \"minor\": 2, \"major\": 7}, \"package\": \"\"}, "
    "\"capabilities\": [\"oob\"]}}\n";
constexpr const char* kEmptyReturn = "{\"return\": {}}\n";

// The outcome of a command: success, or the error text.
std::string run_command(const fs::path& socket, const std::string& command) {
  return finish([](fs::path s, std::string c) -> rt::Task<std::string> {
    try {
      co_await qmp_send_oneshot(std::move(s), std::move(c));
      co_return "ok";
    } catch (const QmpError& e) {
      co_return std::string(e.what());
    }
  }(socket, command));
}

std::optional<bool> run_query(const fs::path& socket) { return finish(qmp_paused(socket)); }

// ---------------------------------------------------------------------------
// A scripted monitor for what QEMU itself never does: silence, garbage,
// over-long lines, a closed stream, events in front of a reply. Every
// accepted connection plays the same script, then reads until the client
// closes; the lines each client sent are kept.

struct Send {
  std::string bytes;
};
struct Receive {};       // one line from the client
struct CloseWrite {};    // end our side of the stream, keep reading
using Step = std::variant<Send, Receive, CloseWrite>;
using Script = std::vector<Step>;

// The usual exchange up to the command, then `replies`.
Script negotiated(std::vector<std::string> replies) {
  Script s{Send{kGreeting}, Receive{}, Send{kEmptyReturn}, Receive{}};
  for (auto& r : replies) s.push_back(Send{std::move(r)});
  return s;
}

class StandIn {
 public:
  StandIn(fs::path path, Script script)
      : script_(std::move(script)), server_(path, [this](int fd) { serve(fd); }) {}

  // The lines each connection received, in order of connection.
  std::vector<std::vector<std::string>> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void serve(int fd) {
    std::size_t index;
    {
      std::lock_guard lock(mu_);
      index = received_.size();
      received_.emplace_back();
    }
    play(fd, index);
  }

  // Reads one line (or what is left at the end); false at the end, when
  // stopping or after 30 s.
  bool read_line(int fd, std::string& pending, std::string& line) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto nl = pending.find('\n');
      if (nl != std::string::npos) {
        line = pending.substr(0, nl + 1);
        pending.erase(0, nl + 1);
        return true;
      }
      if (server_.stopping() || std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  void play(int fd, std::size_t index) {
    std::string pending, line;
    for (const Step& step : script_) {
      if (auto* s = std::get_if<Send>(&step)) {
        if (::send(fd, s->bytes.data(), s->bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s->bytes.size()))
          return;
      } else if (std::holds_alternative<Receive>(step)) {
        if (!read_line(fd, pending, line)) return;
        std::lock_guard lock(mu_);
        received_[index].push_back(line);
      } else {
        ::shutdown(fd, SHUT_WR);
      }
    }
    // Stay connected until the client goes.
    while (read_line(fd, pending, line)) {
      std::lock_guard lock(mu_);
      received_[index].push_back(line);
    }
  }

  Script script_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> received_;
  test_support::UnixServer server_;  // last: stops before the rest goes
};

std::string padded_reply(std::size_t content_length) {
  std::string head = "{\"return\": {\"status\": \"paused\"}, \"pad\": \"";
  std::string tail = "\"}";
  return head + std::string(content_length - head.size() - tail.size(), 'x') + tail + "\n";
}

constexpr const char* kStopEvent =
    "{\"timestamp\": {\"seconds\": 1765618000, \"microseconds\": 1}, \"event\": \"STOP\"}\n";

struct Case {
  const char* name;
  Script script;
  std::string command_outcome;     // for "cont"
  std::optional<bool> query_outcome;
};

// The JSON reader's own words for `text`.
std::string parse_error_of(const std::string& text) {
  try {
    json::parse(text);
  } catch (const json::Error& e) {
    return e.what();
  }
  return "<parsed>";
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string too_long(const std::string& prefix) { return prefix + line_too_long_text(); }

std::vector<Case> cases() {
  return {
      {"paused", negotiated({"{\"return\": {\"status\": \"paused\", \"running\": false}}\n"}), "ok", true},
      {"running", negotiated({"{\"return\": {\"status\": \"running\", \"running\": true}}\n"}), "ok", false},
      {"status_not_text", negotiated({"{\"return\": {\"status\": 3}}\n"}), "ok", std::nullopt},
      {"no_status", negotiated({kEmptyReturn}), "ok", std::nullopt},
      {"reply_not_object", negotiated({"[1, 2]\n"}), "ok", std::nullopt},
      {"error_reply_whole_object",
       negotiated({"{\"id\": 7, \"error\": {\"desc\": \"boom\", \"class\": \"GenericError\"}}\n"}),
       "qmp cont returned error: {\"error\":{\"class\":\"GenericError\",\"desc\":\"boom\"},\"id\":7}", std::nullopt},
      {"events_before_reply", negotiated({kStopEvent, kStopEvent, "{\"return\": {\"status\": \"paused\"}}\n"}), "ok",
       true},
      {"event_before_error",
       negotiated({kStopEvent, "{\"error\": {\"class\": \"GenericError\", \"desc\": \"no\"}}\n"}),
       "qmp cont returned error: {\"error\":{\"class\":\"GenericError\",\"desc\":\"no\"}}", std::nullopt},
      {"garbage_reply", negotiated({"garbage\n"}), "qmp cont parse: " + parse_error_of("garbage\n"), std::nullopt},
      {"closed_after_greeting", {Send{kGreeting}, CloseWrite{}},
       "qmp cont parse: EOF while parsing a value at line 1 column 0", std::nullopt},
      {"reply_at_line_limit", negotiated({padded_reply(kQmpMaxLine)}), "ok", true},
      {"reply_over_line_limit", negotiated({padded_reply(kQmpMaxLine + 1)}), too_long("qmp cont read: "),
       std::nullopt},
      {"greeting_over_line_limit", {Send{std::string(kQmpMaxLine + 1, ' ') + "\n"}}, too_long("qmp banner: "),
       std::nullopt},
      {"greeting_without_line_feed_over_limit", {Send{std::string(kQmpMaxLine + 1, ' ')}}, too_long("qmp banner: "),
       std::nullopt},
      {"silent", {}, "qmp cont timed out", std::nullopt},
      {"silent_after_event", negotiated({kStopEvent}), "qmp cont timed out", std::nullopt},
  };
}

class QmpScripted : public ::testing::TestWithParam<Case> {};

TEST_P(QmpScripted, CommandAndQueryOutcomes) {
  TempDir dir;
  StandIn monitor(dir / "qmp.sock", GetParam().script);
  EXPECT_EQ(run_command(dir / "qmp.sock", "cont"), GetParam().command_outcome);
  EXPECT_EQ(run_query(dir / "qmp.sock"), GetParam().query_outcome);
}

INSTANTIATE_TEST_SUITE_P(Replies, QmpScripted, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A monitor that goes quiet makes each call give up at its own limit, not
// much later and not long before. The limits hold for the whole exchange:
// a monitor that keeps sending events without ever replying does not
// stretch them.
TEST(QmpTimeLimits, AQuietMonitorFailsTheCallAtItsLimit) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kQueryLimit = 500ms, kCommandLimit = 2s;
  // Each monitor plays one connection and ends when the client goes (or
  // after 30 s, so a client that never gives up cannot hold the test).
  struct Case {
    const char* name;
    std::function<void(int fd)> monitor;
  };
  // Reads one line, byte by byte; false at the end of the stream.
  auto receive_line = [](int fd) {
    for (char c = 0; c != '\n';) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0 || ::read(fd, &c, 1) != 1) return false;
    }
    return true;
  };
  auto send_text = [](int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  };
  auto negotiate = [&](int fd) {
    return send_text(fd, kGreeting) && receive_line(fd) && send_text(fd, kEmptyReturn) && receive_line(fd);
  };
  // Reads and answers nothing until the client goes.
  auto linger = [](int fd) {
    auto deadline = Clock::now() + 30s;
    char buf[256];
    while (Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::read(fd, buf, sizeof buf) <= 0) return;
    }
  };
  const Case cases[] = {
      {"silent from the start", [&](int fd) { linger(fd); }},
      {"silent after the negotiation", [&](int fd) { if (negotiate(fd)) linger(fd); }},
      {"events and never a reply",
       [&](int fd) {
         if (!negotiate(fd)) return;
         auto deadline = Clock::now() + 30s;
         while (Clock::now() < deadline && send_text(fd, kStopEvent)) std::this_thread::sleep_for(100ms);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test_support::UnixServer server(dir / "qmp.sock", c.monitor);

    auto began = Clock::now();
    EXPECT_EQ(run_query(dir / "qmp.sock"), std::nullopt);
    auto query_took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    EXPECT_GE(query_took, kQueryLimit * 9 / 10) << "the query gave up after " << query_took.count() << " ms";
    EXPECT_LE(query_took, kQueryLimit * 18 / 10) << "the query gave up after " << query_took.count() << " ms";

    began = Clock::now();
    EXPECT_EQ(run_command(dir / "qmp.sock", "cont"), "qmp cont timed out");
    auto command_took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    EXPECT_GE(command_took, kCommandLimit * 9 / 10) << "the command gave up after " << command_took.count() << " ms";
    EXPECT_LE(command_took, kCommandLimit * 18 / 10) << "the command gave up after " << command_took.count() << " ms";
  }
}

TEST(QmpWire, SendsExactlyTheProtocolLines) {
  TempDir dir;
  StandIn monitor(dir / "qmp.sock", negotiated({kEmptyReturn}));
  EXPECT_EQ(run_command(dir / "qmp.sock", "stop"), "ok");
  EXPECT_EQ(run_query(dir / "qmp.sock"), std::nullopt);
  // The command name goes in as it is, without escaping.
  EXPECT_EQ(run_command(dir / "qmp.sock", "a\"b"), "ok");
  using Lines = std::vector<std::string>;
  EXPECT_EQ(monitor.received(), (std::vector<Lines>{
                                    Lines{kCaps, "{\"execute\":\"stop\"}\n"},
                                    Lines{kCaps, kQuery},
                                    Lines{kCaps, "{\"execute\":\"a\"b\"}\n"},
                                }));
}

TEST(QmpConnect, NoSocketFile) {
  TempDir dir;
  EXPECT_EQ(run_query(dir / "qmp.sock"), std::nullopt);
  EXPECT_EQ(run_command(dir / "qmp.sock", "cont"), "qmp connect: No such file or directory (os error 2)");
}

// ---------------------------------------------------------------------------
// Real QEMU without a guest.

constexpr const char* kQemu = "/usr/bin/qemu-system-x86_64";

class RealQemu : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kQemu)) GTEST_FAIL() << kQemu << " is missing (Debian package qemu-system-x86)";
    socket_ = dir_ / "qmp.sock";
    qemu_.emplace(rt::Child::spawn({
        .program = kQemu,
        .args = {"-machine", "none", "-nodefaults", "-display", "none", "-qmp",
                 "unix:" + socket_.string() + ",server=on,wait=off"},
        .in = rt::Stdio::Null,
        .out = rt::Stdio::Null,
        .err = rt::Stdio::Inherit,
    }));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!run_query(socket_)) {
      if (qemu_->try_wait()) GTEST_FAIL() << "QEMU ended at start";
      if (std::chrono::steady_clock::now() > deadline) GTEST_FAIL() << "QEMU's monitor never answered";
      std::this_thread::sleep_for(20ms);
    }
  }
  void TearDown() override {
    if (qemu_ && !qemu_->try_wait()) {
      qemu_->signal_group(SIGKILL);
      qemu_->wait_blocking();
    }
  }

  // QEMU's answer to the query. The query gives up after half a second;
  // on a loaded machine QEMU can take longer to take the next connection
  // (it serves one client at a time), so a query without an answer is asked
  // again for up to ten seconds.
  std::optional<bool> answer() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto paused = run_query(socket_);
      if (paused || std::chrono::steady_clock::now() > deadline) return paused;
    }
  }

  TempDir dir_;
  fs::path socket_;
  std::optional<rt::Child> qemu_;
};

TEST_F(RealQemu, StopAndContChangeTheAnswer) {
  // QEMU sends STOP and RESUME events on the same connection in front of
  // the replies to stop and cont.
  EXPECT_EQ(answer(), false);
  EXPECT_EQ(run_command(socket_, "stop"), "ok");
  EXPECT_EQ(answer(), true);
  EXPECT_EQ(run_command(socket_, "stop"), "ok");
  EXPECT_EQ(answer(), true);
  EXPECT_EQ(finish([](fs::path s) -> rt::Task<std::string> {
              try {
                co_await qmp_cont(std::move(s));
                co_return "ok";
              } catch (const QmpError& e) {
                co_return std::string(e.what());
              }
            }(socket_)),
            "ok");
  EXPECT_EQ(answer(), false);
}

TEST_F(RealQemu, UnknownCommandFailsWithTheWholeReply) {
  std::string outcome = run_command(socket_, "no-such-command");
  const std::string prefix = "qmp no-such-command returned error: ";
  ASSERT_TRUE(outcome.starts_with(prefix)) << outcome;
  auto reply = json::parse(outcome.substr(prefix.size()));
  EXPECT_EQ(reply.size(), 1u) << outcome;
  EXPECT_EQ(reply["error"]["class"], "CommandNotFound") << outcome;
  // The VM keeps running.
  EXPECT_EQ(answer(), false);
}

TEST_F(RealQemu, SocketLeftByAKilledQemuRefuses) {
  qemu_->signal_group(SIGKILL);
  qemu_->wait_blocking();
  ASSERT_TRUE(fs::exists(socket_));
  EXPECT_EQ(run_query(socket_), std::nullopt);
  EXPECT_EQ(run_command(socket_, "cont"), "qmp connect: Connection refused (os error 111)");
}

}  // namespace
}  // namespace core::qemu
