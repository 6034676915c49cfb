// The wire exchange against a scripted socket peer, for the faults a real
// guest agent does not show: silence, bytes before the 0xFF, early close,
// a wrong echo, oversized lines.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/vm/qga_client/qga_client.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_server.hpp"

namespace qga = core::qga_client;
using nlohmann::json;
using test_support::finish;

namespace {

// One accepted connection of the scripted peer, blocking, with a generous
// read limit so a broken client cannot hang the test.
class Conn {
 public:
  // Borrows fd and never closes it; the connection belongs to the caller.
  explicit Conn(int fd) : fd_(fd) {}

  // The next line without its line feed; nothing at end of stream.
  std::optional<std::string> read_line() {
    for (;;) {
      // One read can bring several lines or part of one, so whole lines are served from pending_
      // first and the rest stays for the next call. Only the line feed is cut off: a leading 0xFF
      // or a carriage return stays in the result.
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }
  // True when the client closed its end (reads give end of stream).
  bool sees_close() {
    while (pending_.empty() || pending_.find('\n') == std::string::npos)
      if (!fill()) return true;
    return false;
  }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
      // turns a write to a client that has gone into an error return; without it SIGPIPE could end
      // the whole test program.
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads the sync command and answers 0xFF plus `echo(id)` as the "return"
  // text, after `before`. Gives the id, or nothing when the line is no sync.
  std::optional<std::uint64_t> answer_sync(const std::function<std::string(std::uint64_t)>& echo,
                                           std::string_view before = "") {
    auto line = read_line();
    // The cast is needed where char is signed: there the byte 0xFF reads as -1 and would never
    // equal 255.
    if (!line || line->empty() || static_cast<unsigned char>((*line)[0]) != 0xFF) return std::nullopt;
    auto id = json::parse(line->substr(1)).at("arguments").at("id").get<std::uint64_t>();
    // echo(id) goes into the JSON as it is, so a case can produce a number, quoted text or broken
    // JSON. For id 7, std::to_string gives 0xFF, then {"return": 7} and a line feed.
    send(std::string(before) + "\xff{\"return\": " + echo(id) + "}\n");
    return id;
  }
  std::optional<std::uint64_t> answer_sync() {
    return answer_sync([](std::uint64_t id) { return std::to_string(id); });
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    // End of stream, a read error and 20 s without data all give false, so the callers treat them
    // alike.
    if (::poll(&p, 1, 20000) <= 0) return false;
    char buf[4096];
    auto n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string pending_;
};

// A Unix socket peer that runs `script` for each connection, one at a time.
class ScriptedAgent {
 public:
  using Script = std::function<void(Conn&)>;
  explicit ScriptedAgent(Script script)
      : script_(std::move(script)), server_(path(), [this](int fd) {
          // Each connection gets a new Conn, so no unread bytes carry over between exchanges; what
          // a script must remember from one connection to the next it keeps in its own captures.
          ++connections_;
          Conn conn(fd);
          script_(conn);
        }) {}
  std::filesystem::path path() const { return dir_ / "qga.sock"; }
  int connections() const { return connections_; }

 private:
  // Declared before server_, whose construction already needs dir_ through path().
  test_support::TempDir dir_;
  Script script_;
  std::atomic<int> connections_{0};
  test_support::UnixServer server_;  // last: stops before the rest goes
};

std::optional<json> ask(const std::filesystem::path& sock, json cmd) { return finish(qga::request(sock, std::move(cmd))); }

json ping() { return json{{"execute", "guest-ping"}}; }

TEST(Request, WritesCompactSortedCommandsAndReadsTheFirstLineOnly) {
  // mu and seen are declared before the agent, so they outlive the server whose script writes to
  // them.
  std::mutex mu;
  std::vector<std::string> seen;
  ScriptedAgent agent([&](Conn& c) {
    // The sync is answered by hand because the test needs the raw line, which answer_sync does not
    // give. substr(1) below skips the 0xFF, which is not JSON.
    auto sync = c.read_line();
    auto id = json::parse(sync->substr(1)).at("arguments").at("id").get<std::uint64_t>();
    c.send("\xff{\"return\": " + std::to_string(id) + "}\n");
    auto cmd = c.read_line();
    {
      std::lock_guard lock(mu);
      seen = {*sync, cmd.value_or("<none>"), std::to_string(id)};
    }
    // CR LF ending, and a second line in the same write.
    c.send("{\"return\": {\"ok\": 1}}\r\n{\"return\": 2}\n");
  });
  // json keeps object keys sorted, so "arguments" comes before "execute" on the wire although it
  // is written second here.
  json cmd = {{"execute", "guest-exec"}, {"arguments", {{"path", "/bin/x"}, {"arg", json::array()}, {"capture-output", true}}}};
  auto reply = ask(agent.path(), cmd);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, json::parse(R"({"return": {"ok": 1}})"));

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  auto id = std::stoull(seen[2]);
  EXPECT_EQ(id % 2, 1u) << "the sync id is odd";
  EXPECT_EQ(seen[0], "\xff{\"arguments\":{\"id\":" + seen[2] + "},\"execute\":\"guest-sync-delimited\"}");
  EXPECT_EQ(seen[1], R"({"arguments":{"arg":[],"capture-output":true,"path":"/bin/x"},"execute":"guest-exec"})");
}

// The id comes from a generator whose lowest bit varies from call to call;
// only forcing it makes every id odd, so many exchanges show whether the
// rule holds, not one lucky id.
TEST(Request, EverySyncIdIsOdd) {
  // If the lowest bit were left to chance, the odds of 200 odd ids in a row would be 1 in 2^200.
  constexpr int kExchanges = 200;
  std::mutex mu;
  std::vector<std::uint64_t> ids;
  ScriptedAgent agent([&](Conn& c) {
    auto id = c.answer_sync();
    if (!id) return;
    {
      std::lock_guard lock(mu);
      ids.push_back(*id);
    }
    if (c.read_line()) c.send("{\"return\": {}}\n");
  });
  for (int i = 0; i < kExchanges; ++i) ASSERT_TRUE(ask(agent.path(), ping())) << "exchange " << i;
  std::lock_guard lock(mu);
  ASSERT_EQ(ids.size(), std::size_t(kExchanges));
  std::vector<std::uint64_t> even;
  std::copy_if(ids.begin(), ids.end(), std::back_inserter(even), [](std::uint64_t id) { return id % 2 == 0; });
  // The message is built only when the check fails, so front() is not reached on an empty vector.
  EXPECT_TRUE(even.empty()) << even.size() << " of " << kExchanges << " ids were even, the first " << even.front();
}

TEST(Request, DiscardsBytesBeforeTheDelimiter) {
  // A stale reply of an abandoned exchange and a partial line precede 0xFF.
  ScriptedAgent agent([](Conn& c) {
    // The partial text has no line feed, so it shares a line with the 0xFF: a client that skipped
    // whole lines would lose the answer as well.
    if (!c.answer_sync([](std::uint64_t id) { return std::to_string(id); },
                       "{\"return\": {\"stale\": true}}\n{\"retu"))
      return;
    if (c.read_line()) c.send("{\"return\": {}}\n");
  });
  EXPECT_EQ(ask(agent.path(), ping()), json::parse(R"({"return": {}})"));
}

TEST(Request, AcceptsOnlyAnExactEchoOfTheId) {
  struct Case {
    const char* what;
    std::function<std::string(std::uint64_t)> echo;
    bool accepted;
  };
  // With id 7 the accepted answers are 7, "7" and "+7". "another id" sends 9, odd like a real id,
  // so it fails on the value and not on parity; "not json" sends {"return": 7,}, which does not
  // parse.
  const Case cases[] = {
      {"integer", [](std::uint64_t id) { return std::to_string(id); }, true},
      {"digit text", [](std::uint64_t id) { return "\"" + std::to_string(id) + "\""; }, true},
      {"plus sign", [](std::uint64_t id) { return "\"+" + std::to_string(id) + "\""; }, true},
      {"minus sign", [](std::uint64_t id) { return "\"-" + std::to_string(id) + "\""; }, false},
      {"negative", [](std::uint64_t id) { return "-" + std::to_string(id); }, false},
      {"float", [](std::uint64_t id) { return std::to_string(id) + ".0"; }, false},
      {"empty text", [](std::uint64_t) { return std::string("\"\""); }, false},
      {"lone plus", [](std::uint64_t) { return std::string("\"+\""); }, false},
      {"another id", [](std::uint64_t id) { return std::to_string(id + 2); }, false},
      {"not json", [](std::uint64_t id) { return std::to_string(id) + ","; }, false},
  };
  for (const auto& c : cases) {
    std::atomic<bool> command_sent{false};
    ScriptedAgent agent([&](Conn& conn) {
      // answer_sync gives the id it received, whatever echo sent back, so the script goes on after
      // a bad echo too; read_line then gives nothing because the client hangs up without sending a
      // command.
      if (!conn.answer_sync(c.echo)) return;
      if (conn.read_line()) {
        command_sent = true;
        conn.send("{\"return\": {}}\n");
      }
    });
    auto reply = ask(agent.path(), ping());
    EXPECT_EQ(reply.has_value(), c.accepted) << c.what;
    EXPECT_EQ(command_sent.load(), c.accepted) << c.what << ": the command goes out only after a good echo";
  }
}

TEST(Request, GivesNothingWhenThePeerMisbehaves) {
  const std::string big(1'048'577, 'a');
  struct Case {
    const char* what;
    ScriptedAgent::Script script;
  };
  const Case cases[] = {
      {"closes at once", [](Conn&) {}},
      {"closes after the sync command", [](Conn& c) { c.read_line(); }},
      {"closes after the sync answer", [](Conn& c) { c.answer_sync(); }},
      {"answers half a line",
       [](Conn& c) {
         // The text is complete JSON and just the line feed is missing, so it must not pass for a
         // reply when the stream ends.
         if (c.answer_sync()) c.send("{\"return\": {}}");
       }},
      {"answers garbage",
       [](Conn& c) {
         if (c.answer_sync() && c.read_line()) c.send("garbage\n");
       }},
      {"answers two values on a line",
       [](Conn& c) {
         if (c.answer_sync() && c.read_line()) c.send("{} {}\n");
       }},
      {"never sends the delimiter",
       [&](Conn& c) {
         c.read_line();
         // big holds neither 0xFF nor a line feed, so the search for the delimiter finds nothing
         // in more than 1 MiB.
         c.send(big);
       }},
      {"answers a line over 1 MiB",
       [&](Conn& c) {
         // In quotes the text is a valid JSON string of 1,048,579 bytes, so its length is what
         // rules it out.
         if (c.answer_sync() && c.read_line()) c.send("\"" + big + "\"\n");
       }},
  };
  for (const auto& c : cases) {
    ScriptedAgent agent(c.script);
    EXPECT_EQ(ask(agent.path(), ping()), std::nullopt) << c.what;
  }
}

TEST(Request, GivesNothingWithoutASocket) {
  test_support::TempDir dir;
  EXPECT_EQ(ask(dir / "qga.sock", ping()), std::nullopt);
  // Now the path exists but is a regular file, so connecting fails with a different error than for
  // a missing path; the caller gets nothing in both cases.
  dir.write("qga.sock", "not a socket");
  EXPECT_EQ(ask(dir / "qga.sock", ping()), std::nullopt);
}

TEST(Request, DropsTheConnectionOfASilentAgentAtTheLimit) {
  std::atomic<bool> closed{false};
  ScriptedAgent agent([&](Conn& c) {
    c.read_line();          // the sync command, never answered
    closed = c.sees_close();  // waits up to 20 s for the client to let go
  });
  EXPECT_EQ(ask(agent.path(), ping()), std::nullopt);
  // The peer's wait ends before the destructor joins it.
  for (int i = 0; i < 2000 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(closed.load());
}

// A peer that serves "guest-exec" with pid 42 and answers each
// "guest-exec-status" through `status(round)`.
ScriptedAgent exec_agent(std::function<std::string(int)> status, std::string exec_reply = R"({"return": {"pid": 42}})",
                         std::vector<json>* commands = nullptr, std::mutex* mu = nullptr) {
  // Requests come on separate connections, so the round count lives outside a single script call;
  // the pointer also lets the non-mutable lambda change it and its copies share it. When commands
  // is given, mu must be given too. The agent is built directly in the caller's variable, so the
  // this captured by its server stays valid.
  auto round = std::make_shared<int>(0);
  return ScriptedAgent([=](Conn& c) {
    if (!c.answer_sync()) return;
    auto line = c.read_line();
    if (!line) return;
    auto cmd = json::parse(*line);
    if (commands) {
      std::lock_guard lock(*mu);
      commands->push_back(cmd);
    }
    // The count starts at 0 and moves on only for status requests, so the third poll is status(2).
    if (cmd["execute"] == "guest-exec") c.send(exec_reply + "\n");
    else c.send(status((*round)++) + "\n");
  });
}

TEST(ExecCapture, PollsUntilExitedAndDecodesTheOutput) {
  struct Case {
    const char* what;
    std::function<std::string(int)> status;
    std::optional<std::string> want;
  };
  // "/2E=" decodes to the bytes FF 61; FF is not valid UTF-8 and becomes U+FFFD in front of the
  // "a". "aGk" lacks its padding and gives nothing, unlike absent or non-text output, which counts
  // as empty. The expected "a" is a literal of its own because \xBDa would take it into the hex
  // escape.
  const Case cases[] = {
      {"exits on the third poll",
       [](int round) {
         // Rounds 0 and 1 report a running program; exit code 1 in round 2 does not keep the
         // output "aGkK", which is "hi" and a line feed, from being returned.
         return round < 2 ? std::string(R"({"return": {"exited": false}})")
                          : std::string(R"({"return": {"exited": true, "exitcode": 1, "out-data": "aGkK"}})");
       },
       "hi\n"},
      {"no output member", [](int) { return std::string(R"({"return": {"exited": true}})"); }, ""},
      {"output not text", [](int) { return std::string(R"({"return": {"exited": true, "out-data": 5}})"); }, ""},
      {"invalid UTF-8", [](int) { return std::string(R"({"return": {"exited": true, "out-data": "/2E="}})"); },
       "\xEF\xBF\xBD" "a"},
      {"exited given as text counts as running",
       [](int round) {
         // "eA==" is "x" and "eQ==" is "y", so a client that took the text "true" for true would
         // return "x".
         return round == 0 ? std::string(R"({"return": {"exited": "true", "out-data": "eA=="}})")
                           : std::string(R"({"return": {"exited": true, "out-data": "eQ=="}})");
       },
       "y"},
      {"bad base64", [](int) { return std::string(R"({"return": {"exited": true, "out-data": "aGk"}})"); },
       std::nullopt},
      {"status without return", [](int) { return std::string(R"({"error": {"class": "GenericError"}})"); },
       std::nullopt},
      {"never exits", [](int) { return std::string(R"({"return": {"exited": false}})"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<json> commands;
    std::mutex mu;
    auto agent = exec_agent(c.status, R"({"return": {"pid": 42}})", &commands, &mu);
    auto out = finish(qga::exec_capture(agent.path(), "/bin/cat", {"/proc/uptime"}));
    EXPECT_EQ(out, c.want) << c.what;
    // Destroyed before agent, so mu is free again by the time the server is stopped and a script
    // waiting for it can finish.
    std::lock_guard lock(mu);
    ASSERT_GE(commands.size(), 2u) << c.what;
    EXPECT_EQ(commands[0], json::parse(R"({"execute": "guest-exec", "arguments":
        {"path": "/bin/cat", "arg": ["/proc/uptime"], "capture-output": true}})"));
    EXPECT_EQ(commands[1], json::parse(R"({"execute": "guest-exec-status", "arguments": {"pid": 42}})"));
  }
}

TEST(ExecCapture, NeedsAnIntegerPid) {
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it is refused
  // although it is an integer.
  const char* replies[] = {
      R"({"return": {}})",
      R"({"return": {"pid": "42"}})",
      R"({"return": {"pid": 4.2}})",
      R"({"return": {"pid": 9223372036854775808}})",
      R"({"error": {"class": "GenericError", "desc": "Guest agent command failed"}})",
  };
  for (const char* r : replies) {
    std::atomic<int> polls{0};
    auto agent = exec_agent(
        [&](int) {
          ++polls;
          return std::string(R"({"return": {"exited": true}})");
        },
        r);
    EXPECT_EQ(finish(qga::exec_capture(agent.path(), "/bin/true", {})), std::nullopt) << r;
    // Without a usable pid no status request may go out; the answer prepared above would have made
    // the capture succeed.
    EXPECT_EQ(polls.load(), 0) << r;
  }
}

TEST(Snapshot, KeepsWhatAnsweredAndGivesNothingWhenNothingDid) {
  // Only the memory file can be read; every other command fails.
  auto meminfo = std::string("TWVtVG90YWw6IDIwNDgga0IKTWVtQXZhaWxhYmxlOiAxMDI0IGtCCg==");  // MemTotal 2048 kB, MemAvailable 1024 kB
  // guest-exec and its guest-exec-status come on separate connections, so pending carries the file
  // name from one to the other. It holds just the latest name, which fits a client that finishes
  // one program before starting the next.
  ScriptedAgent agent([&, pending = std::make_shared<std::string>()](Conn& c) {
    if (!c.answer_sync()) return;
    auto line = c.read_line();
    if (!line) return;
    auto cmd = json::parse(*line);
    if (cmd["execute"] == "guest-exec") {
      auto file = cmd["arguments"]["arg"][0].get<std::string>();
      *pending = file;
      // Starting a program succeeds for any file; the failure for files other than /proc/meminfo
      // comes at the status request.
      c.send(R"({"return": {"pid": 7}})" "\n");
    } else if (cmd["execute"] == "guest-exec-status" && *pending == "/proc/meminfo") {
      c.send(json{{"return", {{"exited", true}, {"out-data", meminfo}}}}.dump() + "\n");
    } else {
      c.send(R"({"error": {"class": "CommandNotFound", "desc": "no"}})" "\n");
    }
  });
  auto snap = finish(qga::snapshot(agent.path()));
  ASSERT_TRUE(snap);
  ASSERT_TRUE(snap->memory);
  EXPECT_EQ(*snap->memory, (qga::MemInfo{2048u * 1024, 1024u * 1024}));
  EXPECT_FALSE(snap->cpu);
  EXPECT_FALSE(snap->load);
  EXPECT_FALSE(snap->uptime);
  EXPECT_FALSE(snap->os);
  EXPECT_FALSE(snap->host_name);
  EXPECT_TRUE(snap->filesystems.empty());
  EXPECT_TRUE(snap->network.empty());

  // Nothing listens here, so no part can be filled, and the result is nothing rather than an empty
  // snapshot.
  test_support::TempDir empty;
  EXPECT_EQ(finish(qga::snapshot(empty / "qga.sock")), std::nullopt);
}

}  // namespace
