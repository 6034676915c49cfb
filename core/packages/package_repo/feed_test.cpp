/*
 * Runs the feed against loopback HTTP servers and fixed inputs, comparing results and failure
 * texts. Many tests loop over a table of cases and print the case's label on a mismatch, with
 * failure_of turning a thrown error into its text. The Feeds fixture isolates home and proxy
 * settings; FeedCaches adds a served site, a Feed and a clock moved by hand, so expiry is checked
 * without waiting. In the cache tests the order of steps counts, as each builds on the entries and
 * hit counts left by the ones before.
 */
#include "core/packages/package_repo/feed.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/rpm_repo.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace core::package_repo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FeedSite;
using test_support::finish;
using test_support::HttpReply;
using test_support::HttpServer;
using test_support::SeenRequest;

// Catches core::Error, the base of FeedError and GetFailed. An exception of another kind escapes
// and fails the test instead of passing as an expected text.
template <class F>
std::string failure_of(F f) {
  try {
    f();
  } catch (const core::Error& e) {
    return e.what();
  }
  // A fixed marker for success lets the tables compare one string whether or not a failure was
  // expected, and makes a missing failure easy to read in the output.
  return "(no failure)";
}

// Requests to loopback never go through a proxy of the environment, and the
// home is the test's own.
class Feeds : public ::testing::Test {
 protected:
  Feeds() {
    env_.set("HOME", home_.path().string())
        .set("XDG_CONFIG_HOME", (home_.path() / ".config").string())
        .set("no_proxy", "*")
        .set("NO_PROXY", "*")
        .unset("http_proxy")
        .unset("https_proxy")
        .unset("HTTPS_PROXY")
        .unset("ALL_PROXY")
        .unset("all_proxy");
  }

  // finish drives the coroutine to its end, so tests can call it like an ordinary function and see
  // what it throws.
  static std::string get(std::string url, std::size_t cap, Limits limits = {}) {
    return finish(get_bytes(std::move(url), cap, limits));
  }
  static std::string get_failure(std::string url, std::size_t cap, Limits limits = {}) {
    // The address is moved out inside the lambda, which is fine because failure_of calls it once.
    return failure_of([&] { get(std::move(url), cap, limits); });
  }

  // Declared before env_, so the directory exists before the variables point to it and is removed
  // only after env_ is destroyed.
  test_support::TempDir home_;
  test_support::ScopedEnv env_;
};

TEST_F(Feeds, TheBaseAddressComesFromTheEnvironmentWithoutTrailingSlashes) {
  // A `value` of nullopt means the variable is unset, which differs from set but empty, though
  // both give the default. The byte \xff cannot occur in UTF-8, so that value is dropped as a
  // whole and not repaired.
  struct Case {
    const char* what;
    std::optional<std::string> value;
    std::string base;
  } cases[] = {
      {"unset", std::nullopt, "https://repo.lunaric.dev"},
      {"as given", "https://mirror.example/feed", "https://mirror.example/feed"},
      {"three trailing slashes", "https://mirror.example/feed///", "https://mirror.example/feed"},
      {"only white space", " \t\n", "https://repo.lunaric.dev"},
      {"empty", "", "https://repo.lunaric.dev"},
      {"only slashes: empty", "///", ""},
      {"a blank after the last slash stops the removal", "https://m.example/ ", "https://m.example/ "},
      {"white space around is kept", " https://m.example", " https://m.example"},
      {"not UTF-8", "https://m.example/\xff", "https://repo.lunaric.dev"},
  };
  for (const auto& c : cases) {
    // Every case sets or unsets the variable itself, so neither the surrounding environment nor
    // the case before can decide the result.
    test_support::ScopedEnv env;
    if (c.value)
      env.set("LUNARIC_REPO_URL", *c.value);
    else
      env.unset("LUNARIC_REPO_URL");
    EXPECT_EQ(base_url(), c.base) << c.what;
  }
}

TEST_F(Feeds, AddressesEncodeEachNameAsOnePathSegment) {
  const std::string base = "https://repo.example";
  // A segment that is only dots has them encoded, as ".." becomes "%2E%2E". In "../x" encoding the
  // slash is enough: "..%2Fx" is one segment and no longer a step upwards. The last case shows
  // that an upper-case scheme is taken as a relative path.
  struct Case {
    const char* what;
    std::string got;
    std::string expected;
  } cases[] = {
      {"targets", targets_url(base, "scarthgap", "stable"), "https://repo.example/scarthgap/stable/targets.json"},
      {"a release that climbs", targets_url(base, "..", "stable"), "https://repo.example/%2E%2E/stable/targets.json"},
      {"a channel with a slash, query and fragment", targets_url(base, "1.0", "a/b?c=d#e"),
       "https://repo.example/1.0/a%2Fb%3Fc%3Dd%23e/targets.json"},
      {"the repository root", repo_root(base, "r", "c", "base"), "https://repo.example/r/c/base"},
      {"a repository with blanks and a dot segment", repo_root(base, ".", "c c", "../x"),
       "https://repo.example/%2E/c%20c/..%2Fx"},
      {"a relative href under the root", primary_url("https://r.example/x", "repodata/p.xml.gz"),
       "https://r.example/x/repodata/p.xml.gz"},
      {"leading slashes stripped", primary_url("https://r.example/x", "///repodata/p.xml.gz"),
       "https://r.example/x/repodata/p.xml.gz"},
      {"an absolute https href unchanged", primary_url("https://r.example/x", "https://cdn.example/p.gz"),
       "https://cdn.example/p.gz"},
      {"an absolute http href unchanged", primary_url("https://r.example/x", "http://cdn.example/p.gz"),
       "http://cdn.example/p.gz"},
      {"the scheme test is case-sensitive", primary_url("https://r.example/x", "HTTPS://cdn.example/p.gz"),
       "https://r.example/x/HTTPS://cdn.example/p.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST_F(Feeds, OnlyHttpsOrPlainHttpToLoopbackIsAllowed) {
  // Shared by both tables below, because a refused redirect target gets the same text as a refused
  // first address.
  const std::string http_refused = "plain http is allowed only to a loopback host; use https";
  struct Case {
    const char* url;
    std::optional<std::string> refusal;
  } cases[] = {
      {"https://repo.example/a", std::nullopt},
      {"HTTPS://repo.example/a", std::nullopt},
      {"http://127.0.0.1:8080/a", std::nullopt},
      {"http://127.9.9.9/a", std::nullopt},
      {"http://localhost/a", std::nullopt},
      {"http://LOCALHOST:1/a", std::nullopt},
      {"http://[::1]:8080/a", std::nullopt},
      {"http://[::ffff:127.0.0.1]/a", std::nullopt},
      {"http://repo.example/a", http_refused},
      {"http://10.0.0.1/a", http_refused},
      {"http://128.0.0.1/a", http_refused},
      {"http://[::2]/a", http_refused},
      {"http://localhost.evil.example/a", http_refused},
      {"http://127.0.0.1.evil.example/a", http_refused},
      {"ftp://repo.example/a", "only https is allowed, not ftp"},
      {"file:///etc/passwd", "only https is allowed, not file"},
      {"/no/scheme", std::nullopt},  // left to the client, which refuses it
  };
  for (const auto& c : cases) EXPECT_EQ(address_refusal(c.url), c.refusal) << c.url;

  struct Redirect {
    const char* from;
    const char* to;
    std::optional<std::string> refusal;
  } redirects[] = {
      {"https://a.example/x", "https://b.example/y", std::nullopt},
      {"http://127.0.0.1/x", "https://b.example/y", std::nullopt},
      {"http://127.0.0.1/x", "http://127.0.0.1:81/y", std::nullopt},
      {"https://a.example/x", "http://127.0.0.1/y", "https may not lead to plain http"},
      {"https://a.example/x", "http://b.example/y", "https may not lead to plain http"},
      {"http://127.0.0.1/x", "http://b.example/y", http_refused},
      {"http://127.0.0.1/x", "ftp://b.example/y", "only https is allowed, not ftp"},
  };
  for (const auto& r : redirects) EXPECT_EQ(redirect_refusal(r.from, r.to), r.refusal) << r.from << " -> " << r.to;
}

TEST_F(Feeds, GetBytesGivesTheBodyOrTheTextOfWhatWentWrong) {
  // The numbers in the failure texts follow from this: 1001 is cap + 1, the size reported for an
  // undeclared body however long it really is, while a declared length is reported as declared.
  constexpr std::size_t cap = 1000;
  // Each case has either a body or a failure text. The replies with a wrong declared length or an
  // endless body check that the cap holds whatever the server claims; "short" under a declared 100
  // leaves the 95 bytes the client's text mentions.
  struct Case {
    const char* what;
    HttpReply reply;
    std::optional<std::string> body;  // else the failure, with {url} for the address
    std::string failure = "";
  } cases[] = {
      {"success", {.body = "hello"}, "hello"},
      {"exactly the cap", {.body = std::string(cap, 'a')}, std::string(cap, 'a')},
      {"exactly the cap, length not declared", {.body = std::string(cap, 'a'), .content_length = false},
       std::string(cap, 'a')},
      {"a 404 with the standard phrase, whatever the server says", {.status = 404, .reason = "Gone Fishing"},
       std::nullopt, "HTTP 404 Not Found from {url}"},
      {"a 500", {.status = 500, .reason = ""}, std::nullopt, "HTTP 500 Internal Server Error from {url}"},
      {"a code without a phrase", {.status = 599, .reason = "Odd"}, std::nullopt, "HTTP 599 from {url}"},
      {"a redirect without a Location", {.status = 302, .reason = "Found"}, std::nullopt, "HTTP 302 Found from {url}"},
      {"a declared length one over the cap", {.body = std::string(cap + 1, 'a')}, std::nullopt,
       "{url}: content-length 1001 exceeds cap 1000"},
      {"a lie about the length, far over the cap", {.body = "short", .declared_length = 5'000'000'000},
       std::nullopt, "{url}: content-length 5000000000 exceeds cap 1000"},
      {"an undeclared body one over the cap", {.body = std::string(cap + 1, 'a'), .content_length = false},
       std::nullopt, "{url}: body 1001 exceeds cap 1000"},
      {"a body without end and without a length", {.body = std::string(4096, 'z'), .content_length = false,
                                                    .endless = true},
       std::nullopt, "{url}: body 1001 exceeds cap 1000"},
      {"a body without end under a declared length", {.body = std::string(4096, 'z'),
                                                      .declared_length = 1'000'000'000'000, .endless = true},
       std::nullopt, "{url}: content-length 1000000000000 exceeds cap 1000"},
      {"a connection closed early", {.body = "short", .declared_length = 100}, std::nullopt,
       "read body of {url}: transfer closed with 95 bytes remaining to read"},
      {"a status is judged before the length", {.status = 404, .reason = "x", .body = std::string(cap + 1, 'a')},
       std::nullopt, "HTTP 404 Not Found from {url}"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so that its request log holds this case's requests alone.
    HttpServer server([&](const SeenRequest&) { return c.reply; });
    const std::string url = server.url("/feed/r/c/targets.json");
    std::string got;
    // `got` is filled inside the lambda because failure_of returns only the text; it stays empty
    // when the download throws.
    const std::string failure = failure_of([&] { got = get(url, cap); });
    if (c.body) {
      EXPECT_EQ(failure, "(no failure)") << c.what;
      EXPECT_EQ(got, *c.body) << c.what;
    } else {
      // The pattern comes from the table, so fmt needs runtime() to accept it. The address is put
      // in here because the server's port is known only now.
      EXPECT_EQ(failure, fmt::format(fmt::runtime(c.failure), fmt::arg("url", url))) << c.what;
    }
    const auto seen = server.requests();
    // One request exactly: failures are not retried, and the 302 without a Location is not
    // followed. It is an ASSERT because the lines below index the first entry.
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0].line, "GET /feed/r/c/targets.json HTTP/1.1") << c.what;
    EXPECT_EQ(seen[0].header("user-agent"), "lunaric-desktop") << c.what;
  }

  // Nothing listens: the client's own text.
  std::uint16_t closed_port = 0;
  {
    // Started only to learn a free port; the server is gone at the end of the block, so a
    // connection to that port is refused.
    HttpServer gone([](const SeenRequest&) { return HttpReply{}; });
    closed_port = gone.port();
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/x", closed_port);
  // Compares the beginning only, as the end of libcurl's message is not fixed.
  EXPECT_TRUE(get_failure(url, cap).starts_with(fmt::format("GET {}: Failed to connect to 127.0.0.1 port {}", url,
                                                            closed_port)))
      << get_failure(url, cap);
  // An empty base makes an address without a scheme.
  EXPECT_EQ(get_failure("/r/c/targets.json", cap), "GET /r/c/targets.json: Bad scheme");
}

TEST_F(Feeds, RedirectsAreFollowedOnlyWhereAnAddressMayGo) {
  // One handler plays all the redirect cases. "/hop/N" leads to "/hop/N-1" until 0 answers with a
  // body, so "/hop/10" needs ten redirects and eleven requests.
  HttpServer server([](const SeenRequest& r) {
    const std::string t = r.target();
    if (t == "/moved") return HttpReply{.status = 301, .reason = "Moved", .headers = {{"Location", "/final"}}};
    if (t == "/final") return HttpReply{.body = "arrived"};
    if (t == "/outside")
      return HttpReply{.status = 302, .reason = "Found", .headers = {{"Location", "http://repo.example/x"}}};
    if (t == "/elsewhere")
      return HttpReply{.status = 307, .reason = "Temporary Redirect", .headers = {{"Location", "ftp://repo.example/x"}}};
    if (t.starts_with("/hop/")) {
      // Skips the five characters of "/hop/" to read the number.
      const int n = std::stoi(t.substr(5));
      if (n == 0) return HttpReply{.body = "end"};
      return HttpReply{.status = 302, .reason = "Found", .headers = {{"Location", fmt::format("/hop/{}", n - 1)}}};
    }
    return HttpReply{.status = 404, .reason = "Not Found"};
  });
  // The Location "/final" is relative, so arriving there shows that it was resolved against the
  // server's own address, port included.
  EXPECT_EQ(get(server.url("/moved"), 100), "arrived");
  EXPECT_EQ(get(server.url("/hop/10"), 100), "end");  // ten redirects

  // The failure names both addresses: the one asked for at the front, as get_bytes puts it, and
  // the refused target inside the reason.
  const std::string outside = server.url("/outside");
  EXPECT_EQ(get_failure(outside, 100),
            fmt::format("GET {}: redirect to http://repo.example/x refused: plain http is allowed only to a loopback "
                        "host; use https",
                        outside));
  const std::string elsewhere = server.url("/elsewhere");
  EXPECT_EQ(get_failure(elsewhere, 100),
            fmt::format("GET {}: redirect to ftp://repo.example/x refused: only https is allowed, not ftp", elsewhere));
  // The log already holds the requests of the steps above, so only the difference counts. The
  // eleven are /hop/11 down to /hop/1; the last answer points to /hop/0, which would be the
  // eleventh redirect and is not requested.
  const std::size_t before = server.requests().size();
  const std::string eleven = server.url("/hop/11");
  EXPECT_EQ(get_failure(eleven, 100), fmt::format("GET {}: Maximum (10) redirects followed", eleven));
  EXPECT_EQ(server.requests().size() - before, 11u);

  // A plain http address elsewhere is refused before any connection.
  EXPECT_EQ(get_failure("http://repo.example/r/c/targets.json", 100),
            "GET http://repo.example/r/c/targets.json: plain http is allowed only to a loopback host; use https");
}

// A loopback port whose accept queue is full: a new connection gets no
// answer to its first packet.
class UnansweredPort {
 public:
  // The checks are EXPECT and not ASSERT because a gtest ASSERT returns from the function, which a
  // constructor does not allow.
  UnansweredPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in `addr` is 0, so the kernel picks a free one; getsockname then reads it back into
    // `addr`, which the connects below use.
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // On Linux a backlog of 0 still leaves room for one finished connection, which is why a single
    // filler is enough to fill the queue.
    EXPECT_EQ(::listen(listener_, 0), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    // The first connection fills the queue; the others wait unanswered.
    for (int i = 0; i < 3; ++i) {
      // Non-blocking, as connects that get no answer would otherwise hold up the constructor.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
      if (i == 0) {
        // Waits up to 5 s for the first connection to finish before starting the others, so the
        // queue is known to be full when the test uses the port.
        pollfd p{fd, POLLOUT, 0};
        EXPECT_EQ(::poll(&p, 1, 5000), 1) << "the first connection was not made";
      }
    }
  }
  ~UnansweredPort() {
    for (const int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(Feeds, AStalledFeedFailsAtItsTimeLimits) {
  // Far below the 20 s for which the servers stay silent, so a failure within 5 s can only come
  // from the client's own limit.
  const Limits quick{.connect = 300ms, .idle = 300ms};
  // In the second case 4 of 100 bytes arrive before the silence. The text still begins with "GET"
  // and not "read body of", because get_bytes looks at body_stalled first.
  struct Case {
    const char* what;
    HttpReply reply;
    std::string failure;
  } cases[] = {
      {"no byte after connecting", {.body = "late", .delay = 20s}, "GET {url}: no data received for 300 ms"},
      {"the body stops half-way", {.body = "half", .declared_length = 100, .hold_open = 20s},
       "GET {url}: no data received for 300 ms"},
  };
  for (const auto& c : cases) {
    HttpServer server([&](const SeenRequest&) { return c.reply; });
    const std::string url = server.url("/stalled");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get_failure(url, 1000, quick), fmt::format(fmt::runtime(c.failure), fmt::arg("url", url))) << c.what;
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the client really waited out its limit; the upper one is loose
    // enough for a busy machine yet well under the server's 20 s.
    EXPECT_GE(took, 300ms) << c.what;
    EXPECT_LT(took, 5s) << c.what;
  }

  // No connection: the connection's limit, whatever the silence's.
  UnansweredPort port;
  const std::string url = fmt::format("http://127.0.0.1:{}/targets.json", port.port());
  const auto start = std::chrono::steady_clock::now();
  // The silence limit is the shorter one here, so a wait of 300 ms shows that it does not count
  // while there is no connection yet.
  const std::string failure = get_failure(url, 1000, Limits{.connect = 300ms, .idle = 100ms});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(failure.starts_with(fmt::format("GET {}: ", url))) << failure;
  // libcurl's "... after {n} ms": the connection's limit, however late the
  // loaded machine noticed it.
  const auto after = failure.find(" after ");
  // Must stop the test when the text is missing: npos + 7 wraps round to 6, and the number would
  // be read from the wrong place.
  ASSERT_NE(after, std::string::npos) << failure;
  // " after " has seven characters, so the number starts right behind it; stoul stops at the blank
  // before "ms".
  EXPECT_GE(std::stoul(failure.substr(after + 7)), 300u) << failure;
  // libcurl counts its time limits in whole milliseconds, rounding up what
  // has passed: it may end the wait up to a millisecond early by our clock.
  EXPECT_GE(took, 299ms);
  EXPECT_LT(took, 5s);
}

// Checks the request itself instead of waiting out 30 and 60 seconds.
TEST_F(Feeds, TheDefaultLimitsAreThirtySecondsToConnectAndSixtyWithoutAByte) {
  const Limits limits;
  // The cap of 7 is an arbitrary value, easy to recognise when it comes back as body_max.
  const auto request = http_request("https://repo.example/x", 7, limits);
  EXPECT_EQ(request.connect_limit, rt::Duration(30s));
  EXPECT_EQ(request.idle_limit, rt::Duration(60s));
  EXPECT_EQ(request.body_max, 7u);
  // Must stay off: if the client followed redirects itself, the address rules in get_following
  // would not see the hops.
  EXPECT_FALSE(request.follow_redirects);
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0], (std::pair<std::string, std::string>("User-Agent", "lunaric-desktop")));
}

TEST_F(Feeds, GunzipReadsOneMemberUpToItsCap) {
  const std::string text = "hello, feed";
  std::string corrupt = test_support::gzip_bytes(text);
  // A gzip member ends with four CRC bytes and four length bytes, so the sixth from the end is
  // inside the CRC. XOR with a non-zero value is certain to change it.
  corrupt[corrupt.size() - 6] ^= 0x55;  // the CRC
  // The length is given because the header holds zero bytes, which would end a C string. The
  // literal is split after \xFD, since the 7 that follows would be read as part of the hex escape.
  const std::string xz("\xFD" "7zXZ\0\0\x04\xE6\xD6\xB4\x46", 12);
  // The text has 11 bytes, so caps of 11 and 10 lie on either side of the limit. In the 20 MiB
  // case a second member follows, and its trailer says 1 byte: the buffer starts at 64 KiB and has
  // to double its way up. The input of 15 bytes is too short to hold a trailer, and the empty
  // member passes even with a cap of 0.
  struct Case {
    const char* what;
    std::string input;
    std::size_t cap;
    std::optional<std::string> output;
    std::string failure = "";
  } cases[] = {
      {"one member", test_support::gzip_bytes(text), 100, text},
      {"exactly the cap", test_support::gzip_bytes(text), text.size(), text},
      {"one byte over the cap", test_support::gzip_bytes(text), text.size() - 1, std::nullopt,
       "gunzipped payload 11 exceeds cap 10"},
      {"far over the cap: cap + 1 is reported", test_support::gzip_bytes(std::string(1 << 20, 'a')), 1000,
       std::nullopt, "gunzipped payload 1001 exceeds cap 1000"},
      {"an empty member", test_support::gzip_bytes(""), 0, ""},
      {"only the first member is read", test_support::gzip_bytes("one") + test_support::gzip_bytes("two"), 100,
       "one"},
      {"a large member", test_support::gzip_bytes(std::string(3 << 20, 'q')), 3 << 20, std::string(3 << 20, 'q')},
      {"a large member whose trailer does not give its size",
       test_support::gzip_bytes(std::string(20 << 20, 'r')) + test_support::gzip_bytes("x"), 32 << 20,
       std::string(20 << 20, 'r')},
      {"plain text", "<?xml version=\"1.0\"?>", 100, std::nullopt, "gunzip: incorrect header check"},
      {"xz", xz, 100, std::nullopt, "gunzip: incorrect header check"},
      {"a broken checksum", corrupt, 100, std::nullopt, "gunzip: incorrect data check"},
      {"cut short", test_support::gzip_bytes(text).substr(0, 15), 100, std::nullopt,
       "gunzip: unexpected end of file"},
      {"nothing", "", 100, std::nullopt, "gunzip: unexpected end of file"},
  };
  for (const auto& c : cases) {
    std::string got;
    const std::string failure = failure_of([&] { got = gunzip(c.input, c.cap); });
    if (c.output) {
      EXPECT_EQ(failure, "(no failure)") << c.what;
      EXPECT_EQ(got, *c.output) << c.what;
    } else {
      EXPECT_EQ(failure, c.failure) << c.what;
    }
  }
}

TEST_F(Feeds, DecodeTargetsReadsAnObjectOfStringArrays) {
  const std::string url = "https://r.example/x/y/targets.json";
  // A case without `targets` expects a failure. Valid JSON of the wrong shape must fail like text
  // that is not JSON, and a target with an empty list is kept rather than dropped.
  struct Case {
    const char* what;
    std::string body;
    std::optional<TargetMap> targets;
  } cases[] = {
      {"two targets", R"({"qemuarm64":["base","extra"],"rpi4":[]})",
       TargetMap{{"qemuarm64", {"base", "extra"}}, {"rpi4", {}}}},
      {"a target given twice: the last stands", R"({"a":["x"],"a":["y","z"]})", TargetMap{{"a", {"y", "z"}}}},
      {"empty", "{}", TargetMap{}},
      {"not an object", R"(["a"])", std::nullopt},
      {"a value that is not an array", R"({"a":"base"})", std::nullopt},
      {"an array with a number", R"({"a":["base",1]})", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
  };
  for (const auto& c : cases) {
    TargetMap got;
    const std::string failure = failure_of([&] { got = decode_targets(c.body, url); });
    if (c.targets) {
      EXPECT_EQ(failure, "(no failure)") << c.what;
      EXPECT_EQ(got, *c.targets) << c.what;
    } else {
      // Only the opening is fixed here, as the reason after it is the JSON reader's own text; the
      // next check makes sure that there is one.
      EXPECT_TRUE(failure.starts_with("decode targets.json from " + url + ": ")) << c.what << ": " << failure;
      EXPECT_GT(failure.size(), ("decode targets.json from " + url + ": ").size()) << c.what;
    }
  }
}

// A feed with a clock the test moves, against a site the test fills.
class FeedCaches : public Feeds {
 protected:
  // The added slash sends every cache test through the trailing-slash removal in base_url; without
  // it the requested paths would hold a double slash.
  FeedCaches() { env_.set("LUNARIC_REPO_URL", site_.url() + "/"); }

  TargetMap targets(const std::string& release = "r", const std::string& channel = "c") {
    return finish(feed_.fetch_targets(release, channel));
  }
  std::vector<ParsedPackage> load(const std::string& repo) { return finish(feed_.load_repo("r", "c", repo)); }
  std::string load_failure(const std::string& repo) {
    return failure_of([&] { load(repo); });
  }

  // A repository index naming `href` with `checksum` (none when empty).
  static std::string index(const std::string& href, const std::string& checksum) {
    const std::string sum = checksum.empty() ? "" : "<checksum type=\"sha256\">" + checksum + "</checksum>";
    return "<repomd><data type=\"primary\">" + sum + "<location href=\"" + href + "\"/></data></repomd>";
  }
  // Packages with a name and nothing else, enough to tell one list from another, packed as the
  // feed expects to download them.
  static std::string primary_of(std::initializer_list<const char*> names) {
    std::string xml = "<metadata>";
    for (const char* n : names) xml += fmt::format(R"(<package type="rpm"><name>{}</name></package>)", n);
    return test_support::gzip_bytes(xml + "</metadata>");
  }
  static std::vector<std::string> names(const std::vector<ParsedPackage>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.name);
    return out;
  }

  FeedSite site_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  // The clock reads now_ through `this` on every call, so moving now_ ages the cached entries at
  // once. It is declared after now_, which must exist before the feed can ask for the time.
  Feed feed_{Limits{}, [this] { return now_; }};
};

TEST_F(FeedCaches, ATargetIndexIsKeptFor600Seconds) {
  site_.put_body("/r/c/targets.json", R"({"t":["a"]})");
  EXPECT_EQ(targets(), (TargetMap{{"t", {"a"}}}));
  site_.put_body("/r/c/targets.json", R"({"t":["b"]})");
  // One millisecond short of the limit. The site already serves the new content, so getting the
  // old map back proves that it came from the cache.
  now_ += 599s + 999ms;
  EXPECT_EQ(targets(), (TargetMap{{"t", {"a"}}}));
  // The hit count confirms it from the server's side: no second request was sent.
  EXPECT_EQ(site_.hits("/r/c/targets.json"), 1u);
  // Exactly 600 s since the entry was stored. The limit is exclusive, so the entry has expired and
  // the index is fetched again.
  now_ += 1ms;  // 600 s
  EXPECT_EQ(targets(), (TargetMap{{"t", {"b"}}}));
  EXPECT_EQ(site_.hits("/r/c/targets.json"), 2u);

  // Another pair has its own entry.
  site_.put_body("/r/other/targets.json", R"({"o":[]})");
  // Stored under (r, other), so it neither reads nor replaces the entry of (r, c).
  EXPECT_EQ(targets("r", "other"), (TargetMap{{"o", {}}}));

  // Expired and the download fails: the failure, never the old entry; the
  // old entry stays until a download succeeds.
  now_ += 600s;
  // The (r, c) entry was last stored 600 s ago by this clock, so the next call has to go to the
  // site and meets the 503.
  site_.put("/r/c/targets.json", HttpReply{.status = 503, .reason = "Service Unavailable"});
  EXPECT_EQ(failure_of([&] { targets(); }),
            "HTTP 503 Service Unavailable from " + site_.url("/r/c/targets.json"));
  site_.put_body("/r/c/targets.json", R"({"t":["c"]})");
  // The clock has not moved since the failure, so this shows that a failed download is not
  // remembered: the next call asks the site again.
  EXPECT_EQ(targets(), (TargetMap{{"t", {"c"}}}));
}

TEST_F(FeedCaches, ARepositorysListIsKeptWhileItsChecksumStaysTheSame) {
  site_.put_body("/r/c/base/repodata/repomd.xml", index("repodata/p1.xml.gz", "sum1"));
  site_.put_body("/r/c/base/repodata/p1.xml.gz", primary_of({"one", "two"}));
  // The first load has nothing cached and fetches both the index and the primary, so both hit
  // counts start at 1.
  EXPECT_EQ(names(load("base")), (std::vector<std::string>{"one", "two"}));
  // The same checksum: the index is fetched again, the primary is not.
  site_.put_body("/r/c/base/repodata/p1.xml.gz", primary_of({"changed"}));
  // The content behind the same checksum has changed, and the old list still comes back: the
  // checksum alone decides, not the primary's bytes.
  EXPECT_EQ(names(load("base")), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(site_.hits("/r/c/base/repodata/repomd.xml"), 2u);
  EXPECT_EQ(site_.hits("/r/c/base/repodata/p1.xml.gz"), 1u);

  // A failed index fails the load and keeps the entry.
  site_.put("/r/c/base/repodata/repomd.xml", HttpReply{.status = 500, .reason = ""});
  // The index is needed on every load to learn the current checksum, so its failure is reported
  // even though a list is cached.
  EXPECT_EQ(load_failure("base"), "HTTP 500 Internal Server Error from " + site_.url("/r/c/base/repodata/repomd.xml"));
  site_.put_body("/r/c/base/repodata/repomd.xml", index("repodata/p1.xml.gz", "sum1"));
  EXPECT_EQ(names(load("base")), (std::vector<std::string>{"one", "two"}));

  // A new checksum whose primary fails keeps the old entry too.
  site_.put_body("/r/c/base/repodata/repomd.xml", index("/repodata/p2.xml.gz", "sum2"));
  site_.put_body("/r/c/base/repodata/p2.xml.gz", "not gzip");
  // The new primary downloads but does not unpack. The entry is replaced only after parsing, so
  // the list under "sum1" survives.
  EXPECT_EQ(load_failure("base"), "gunzip: incorrect header check");
  site_.put_body("/r/c/base/repodata/repomd.xml", index("repodata/p1.xml.gz", "sum1"));
  EXPECT_EQ(names(load("base")), (std::vector<std::string>{"one", "two"}));
  // Still the one download from the first load, so the lists since then came from the cache and
  // were not fetched again after the failures.
  EXPECT_EQ(site_.hits("/r/c/base/repodata/p1.xml.gz"), 1u);

  // A checksum change replaces the list (the href's leading "/" dropped).
  site_.put_body("/r/c/base/repodata/repomd.xml", index("//repodata/p2.xml.gz", "sum2"));
  site_.put_body("/r/c/base/repodata/p2.xml.gz", primary_of({"three"}));
  EXPECT_EQ(names(load("base")), (std::vector<std::string>{"three"}));
  // The second load finds "sum2" already cached, which is why the count below is two and not
  // three.
  EXPECT_EQ(names(load("base")), (std::vector<std::string>{"three"}));
  EXPECT_EQ(site_.hits("/r/c/base/repodata/p2.xml.gz"), 2u);  // the failed one and this one
}

TEST_F(FeedCaches, ARepositoryWithoutAChecksumIsReadOnEveryLoad) {
  site_.put_body("/r/c/bare/repodata/repomd.xml", index("p.xml.gz", ""));
  site_.put_body("/r/c/bare/p.xml.gz", primary_of({"a"}));
  // This list is stored too, but a load without a checksum skips the lookup, so the second load
  // has to see the new content.
  EXPECT_EQ(names(load("bare")), (std::vector<std::string>{"a"}));
  site_.put_body("/r/c/bare/p.xml.gz", primary_of({"b"}));
  EXPECT_EQ(names(load("bare")), (std::vector<std::string>{"b"}));
  // One download for each load, even though the index did not change in between.
  EXPECT_EQ(site_.hits("/r/c/bare/p.xml.gz"), 2u);
}

TEST_F(FeedCaches, LoadFailuresPassTheReadersTexts) {
  // `primary` is what the site serves as p.gz; nullopt puts nothing there, as for the case whose
  // index points to gone.gz and gets a 404. The last case fails before any request for the
  // primary, by the address rule.
  struct Case {
    const char* what;
    std::string index;
    std::optional<std::string> primary;
    std::string failure;
  } cases[] = {
      {"an index without a primary", "<repomd><data type=\"other\"/></repomd>", std::nullopt,
       R"(repomd.xml has no <data type="primary"><location>)"},
      {"an index that is not XML", "{}", std::nullopt, "repomd.xml parse: "},
      {"a primary that is not gzip", index("p.gz", "s"), std::string("<metadata/>"), "gunzip: incorrect header check"},
      {"a primary that is not XML", index("p.gz", "s"), test_support::gzip_bytes("<metadata>"), "primary.xml parse: "},
      {"a missing primary", index("gone.gz", "s"), std::nullopt, "HTTP 404 Not Found from "},
      {"an absolute href to plain http elsewhere", index("http://cdn.example/p.gz", "s"), std::nullopt,
       "GET http://cdn.example/p.gz: plain http is allowed only to a loopback host; use https"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A repository of its own for each case, so that no file or cached list from an earlier one
    // can answer; several cases share the checksum "s".
    const std::string repo = fmt::format("repo{}", n++);
    site_.put_body("/r/c/" + repo + "/repodata/repomd.xml", c.index);
    if (c.primary) site_.put_body("/r/c/" + repo + "/p.gz", *c.primary);
    const std::string failure = load_failure(repo);
    // Compares the beginning only, because some texts go on with the XML parser's reason or with
    // the full address.
    EXPECT_TRUE(failure.starts_with(c.failure)) << c.what << ": " << failure;
  }
}

TEST_F(FeedCaches, AnAbsoluteHrefIsRequestedAsItIs) {
  // The href is a full address on the same site but outside the repository's root. It is plain
  // http and allowed because the site is on loopback.
  site_.put_body("/r/c/abs/repodata/repomd.xml", index(site_.url("/elsewhere/p.gz"), "s"));
  site_.put_body("/elsewhere/p.gz", primary_of({"far"}));
  EXPECT_EQ(names(load("abs")), (std::vector<std::string>{"far"}));
  EXPECT_EQ(site_.hits("/elsewhere/p.gz"), 1u);
}

// Names go into the addresses as one segment each: nothing climbs out of
// the base path or adds a query.
TEST_F(FeedCaches, NamesCannotClimbOrAddAQuery) {
  site_.put_body("/%2E%2E/a%3Fb%3Dc/targets.json", R"({"t":["x%2Fy"]})");
  // The "x%2Fy" inside the JSON comes back unchanged: encoding applies to names on their way into
  // an address, not to the content of the index.
  EXPECT_EQ(targets("..", "a?b=c"), (TargetMap{{"t", {"x%2Fy"}}}));
  // Nothing is served at that path, so the 404 text shows the address that was really asked for,
  // with the slashes of the name encoded.
  EXPECT_EQ(load_failure("../../etc"),
            "HTTP 404 Not Found from " + site_.url("/r/c/..%2F..%2Fetc/repodata/repomd.xml"));
  const auto seen = site_.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Looks at the request as the server received it, to be sure that the escapes survived the
  // client's own handling of the URL. "/feed" is the site's base path.
  EXPECT_EQ(seen[0].target(), "/feed/%2E%2E/a%3Fb%3Dc/targets.json");
  EXPECT_EQ(seen[1].target(), "/feed/r/c/..%2F..%2Fetc/repodata/repomd.xml");
}

// A repository as createrepo_c writes it, of packages rpmbuild made.
TEST_F(FeedCaches, ReadsARealRepository) {
  // The packages are built on the spot, so the test is skipped where the tools are not installed.
  if (!test_support::have_rpm_tools()) GTEST_SKIP() << "rpmbuild or createrepo_c is missing";
  test_support::TempDir dir;
  ASSERT_TRUE(test_support::build_rpm_repo(
      dir.path() / "gz",
      {{.name = "Zeta", .version = "2.0", .release = "3", .epoch = "4", .summary = "Upper zeta",
        .description = "Cap & case.", .url = "https://zeta.example", .packager = "Jane <jane@example.org>"},
       {.name = "alpha", .version = "1.0", .release = "1"},
       {.name = "alpha", .version = "1.1", .release = "1"}}));
  // Same tools, but the metadata is compressed with xz, which gunzip does not read; the last check
  // of this test uses it.
  ASSERT_TRUE(test_support::build_rpm_repo(dir.path() / "xz", {{.name = "packed"}}, "--general-compress-type xz"));
  site_.put_tree("/r/c/gz", dir.path() / "gz");
  site_.put_tree("/r/c/xz", dir.path() / "xz");

  auto packages = load("gz");
  // Puts the packages in a known order, as text: "1.0-1", "1.1-1", then "4:2.0-3". The test does
  // not rely on the order in the metadata.
  std::sort(packages.begin(), packages.end(), [](const ParsedPackage& a, const ParsedPackage& b) {
    return a.display_version() < b.display_version();
  });
  // Stops here on a wrong count, as the checks below index three packages.
  ASSERT_EQ(packages.size(), 3u);
  EXPECT_EQ(packages[0].name, "alpha");
  EXPECT_EQ(packages[0].display_version(), "1.0-1");
  EXPECT_EQ(packages[1].display_version(), "1.1-1");
  const ParsedPackage& zeta = packages[2];
  EXPECT_EQ(zeta.name, "Zeta");
  // The epoch 4 stands before the version with a colon; the two alpha packages were given none and
  // show none.
  EXPECT_EQ(zeta.display_version(), "4:2.0-3");
  EXPECT_EQ(zeta.arch, "noarch");
  EXPECT_EQ(zeta.summary, "Upper zeta");
  // The ampersand has to be escaped in the XML, so this also checks that it is decoded on the way
  // back, like the angle brackets in the packager below.
  EXPECT_EQ(zeta.description, "Cap & case.");
  EXPECT_EQ(zeta.url, "https://zeta.example");
  EXPECT_EQ(zeta.packager, "Jane <jane@example.org>");
  EXPECT_EQ(zeta.license, std::nullopt);
  EXPECT_TRUE(zeta.size_package.has_value() && *zeta.size_package > 0);
  EXPECT_EQ(zeta.size_installed, 0u);

  // The index is read and the primary downloaded, and only then does unpacking fail on the first
  // bytes.
  EXPECT_EQ(load_failure("xz"), "gunzip: incorrect header check");
}

}  // namespace
}  // namespace core::package_repo
