#include "core/tools/mcp/server.hpp"

#include <pwd.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tools/mcp/port.hpp"
#include "core/tools/mcp/test_support/raw_http.hpp"
#include "core/tools/mcp/test_support/test_tools.hpp"
#include "support/rt_test.hpp"

namespace core::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using raw_http::Client;
using Clock = std::chrono::steady_clock;

std::string ping(int id) { return fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":"ping"}})", id); }

// A request with exactly these lines; `body` is sent after them (possibly
// not at all: the head may announce more than is sent).
std::string raw(std::string_view request_line, std::vector<std::string> headers, std::string_view body = "") {
  std::string out = std::string(request_line) + "\r\n";
  for (auto& h : headers) out += h + "\r\n";
  return out + "\r\n" + std::string(body);
}

class McpServerTest : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}) {
    McpDeps deps = test_tools::deps(events_ring::EventsRing::create(), "/ws");
    events_ = deps.events;
    server_.emplace(McpRouter{std::move(deps), test_tools::kTools, "1.2.3"}, 0, limits);
    ASSERT_EQ(server_->bind(), std::nullopt);
    port_ = server_->port();
    serving_ = boost::asio::co_spawn(rt::executor(), McpServer::serve(*server_), boost::asio::use_future);
  }

  void TearDown() override {
    if (!server_) return;
    server_->stop();
    ASSERT_EQ(serving_.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(serving_.get(), "stopped");
  }

  std::string host() const { return fmt::format("Host: 127.0.0.1:{}", port_); }

  std::shared_ptr<events_ring::EventsRing> events_;
  std::optional<McpServer> server_;
  std::future<std::string> serving_;
  std::uint16_t port_ = 0;
};

TEST_F(McpServerTest, RefusesOrServesEachRequestByItsHead) {
  start();
  const std::string json_type = "Content-Type: application/json";
  const std::string exact_2mib = [] {
    std::string head = R"({"id":1,"method":"ping","pad":")";
    return head + std::string(2'097'152 - head.size() - 2, 'x') + "\"}";
  }();
  ASSERT_EQ(exact_2mib.size(), 2'097'152u);
  const std::string chunk_over_2mib = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", 2'097'153, std::string(2'097'153, ' '));
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
    std::string body_start;
    bool keeps_connection;
  } cases[] = {
      // Announced bodies that never come: the answer cannot wait for them.
      {"foreign host", raw("POST /mcp HTTP/1.1", {"Host: evil.example:11551", json_type, "Content-Length: 100"}), 403,
       "Forbidden: Host not allowed", false},
      {"foreign origin",
       raw("POST /mcp HTTP/1.1", {host(), "Origin: http://evil.example", json_type, "Content-Length: 100"}), 403,
       "Forbidden: Origin not allowed", false},
      // A second Host or Origin that a proxy or a page slipped in behind ours.
      {"two hosts", raw("POST /mcp HTTP/1.1", {host(), "Host: evil.example", json_type, "Content-Length: 100"}), 403,
       "Forbidden: Host not allowed", false},
      {"two origins",
       raw("POST /mcp HTTP/1.1",
           {host(), "Origin: http://localhost:5173", "Origin: http://evil.example", json_type, "Content-Length: 100"}),
       403, "Forbidden: Host not allowed", false},
      {"the VM's origin is no page of ours",
       raw("POST /mcp HTTP/1.1", {host(), "Origin: http://10.0.2.2:11551", json_type, "Content-Length: 100"}), 403,
       "Forbidden: Origin not allowed", false},
      {"declared length over 2 MiB", raw("POST /mcp HTTP/1.1", {host(), json_type, "Content-Length: 2097153"}), 413,
       "Failed to buffer the request body: length limit exceeded", false},
      {"chunked body over 2 MiB",
       raw("POST /mcp HTTP/1.1", {host(), json_type, "Transfer-Encoding: chunked"}, chunk_over_2mib), 413,
       "Failed to buffer the request body: length limit exceeded", false},
      {"another path", raw("POST /other HTTP/1.1", {host(), json_type, "Content-Length: 0"}), 404, "", false},
      {"another method", raw("GET /mcp HTTP/1.1", {host()}), 405, "", false},
      {"not JSON typed", raw("POST /mcp HTTP/1.1", {host(), "Content-Type: text/plain", "Content-Length: 2"}, "{}"),
       415, "Expected request with `Content-Type: application/json`", false},
      {"not JSON", raw("POST /mcp HTTP/1.1", {host(), json_type, "Content-Length: 1"}, "{"), 400,
       "Failed to parse the request body as JSON: ", true},
      {"not HTTP", "GARBAGE\r\n\r\n", 400, "Failed to read the request: ", false},
      // A request with no body is answered at once, not left to time out.
      {"an empty body", raw("POST /mcp HTTP/1.1", {host(), json_type, "Content-Length: 0"}), 400,
       "Failed to parse the request body as JSON: ", true},
      {"no body and no length", raw("POST /mcp HTTP/1.1", {host(), json_type}), 400,
       "Failed to parse the request body as JSON: ", true},
      {"the VM's host",
       raw("POST /mcp HTTP/1.1", {"Host: 10.0.2.2:11551", json_type, fmt::format("Content-Length: {}", ping(1).size())},
           ping(1)),
       200, R"({"id":1,"jsonrpc":"2.0","result":{}})", true},
      {"a local page's origin",
       raw("POST /mcp HTTP/1.1", {host(), "Origin: http://localhost:5173", "Content-Type: application/json; charset=utf-8",
                                  fmt::format("Content-Length: {}", ping(2).size())},
           ping(2)),
       200, R"({"id":2,"jsonrpc":"2.0","result":{}})", true},
      {"a client that waits for 100 Continue",
       raw("POST /mcp HTTP/1.1", {host(), json_type, "Expect: 100-continue",
                                  fmt::format("Content-Length: {}", ping(3).size())},
           ping(3)),
       200, R"({"id":3,"jsonrpc":"2.0","result":{}})", true},
      {"a body of 2 MiB", raw("POST /mcp HTTP/1.1", {host(), json_type, "Content-Length: 2097152"}, exact_2mib), 200,
       R"({"id":1,"jsonrpc":"2.0","result":{}})", true},
  };
  for (const auto& c : cases) {
    Client client(port_);
    ASSERT_TRUE(client.connected()) << c.name;
    ASSERT_TRUE(client.send(c.request)) << c.name;
    auto answer = client.read_answer();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_TRUE(answer->body.starts_with(c.body_start)) << c.name << ": " << answer->body;
    if (c.status == 200) {
      EXPECT_EQ(answer->headers["content-type"], "application/json") << c.name;
    }
    if (c.status == 405) {
      EXPECT_EQ(answer->headers["allow"], "POST") << c.name;
    }
    if (!c.keeps_connection) {
      EXPECT_TRUE(client.closed_by_server()) << c.name;
      continue;
    }
    // Still served afterwards.
    ASSERT_TRUE(client.send(raw_http::post(port_, ping(99)))) << c.name;
    auto next = client.read_answer();
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->body, R"({"id":99,"jsonrpc":"2.0","result":{}})") << c.name;
  }
}

TEST_F(McpServerTest, KeepsConnectionsAlive) {
  start();
  Client client(port_);
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(client.send(raw_http::post(port_, ping(id))));
    auto answer = client.read_answer();
    ASSERT_TRUE(answer) << id;
    EXPECT_EQ(json::parse(answer->body)["id"], id);
  }
  // Two requests in one write are answered in order.
  ASSERT_TRUE(client.send(raw_http::post(port_, ping(4)) + raw_http::post(port_, ping(5))));
  for (int id = 4; id <= 5; ++id) {
    auto answer = client.read_answer();
    ASSERT_TRUE(answer) << id;
    EXPECT_EQ(json::parse(answer->body)["id"], id);
  }
  ASSERT_TRUE(client.send(raw_http::post(port_, ping(6), "Connection: close\r\n")));
  auto last = client.read_answer();
  ASSERT_TRUE(last);
  EXPECT_EQ(json::parse(last->body)["id"], 6);
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(McpServerTest, ReceiveAndIdleLimitsEndConnections) {
  ServerLimits limits;
  limits.receive = 300ms;
  limits.idle = 1500ms;
  start(limits);
  auto closed_after = [](Client& client) {
    const auto t0 = Clock::now();
    EXPECT_TRUE(client.closed_by_server());
    return Clock::now() - t0;
  };

  // Nothing sent: the first request had `receive` to arrive.
  Client silent(port_);
  auto waited = closed_after(silent);
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 1200ms);

  // Half a request.
  Client halting(port_);
  ASSERT_TRUE(halting.send("POST /mcp HTTP/1.1\r\nHost: localhost\r\n"));
  waited = closed_after(halting);
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 1200ms);

  // Kept alive, a request begun has `receive` to arrive whole.
  Client resting(port_);
  ASSERT_TRUE(resting.send(raw_http::post(port_, ping(1))));
  ASSERT_TRUE(resting.read_answer());
  ASSERT_TRUE(resting.send("POST /mcp HTTP/1.1\r\nHost: localhost\r\n"));
  waited = closed_after(resting);
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 1200ms);

  // Kept alive: a pause longer than `receive` is fine, up to `idle`.
  Client pausing(port_);
  ASSERT_TRUE(pausing.send(raw_http::post(port_, ping(1))));
  ASSERT_TRUE(pausing.read_answer());
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(pausing.send(raw_http::post(port_, ping(2))));
  auto second = pausing.read_answer();
  ASSERT_TRUE(second);
  EXPECT_EQ(json::parse(second->body)["id"], 2);
  waited = closed_after(pausing);
  EXPECT_GE(waited, 1400ms);
  EXPECT_LT(waited, 4s);
}

TEST_F(McpServerTest, ACallHasNoTimeLimit) {
  ServerLimits limits;
  limits.receive = 200ms;
  limits.idle = 300ms;
  start(limits);
  Client client(port_);
  ASSERT_TRUE(client.send(
      raw_http::post(port_, R"({"id":1,"method":"tools/call","params":{"name":"slow","arguments":{"ms":800}}})")));
  auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"slept\":800}","type":"text"}]}})");
}

std::string hold_call(int id) {
  return fmt::format(R"({{"id":{},"method":"tools/call","params":{{"name":"hold"}}}})", id);
}

// Sixty-four connections at most. When all are taken, the one idle longest
// gives way to a newcomer; connections busy with a call never do, and the
// newcomer waits until one ends.
TEST_F(McpServerTest, ServesAtMost64ConnectionsAndAnIdleOneGivesWay) {
  auto& hold = test_tools::hold_state();
  start();
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 64; ++i) {
    busy.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(busy.back()->send(raw_http::post(port_, hold_call(i))));
  }
  const auto deadline = Clock::now() + 30s;
  while (hold.entered < 64 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(hold.entered, 64);

  Client waiting(port_);
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.send(raw_http::post(port_, ping(65))));
  EXPECT_FALSE(waiting.readable_within(300ms)) << "a busy connection gave way";
  hold.released = true;
  for (auto& client : busy) ASSERT_TRUE(client->read_answer());
  auto answer = waiting.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(answer->body)["id"], 65);

  // It was let in by one of the 64 that went idle, closed for it. Now all
  // are idle: the next newcomer is served at once, and one of those idle
  // longest is closed for it; the one that asked last stays.
  ASSERT_TRUE(waiting.send(raw_http::post(port_, ping(67))));
  answer = waiting.read_answer();
  ASSERT_TRUE(answer);
  Client newcomer(port_);
  ASSERT_TRUE(newcomer.send(raw_http::post(port_, ping(66))));
  answer = newcomer.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(answer->body)["id"], 66);
  int closed = 0;
  for (auto& client : busy) {
    if (!client->readable_within(0ms)) continue;
    ++closed;
    EXPECT_TRUE(client->closed_by_server());
  }
  EXPECT_EQ(closed, 2);
  ASSERT_TRUE(waiting.send(raw_http::post(port_, ping(68))));
  answer = waiting.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(answer->body)["id"], 68);
}

// Two hundred clients that begin a request and never finish it hold no
// slot against a client that asks properly.
TEST_F(McpServerTest, SlowSendersDoNotStarveAClient) {
  start();
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(slow.back()->send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n")) << i;
  }
  for (int round = 0; round < 3; ++round) {
    const auto t0 = Clock::now();
    Client client(port_);
    ASSERT_TRUE(client.send(raw_http::post(port_, ping(round))));
    auto answer = client.read_answer();
    ASSERT_TRUE(answer) << round;
    const auto waited = Clock::now() - t0;
    // The head limit is 10 s: without giving way, the answer waits for it.
    EXPECT_LT(waited, 5s) << round;
    RecordProperty(fmt::format("ping_{}_ms", round),
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  }
}

// The head has its own, shorter limit; the body may take up to `receive`.
TEST_F(McpServerTest, TheHeadHasItsOwnTimeLimit) {
  ServerLimits limits;
  limits.head = 300ms;
  limits.receive = 5s;
  start(limits);
  Client halting(port_);
  ASSERT_TRUE(halting.send("POST /mcp HTTP/1.1\r\nHost: localhost\r\n"));
  const auto t0 = Clock::now();
  EXPECT_TRUE(halting.closed_by_server());
  EXPECT_LT(Clock::now() - t0, 2s);

  const std::string request = raw_http::post(port_, ping(7));
  const auto split = request.size() - 5;
  Client pausing(port_);
  ASSERT_TRUE(pausing.send(request.substr(0, split)));
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(pausing.send(request.substr(split)));
  auto answer = pausing.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(answer->body)["id"], 7);
}

// A chunked body's lines around the chunks count against the request's
// limit: trailers or a chunk extension that never end are refused long
// before the client is done sending.
TEST_F(McpServerTest, ChunkLinesAndTrailersCountAgainstTheLimit) {
  start();
  const std::string head = raw("POST /mcp HTTP/1.1", {host(), "Content-Type: application/json", "Transfer-Encoding: chunked"});
  const std::string pad_line = "X-Pad: " + std::string(1000, 'p') + "\r\n";
  struct Case {
    const char* name;
    std::string start;
    std::string repeat;
  } cases[] = {
      {"trailer lines without end", "2\r\n{}\r\n0\r\n", pad_line},
      {"one trailer line without end", "2\r\n{}\r\n0\r\nX-Pad: ", std::string(4096, 'p')},
      {"a chunk extension without end", "2;ext=", std::string(4096, 'e')},
  };
  constexpr std::size_t kOffered = 64u << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.send(head + c.start));
    std::atomic<std::size_t> sent = 0;
    std::thread sender([&] {
      while (sent < kOffered) {
        const ssize_t n = ::send(client.fd(), c.repeat.data(), c.repeat.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    });
    auto answer = client.read_answer();
    ::shutdown(client.fd(), SHUT_RDWR);
    sender.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413u);
    EXPECT_EQ(answer->body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_LT(sent, 32u << 20);
  }
}

// A program of another account on this machine gets no answer; the user's
// own programs do.
TEST_F(McpServerTest, ServesOnlyTheUsersOwnPrograms) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  start();
  const std::string request = raw_http::post(port_, ping(1));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the parent has other threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(10);
    Client client(port_, 5s);
    if (!client.connected()) ::_exit(11);
    if (!client.send(request)) ::_exit(0);  // reset before the request: refused
    char c;
    const ssize_t n = ::recv(client.fd(), &c, 1, 0);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : n > 0 ? 1 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered; 10: no switch; 11: no connection; 12: no end within 5 s";

  Client own(port_);
  ASSERT_TRUE(own.send(request));
  auto answer = own.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
}

TEST_F(McpServerTest, TheBoundPortIsThePortInForce) {
  start();
  EXPECT_NE(port_, 0);
  EXPECT_EQ(port_in_force(), port_);
}

// A port another program holds: serve() returns the failure at once, and
// the event log says so too (agents keep calling that port).
TEST(McpServerBind, AFailedBindIsReturnedAndLogged) {
  const raw_http::HeldPort holder;
  const std::uint16_t taken = holder.port();
  ASSERT_NE(taken, 0);

  McpDeps deps = test_tools::deps(events_ring::EventsRing::create());
  McpServer server(McpRouter{deps, test_tools::kTools, "1.2.3"}, taken);
  const std::string failure = test_support::finish(McpServer::serve(server));
  EXPECT_EQ(failure, fmt::format("listen on 127.0.0.1:{}: Address already in use (os error 98)", taken));
  const auto logged = deps.events->tail(10);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].category, models::LogCategory::Agent);
  EXPECT_EQ(logged[0].level, models::LogLevel::Error);
  EXPECT_NE(logged[0].message.find(failure), std::string::npos) << logged[0].message;
  EXPECT_EQ(server.port(), 0);
}

}  // namespace
}  // namespace core::mcp
