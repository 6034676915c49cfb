/*
 * Runs the server on a real loopback port and talks to it over plain sockets, so that malformed,
 * partial and oversized requests can be sent byte for byte. The fixture starts the server in the
 * background, and its teardown stops it and checks how it ended. The tests cover the answer to
 * each kind of request, the reuse of connections, the time and connection limits, the refusal of
 * other accounts, and the port reported to the rest of the program. The last test stands outside
 * the fixture because its server must fail to bind.
 */
#include "core/mcp/server.hpp"

#include <pwd.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/mcp/port.hpp"
#include "core/mcp/test_support/raw_http.hpp"
#include "core/mcp/test_support/test_tools.hpp"
#include "support/rt_test.hpp"

namespace core::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using raw_http::Client;
using Clock = std::chrono::steady_clock;

// Doubled braces are literal ones in the format: ping(3) gives
// {"id":3,"jsonrpc":"2.0","method":"ping"}.
std::string ping(int id) { return fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":"ping"}})", id); }

// A request with exactly these lines; `body` is sent after them (possibly
// not at all: the head may announce more than is sent).
std::string raw(std::string_view request_line, std::vector<std::string> headers, std::string_view body = "") {
  std::string out = std::string(request_line) + "\r\n";
  for (auto& h : headers) out += h + "\r\n";
  // The empty line ends the head. No Content-Length is added, so a case can leave it out or
  // announce a false one.
  return out + "\r\n" + std::string(body);
}

class McpServerTest : public ::testing::Test {
 protected:
  // Asks for port 0, so the system picks a free one and test runs do not collide. The number is
  // known only after bind(), which is why port_ is read then and before serving starts.
  void start(ServerLimits limits = {}) {
    McpDeps deps = test_tools::deps(events_ring::EventsRing::create(), "/ws");
    // Taken before deps is moved into the router.
    events_ = deps.events;
    server_.emplace(McpRouter{std::move(deps), test_tools::kTools, "1.2.3"}, 0, limits);
    ASSERT_EQ(server_->bind(), std::nullopt);
    port_ = server_->port();
    serving_ = boost::asio::co_spawn(rt::executor(), McpServer::serve(*server_), boost::asio::use_future);
  }

  void TearDown() override {
    // A test that skipped before start() has no server to stop.
    if (!server_) return;
    server_->stop();
    // Waits for the serving coroutine to finish before the fixture's members are destroyed. The
    // limit turns a server that does not stop into a failure instead of a hang.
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
    // Pads the JSON to the limit exactly; the 2 taken off is the closing quote and brace.
    return head + std::string(2'097'152 - head.size() - 2, 'x') + "\"}";
  }();
  ASSERT_EQ(exact_2mib.size(), 2'097'152u);
  // One chunk of 2'097'153 bytes, whose size line is 200001 in hexadecimal, followed by the chunk
  // of size 0 that ends the body. No length is announced, so the server can notice the excess only
  // while reading.
  const std::string chunk_over_2mib = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", 2'097'153, std::string(2'097'153, ' '));
  // body_start is compared as a prefix, so the JSON parser's own wording after "Failed to parse
  // the request body as JSON: " is not fixed here. keeps_connection tells whether the same
  // connection must serve another request afterwards.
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
    // A fresh connection for each case, since several of them end theirs.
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
      // Where the announced body was never sent, the server could not tell the missing bytes from
      // the start of a next request.
      EXPECT_TRUE(client.closed_by_server()) << c.name;
      continue;
    }
    // Still served afterwards.
    ASSERT_TRUE(client.send(raw_http::post(port_, ping(99)))) << c.name;
    // The answer must carry id 99. Bytes left over from the case's own request would spoil this
    // one.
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
  // Both answers are read from the same connection, so this also shows that the bytes of the
  // second request were not lost while the first was handled.
  for (int id = 4; id <= 5; ++id) {
    auto answer = client.read_answer();
    ASSERT_TRUE(answer) << id;
    EXPECT_EQ(json::parse(answer->body)["id"], id);
  }
  // An explicit Connection: close is still answered before the server ends the connection.
  ASSERT_TRUE(client.send(raw_http::post(port_, ping(6), "Connection: close\r\n")));
  auto last = client.read_answer();
  ASSERT_TRUE(last);
  EXPECT_EQ(json::parse(last->body)["id"], 6);
  EXPECT_TRUE(client.closed_by_server());
}

// The two limits are far enough apart to tell which one ended a connection: 300 ms for a request
// to arrive and 1500 ms for a pause between requests.
TEST_F(McpServerTest, ReceiveAndIdleLimitsEndConnections) {
  ServerLimits limits;
  limits.receive = 300ms;
  limits.idle = 1500ms;
  start(limits);
  // Measures from the call, a little after the server's own timer may have started, so the lower
  // bounds used below are somewhat under the limits.
  auto closed_after = [](Client& client) {
    const auto t0 = Clock::now();
    EXPECT_TRUE(client.closed_by_server());
    return Clock::now() - t0;
  };

  // Nothing sent: the first request had `receive` to arrive.
  Client silent(port_);
  auto waited = closed_after(silent);
  EXPECT_GE(waited, 250ms);
  // Below the idle limit of 1500 ms, so it cannot have been that limit that closed the connection.
  EXPECT_LT(waited, 1200ms);

  // Half a request.
  Client halting(port_);
  // The empty line that would end the head is missing, so the request stays incomplete.
  ASSERT_TRUE(halting.send("POST /mcp HTTP/1.1\r\nHost: localhost\r\n"));
  waited = closed_after(halting);
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 1200ms);

  // Kept alive, a request begun has `receive` to arrive whole.
  Client resting(port_);
  ASSERT_TRUE(resting.send(raw_http::post(port_, ping(1))));
  ASSERT_TRUE(resting.read_answer());
  // The earlier complete request must not give this half one the longer idle limit.
  ASSERT_TRUE(resting.send("POST /mcp HTTP/1.1\r\nHost: localhost\r\n"));
  waited = closed_after(resting);
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 1200ms);

  // Kept alive: a pause longer than `receive` is fine, up to `idle`.
  Client pausing(port_);
  ASSERT_TRUE(pausing.send(raw_http::post(port_, ping(1))));
  ASSERT_TRUE(pausing.read_answer());
  // 700 ms lies between the two limits: a server that applied the receive limit to the pause would
  // have closed by now.
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(pausing.send(raw_http::post(port_, ping(2))));
  auto second = pausing.read_answer();
  ASSERT_TRUE(second);
  EXPECT_EQ(json::parse(second->body)["id"], 2);
  waited = closed_after(pausing);
  // The idle time counts anew after the second answer. The upper bound is wide to allow for a busy
  // machine.
  EXPECT_GE(waited, 1400ms);
  EXPECT_LT(waited, 4s);
}

// The tool sleeps for 800 ms, longer than both limits set here, so an answer shows that neither
// runs while a call is being worked on.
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
  // The tool's result is itself JSON carried as text, hence the escaped quotes inside the string.
  EXPECT_EQ(answer->body, R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"slept\":800}","type":"text"}]}})");
}

TEST_F(McpServerTest, ServesAtMost64ConnectionsAtOnce) {
  start();
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 64; ++i) {
    open.push_back(std::make_unique<Client>(port_));
    // Waiting for each answer proves that the server has accepted the connection. The clients stay
    // in the vector so that all 64 remain open.
    ASSERT_TRUE(open.back()->send(raw_http::post(port_, ping(i))));
    ASSERT_TRUE(open.back()->read_answer()) << i;
  }
  // The 65th waits in the listen queue ...
  Client waiting(port_);
  // Connecting succeeds even so, because the kernel completes the handshake before the server
  // accepts; only the missing answer shows that the connection waits.
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.send(raw_http::post(port_, ping(65))));
  EXPECT_FALSE(waiting.readable_within(300ms));
  // ... until another connection ends.
  open.front()->close();
  // The request was sent before the place became free, so it must have been kept and is answered
  // without being sent again.
  auto answer = waiting.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(answer->body)["id"], 65);
}

// A program of another account on this machine gets no answer; the user's
// own programs do.
TEST_F(McpServerTest, ServesOnlyTheUsersOwnPrograms) {
  // Both skips come before start(), so teardown finds no server.
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  // getpwnam returns a pointer to storage that a later call may overwrite, so the numbers are
  // copied out.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  start();
  // Built before the fork: another thread may hold the heap's lock at that moment, and in the
  // child nobody would ever release it.
  const std::string request = raw_http::post(port_, ping(1));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The groups are changed before the user, since after setuid the process no longer has the right
  // to change them. The child leaves through _exit, which skips the exit handlers and stream
  // flushing that belong to the parent.
  if (child == 0) {
    // Only system calls from here on: the parent has other threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(10);
    Client client(port_, 5s);
    if (!client.connected()) ::_exit(11);
    if (!client.send(request)) ::_exit(0);  // reset before the request: refused
    char c;
    // An orderly end (0) or a reset both count as refused. A single byte received is enough to
    // show that the server answered.
    const ssize_t n = ::recv(client.fd(), &c, 1, 0);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : n > 0 ? 1 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has a meaning only if the child exited by itself and was not killed by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered; 10: no switch; 11: no connection; 12: no end within 5 s";

  // The same request from the test's own account must be served, so the refusal above cannot come
  // from a server that answers nobody.
  Client own(port_);
  ASSERT_TRUE(own.send(request));
  auto answer = own.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
}

TEST_F(McpServerTest, TheBoundPortIsThePortInForce) {
  start();
  EXPECT_NE(port_, 0);
  // port_in_force() is called without the server, so the bound port must have been published
  // beyond the object itself.
  EXPECT_EQ(port_in_force(), port_);
}

// A port another program holds: serve() returns the failure at once, and
// the event log says so too (agents keep calling that port).
TEST(McpServerBind, AFailedBindIsReturnedAndLogged) {
  // Must stay alive to the end of the test, because it keeps the port occupied.
  const raw_http::HeldPort holder;
  const std::uint16_t taken = holder.port();
  ASSERT_NE(taken, 0);

  McpDeps deps = test_tools::deps(events_ring::EventsRing::create());
  // deps is copied here, not moved, so that its event ring can be read after the failure.
  McpServer server(McpRouter{deps, test_tools::kTools, "1.2.3"}, taken);
  // bind() is not called first: serve() has to bind by itself and return the failure. The expected
  // number 98 is the Linux value for an address in use.
  const std::string failure = test_support::finish(McpServer::serve(server));
  EXPECT_EQ(failure, fmt::format("listen on 127.0.0.1:{}: Address already in use (os error 98)", taken));
  // Asks for up to ten entries, so a failure logged twice would show in the size.
  const auto logged = deps.events->tail(10);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].category, models::LogCategory::Agent);
  EXPECT_EQ(logged[0].level, models::LogLevel::Error);
  EXPECT_NE(logged[0].message.find(failure), std::string::npos) << logged[0].message;
  // A failed bind leaves the port at 0, not at the number that was asked for.
  EXPECT_EQ(server.port(), 0);
}

}  // namespace
}  // namespace core::mcp
