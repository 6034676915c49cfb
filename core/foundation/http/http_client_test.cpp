/*
 * Runs the client against loopback servers whose replies each test scripts, then checks what came
 * back, what the server saw and, where a limit is involved, how long it took. Table tests with a
 * server start a fresh one for each case and pass through `fetch` for a response or `failure` for
 * an error text. Tests that need several requests in flight spawn them on the shared runtime and
 * hold the server's replies behind a gate until all have arrived. The status line and exit handler
 * tests need no server.
 */
#include "core/foundation/http/http_client.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>


#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "core/foundation/http/curl_handles.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/rt_test.hpp"

namespace core::http {
namespace {

using namespace std::chrono_literals;
using test_support::finish;
using test_support::HttpReply;
using test_support::HttpServer;
using test_support::SeenRequest;

// Requests to the loopback server never go through a proxy of the
// environment.
class HttpClient : public ::testing::Test {
 protected:
  // libcurl reads either spelling, and "*" switches the proxy off for every host.
  HttpClient() { env_.set("no_proxy", "*").set("NO_PROXY", "*"); }

  // Goes through the coroutine `get`, so the tests cover the path with a thread of its own, not
  // just the blocking call. An HttpError comes out of `finish` unchanged, which `failure` relies
  // on.
  static Response fetch(Request request) { return finish(get(std::move(request))); }
  // The HttpError text of a request that must fail before a response.
  static std::string failure(Request request) {
    try {
      fetch(std::move(request));
    } catch (const HttpError& e) {
      return e.what();
    }
    // Reached when a response came after all: the caller's comparison then fails with a readable
    // text. Exceptions other than HttpError are not caught here.
    return "(no failure)";
  }

  test_support::ScopedEnv env_;
};

TEST_F(HttpClient, GivesStatusReasonAndBodyAndSendsTheCallersHeaders) {
  struct Case {
    const char* what;
    HttpReply reply;
    // The phrase expected from the client. It stands apart from the reply's own because the two
    // differ where the server sends none: 404 with an empty phrase must give "Not Found".
    std::string reason;
  } cases[] = {
      {"success", {.status = 200, .reason = "OK", .body = "hello"}, "OK"},
      {"the server's own phrase", {.status = 404, .reason = "Gone Fishing", .body = "no"}, "Gone Fishing"},
      {"no phrase: the standard one", {.status = 404, .reason = "", .body = "no"}, "Not Found"},
      {"no phrase for an unknown code", {.status = 599, .reason = "", .body = "x"}, ""},
      {"an empty body", {.status = 204, .reason = "No Content", .body = ""}, "No Content"},
  };
  for (const auto& c : cases) {
    // A server for each case, so that `requests()` below holds this case's request alone.
    HttpServer server([&](const SeenRequest&) { return c.reply; });
    const auto r = fetch({.url = server.url("/a/b%20c?x=1"), .headers = {{"User-Agent", "lunaric-desktop"}}});
    EXPECT_EQ(r.status, c.reply.status) << c.what;
    EXPECT_EQ(r.reason, c.reason) << c.what;
    EXPECT_EQ(r.body, c.reply.body) << c.what;
    EXPECT_EQ(r.body_error, std::nullopt) << c.what;
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u) << c.what;
    // The escape and the query reach the server as written: "%20" is neither decoded nor escaped
    // again.
    EXPECT_EQ(seen[0].line, "GET /a/b%20c?x=1 HTTP/1.1") << c.what;
    EXPECT_EQ(seen[0].header("user-agent"), "lunaric-desktop") << c.what;
  }
}

TEST_F(HttpClient, FollowsRedirectsToTheFinalResponse) {
  // "/old" leads to "/new", which gets the plain 200 at the end; "/loop" leads to itself and never
  // gets there.
  HttpServer server([](const SeenRequest& r) {
    if (r.target() == "/old")
      return HttpReply{.status = 302, .reason = "Found", .body = "moved", .headers = {{"Location", "/new"}}};
    if (r.target() == "/loop")
      return HttpReply{.status = 307, .reason = "Temporary Redirect", .headers = {{"Location", "/loop"}}};
    return HttpReply{.status = 200, .reason = "OK", .body = "final"};
  });
  const auto r = fetch({.url = server.url("/old")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.reason, "OK");
  EXPECT_EQ(r.body, "final");
  const auto seen = server.requests();
  // The redirect and its target are two requests, while the response holds the second one's body
  // only: "final", not "moved".
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target(), "/new");

  // Heads did arrive here, but none was final: after ten redirects the next answer is a 307 again,
  // so the request fails with an exception instead of giving that 307 as its response.
  EXPECT_EQ(failure({.url = server.url("/loop")}), "Maximum (10) redirects followed");
}

TEST_F(HttpClient, ARequestThatGetsNoHeadFailsWithLibcurlsText) {
  // A port nothing listens on: bound, then closed.
  std::uint16_t closed_port = 0;
  {
    HttpServer gone([](const SeenRequest&) { return HttpReply{}; });
    // Read while the server still lives; the end of the block closes the port.
    closed_port = gone.port();
  }
  const std::string refused = failure({.url = fmt::format("http://127.0.0.1:{}/x", closed_port)});
  // Only the start is compared, since the rest of the text holds the elapsed milliseconds, which
  // vary.
  EXPECT_TRUE(refused.starts_with(fmt::format("Failed to connect to 127.0.0.1 port {}", closed_port))) << refused;

  // The first three URLs have no scheme, and the URL parser refuses them. The file URL does parse,
  // and is turned down because only http and https are allowed, hence the different text.
  struct Case {
    const char* url;
    std::string failure;
  } cases[] = {
      {"", "Bad scheme"},
      {"/stable/targets.json", "Bad scheme"},
      {"127.0.0.1/targets.json", "Bad scheme"},
      {"file:///etc/hostname", "Protocol \"file\" not supported or disabled in libcurl"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure({.url = c.url}), c.failure) << "url: " << c.url;
}

TEST_F(HttpClient, TheTimeLimitCoversTheWholeRequest) {
  // The reply is held back far longer than the limit of 300 ms, so only the limit can end the
  // request in time.
  HttpServer server([](const SeenRequest&) { return HttpReply{.body = "late", .delay = 5s}; });
  const auto start = std::chrono::steady_clock::now();
  const std::string text = failure({.url = server.url("/slow"), .time_limit = 300ms});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(text.starts_with("Operation timed out after")) << text;
  // The lower bound leaves 50 ms of slack under the limit. The upper one stays below the server's
  // delay of 5 s, which shows that the client gave up and did not wait for the reply.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST_F(HttpClient, ABodyThatCannotBeReadWholeIsReportedWithTheHead) {
  constexpr std::size_t cap = 1000;
  const std::string over = "response body is larger than the limit of 1000 bytes";
  struct Case {
    const char* what;
    HttpReply reply;
    // Nothing when the body must arrive whole. The rows step over the edge: 1000 bytes pass and
    // 1001 fail. Without a declared length, the 50000 bytes can only be counted as they come in.
    // In the last row 5 of 100 declared bytes arrive, which leaves the 95 of the text.
    std::optional<std::string> body_error;
  } cases[] = {
      {"exactly the cap", {.body = std::string(cap, 'a')}, std::nullopt},
      {"a declared length over the cap", {.status = 404, .reason = "Not Found", .body = std::string(cap + 1, 'a')},
       over},
      {"an undeclared length over the cap", {.body = std::string(cap * 50, 'a'), .content_length = false}, over},
      {"a connection closed early", {.body = "short", .declared_length = 100},
       "transfer closed with 95 bytes remaining to read"},
  };
  for (const auto& c : cases) {
    HttpServer server([&](const SeenRequest&) { return c.reply; });
    const auto r = fetch({.url = server.url("/big"), .body_max = cap});
    EXPECT_EQ(r.status, c.reply.status) << c.what;
    EXPECT_EQ(r.reason, c.reply.reason) << c.what;
    EXPECT_EQ(r.body_error, c.body_error) << c.what;
    // Neither the cap nor a broken connection may be taken for a silence of the peer.
    EXPECT_FALSE(r.body_stalled) << c.what;
    // What is kept of a body that failed is not checked here; the status and reason above must be
    // right in either case.
    if (!c.body_error) {
      EXPECT_EQ(r.body, c.reply.body) << c.what;
    }
  }
}

// The header fields are the final response's: a redirect's own fields are
// not among them.
TEST_F(HttpClient, GivesTheFinalResponsesHeaderFields) {
  HttpServer server([](const SeenRequest& r) {
    if (r.target() == "/old")
      return HttpReply{.status = 302, .reason = "Found", .headers = {{"Location", "/new"}, {"X-Hop", "1"}}};
    // Two fields whose names differ only in case, to show that the first one wins (0, not 7), and
    // an empty value, which must be told apart from a missing field.
    return HttpReply{.status = 403,
                     .reason = "Forbidden",
                     .body = "limited",
                     .headers = {{"X-RateLimit-Remaining", " 0 "}, {"x-ratelimit-remaining", "7"}, {"X-Empty", ""}}};
  });
  const auto r = fetch({.url = server.url("/old")});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header("x-ratelimit-remaining"), std::optional<std::string_view>("0"));
  EXPECT_EQ(r.header("X-EMPTY"), std::optional<std::string_view>(""));
  // Both of these fields were on the 302 only, so finding one would mean that the heads had been
  // mixed.
  EXPECT_EQ(r.header("x-hop"), std::nullopt);
  EXPECT_EQ(r.header("location"), std::nullopt);
  // The start of a name is no match: the whole name must be equal.
  EXPECT_EQ(r.header("x-ratelimit"), std::nullopt);
  const auto length = r.header("content-length");
  ASSERT_TRUE(length.has_value());
  // The server adds this field itself: "limited" has 7 bytes.
  EXPECT_EQ(*length, "7");
}

// A caller that checks where redirects lead gets each one as the response.
TEST_F(HttpClient, CanLeaveRedirectsToTheCaller) {
  HttpServer server([](const SeenRequest& r) {
    if (r.target() == "/old")
      return HttpReply{.status = 302, .reason = "Found", .body = "moved", .headers = {{"Location", "/new"}}};
    return HttpReply{.body = "final"};
  });
  const auto r = fetch({.url = server.url("/old"), .follow_redirects = false});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.body, "moved");
  EXPECT_EQ(r.header("location"), std::optional<std::string_view>("/new"));
  // One request only: the Location was reported and not fetched.
  EXPECT_EQ(server.requests().size(), 1u);
}

// The silence limit counts from the connection and from every byte; the
// body's cap says when it was the cause.
TEST_F(HttpClient, ASilentPeerEndsTheRequestAtTheIdleLimit) {
  struct Case {
    const char* what;
    HttpReply reply;
    // Each case sets either this or `body_error`. It depends on whether the silence falls before
    // the head or after it: in the second row 4 of 10 declared bytes come, then nothing.
    std::optional<std::string> failure;     // no response at all
    std::optional<std::string> body_error;  // else the body's
  } cases[] = {
      {"no head", {.body = "late", .delay = 20s}, "no data received for 250 ms", std::nullopt},
      {"a body that stops", {.body = "half", .declared_length = 10, .hold_open = 20s}, std::nullopt,
       "no data received for 250 ms"},
  };
  for (const auto& c : cases) {
    HttpServer server([&](const SeenRequest&) { return c.reply; });
    const auto start = std::chrono::steady_clock::now();
    // Only the idle limit is set, so no other limit of the request can be what ends it.
    const Request request{.url = server.url("/x"), .idle_limit = 250ms};
    if (c.failure) {
      EXPECT_EQ(failure(request), *c.failure) << c.what;
    } else {
      const auto r = fetch(request);
      EXPECT_EQ(r.body_error, c.body_error) << c.what;
      EXPECT_FALSE(r.body_over_limit) << c.what;
      EXPECT_TRUE(r.body_stalled) << c.what;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // The clock starts before the connection does, so the time taken cannot be less than the
    // limit. The upper bound is far below the 20 s for which the server stays silent.
    EXPECT_GE(took, 250ms) << c.what;
    EXPECT_LT(took, 5s) << c.what;
  }
  // A whole second: written in seconds.
  HttpServer slow([](const SeenRequest&) { return HttpReply{.body = "late", .delay = 20s}; });
  EXPECT_EQ(failure({.url = slow.url("/x"), .idle_limit = 1s}), "no data received for 1 s");
}

TEST_F(HttpClient, SaysWhenTheBodyWasOverTheCap) {
  struct Case {
    const char* what;
    HttpReply reply;
    // True only where the cap ended the transfer. With a cap of 100, a declared 101 is over and
    // exactly 100 is not; a body cut short has a `body_error` but is not over.
    bool over;
  } cases[] = {
      {"declared over", {.body = std::string(101, 'a')}, true},
      {"streamed without end", {.body = std::string(64, 'a'), .content_length = false, .endless = true}, true},
      {"cut short", {.body = "short", .declared_length = 50}, false},
      {"within", {.body = std::string(100, 'a')}, false},
  };
  for (const auto& c : cases) {
    HttpServer server([&](const SeenRequest&) { return c.reply; });
    const auto r = fetch({.url = server.url("/x"), .body_max = 100});
    EXPECT_EQ(r.body_over_limit, c.over) << c.what;
    // Holds for the endless body too: the chunk that would pass the cap is not kept.
    EXPECT_LE(r.body.size(), 100u) << c.what;
  }
}

TEST_F(HttpClient, SendsTheMethodAndTheBodyItIsGiven) {
  struct Case {
    const char* what;
    std::string method;
    std::optional<std::string> body;
    std::string line;
    // The Content-Length the server must see, or nothing when the field must be absent. An empty
    // body that is set sends "0", unlike no body at all; {"a":1} is 7 bytes.
    std::optional<std::string> length;
  } cases[] = {
      {"a POST with a body", "POST", R"({"a":1})", "POST /x HTTP/1.1", "7"},
      {"a DELETE without one", "DELETE", std::nullopt, "DELETE /x HTTP/1.1", std::nullopt},
      {"a PUT with an empty one", "PUT", "", "PUT /x HTTP/1.1", "0"},
      {"a GET", "GET", std::nullopt, "GET /x HTTP/1.1", std::nullopt},
  };
  for (const auto& c : cases) {
    HttpServer server([](const SeenRequest&) { return HttpReply{.body = "done"}; });
    const auto r = fetch({.url = server.url("/x"),
                          .method = c.method,
                          .body = c.body,
                          .headers = {{"Content-Type", "application/json"}}});
    EXPECT_EQ(r.body, "done") << c.what;
    ASSERT_EQ(server.requests().size(), 1u) << c.what;
    EXPECT_EQ(server.requests()[0].line, c.line) << c.what;
    EXPECT_EQ(server.requests()[0].header("Content-Length"), c.length) << c.what;
  }
}

// The cookie a server set reaches every request of the session, also those
// running at the same time on handles of their own, and no other request.
TEST_F(HttpClient, RequestsOfOneSessionShareItsCookies) {
  test_support::ReplyGate gate;
  HttpServer server(
      [&](const SeenRequest& r) {
        // The login is answered without the gate, so its cookie is stored before the other
        // requests start. These wait, then get their own Cookie header back as the body.
        if (r.target() == "/login") return HttpReply{.headers = {{"Set-Cookie", "sid=abc; Path=/; HttpOnly"}}};
        gate.wait();
        return HttpReply{.body = r.header("Cookie").value_or("(none)")};
      },
      test_support::Connections::concurrent);
  const auto session = Session::make();
  fetch({.url = server.url("/login"), .session = session});

  std::vector<std::future<Response>> pending;
  // Two requests with the session and one without, which must not see the cookie.
  for (const auto& s : {session, session, std::shared_ptr<Session>()})
    pending.push_back(boost::asio::co_spawn(core::rt::executor(), send({.url = server.url("/a"), .session = s}),
                                            boost::asio::use_future));
  // All three are at the server at once, so none can have waited for another's connection to
  // become free.
  ASSERT_TRUE(gate.wait_for_waiters(3));
  gate.open();
  std::vector<std::string> cookies;
  // Read in the order they were started, so the expected list does not depend on which one ends
  // first.
  for (auto& p : pending) cookies.push_back(p.get().body);
  EXPECT_EQ(cookies, (std::vector<std::string>{"sid=abc", "sid=abc", "(none)"}));
}

// Requests to a host that keeps them waiting, more of them than the shared
// blocking pool has threads, leave the pool free for other work.
TEST_F(HttpClient, WaitingRequestsHoldNoneOfTheSharedBlockingPool) {
  test_support::ReplyGate gate;
  HttpServer stalled(
      [&gate](const SeenRequest&) {
        gate.wait();
        return HttpReply{.body = "late"};
      },
      test_support::Connections::concurrent);
  // More than the pool could carry: with 4 threads this makes 9 requests. If they ran on the pool,
  // at most 4 would reach the server and the wait for all of them below would fail.
  const int requests = 2 * static_cast<int>(core::rt::Runtime::shared().blocking_threads()) + 1;
  std::vector<std::future<Response>> pending;
  for (int i = 0; i < requests; ++i)
    pending.push_back(boost::asio::co_spawn(core::rt::executor(), send({.url = stalled.url("/slow")}),
                                            boost::asio::use_future));
  ASSERT_TRUE(gate.wait_for_waiters(requests));

  auto job = [] { return 42; };
  auto ran = boost::asio::co_spawn(core::rt::executor(), core::rt::spawn_blocking(job), boost::asio::use_future);
  // The result is kept and checked only after the gate opens, so that the waiting requests are let
  // go whatever it is.
  const bool ran_meanwhile = ran.wait_for(20s) == std::future_status::ready;
  gate.open();
  EXPECT_TRUE(ran_meanwhile) << "a blocking job waited for the requests";
  for (auto& p : pending) {
    ASSERT_EQ(p.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(p.get().body, "late");
  }
}

// libcurl takes the session's lock around its cookie store: while it is
// held elsewhere, a request of the session waits.
TEST_F(HttpClient, ARequestWaitsWhileTheSessionsCookiesAreLocked) {
  HttpServer server([](const SeenRequest& r) {
    // Gives back the Cookie header it received, so the body shows whether the session's cookie was
    // sent.
    return HttpReply{.body = r.header("Cookie").value_or("(none)"), .headers = {{"Set-Cookie", "sid=abc; Path=/"}}};
  });
  const auto session = Session::make();
  fetch({.url = server.url("/login"), .session = session});
  // Declared outside the locked call, because the request can end only after the lock is released.
  std::future<Response> pending;
  session->with_cookies_locked([&] {
    pending = boost::asio::co_spawn(core::rt::executor(), send({.url = server.url("/a"), .session = session}),
                                    boost::asio::use_future);
    // Must be checked inside the callback: the lock is held only until it returns. A timeout here
    // means that the request is still waiting.
    EXPECT_EQ(pending.wait_for(test_support::kQuiet * 3), std::future_status::timeout);
  });
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(pending.get().body, "sid=abc");
}

TEST(HttpStatusLine, ReadsTheCodeAndThePhraseAsWritten) {
  struct Case {
    const char* line;
    // Nothing when the line must be refused, as for codes of two or four digits. In the accepted
    // rows, spaces after the phrase are dropped, and the byte e9, which is not UTF-8 on its own,
    // becomes the replacement character ef bf bd.
    std::optional<int> status;
    std::string reason;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\n", 404, "Not Found"},
      {"HTTP/1.0 200 OK", 200, "OK"},
      {"HTTP/2 200 \r\n", 200, ""},
      {"HTTP/2 503\r\n", 503, ""},
      {"HTTP/1.1 418 I'm a teapot  \r\n", 418, "I'm a teapot"},
      {"HTTP/1.1 200 caf\xe9\r\n", 200, "caf\xef\xbf\xbd"},
      {"HTTP/1.1 20 OK\r\n", std::nullopt, ""},
      {"HTTP/1.1 2000 OK\r\n", std::nullopt, ""},
      {"Content-Length: 5\r\n", std::nullopt, ""},
      {"\r\n", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_status_line(c.line);
    ASSERT_EQ(parsed.has_value(), c.status.has_value()) << c.line;
    if (!parsed) continue;
    EXPECT_EQ(parsed->status, *c.status) << c.line;
    EXPECT_EQ(parsed->reason, c.reason) << c.line;
  }
}

// A transfer may still run on a thread of its own while the process exits:
// libcurl's TLS library must still work after every exit handler has run.
// The last handler to run is one registered before the first transfer.
TEST(HttpGlobalSetUp, TheTlsLibraryOutlivesTheExitHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, set up from its start
  // Exit handlers run in reverse order of registration, so the one registered ahead of
  // `global_init_once` runs after any that the set-up adds. The exit code 1 is never the result if
  // that handler runs, since it ends the process with a code of its own.
  EXPECT_EXIT(
      {
        std::atexit([] {
          unsigned char bytes[16];
          // RAND_bytes gives 1 on success, which becomes the expected code 0. `_Exit` leaves at
          // once, without running handlers again.
          std::_Exit(RAND_bytes(bytes, sizeof bytes) == 1 ? 0 : 3);
        });
        detail::global_init_once();
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace core::http
