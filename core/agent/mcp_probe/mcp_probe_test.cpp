#include "core/agent/mcp_probe/mcp_probe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/services/events_ring/events_ring.hpp"
#include "core/tools/mcp/server.hpp"
#include "core/tools/mcp/test_support/test_tools.hpp"
#include "support/dead_port.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "support/processes.hpp"

namespace core::mcp_probe {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::HttpReply;
using test_support::HttpServer;
using test_support::SeenRequest;

// Both come from macros set by the build and are handed to `node` as its first argument, so they
// must be paths of scripts that node can run.
const std::string kServer = LUNARIC_MCP_STDIO_SERVER;
const std::string kFaults = LUNARIC_MCP_FAULTS;

// One entry through the whole probe.
McpProbeResult probe(json entry, ProbeOptions options = {}) {
  std::vector<json> entries{std::move(entry)};
  // The 60 s wait is shorter than the default stdio limit of 150 s, so a test that wants to see a
  // time-out has to pass a shorter limit in its options.
  auto results = test_support::finish(probe_mcp_servers(std::move(entries), std::move(options)), 60s);
  EXPECT_EQ(results.size(), 1u);
  // EXPECT_EQ does not stop the test, so an empty list must not be indexed here; the caller then
  // compares against a default result.
  return results.empty() ? McpProbeResult{} : results[0];
}

// The name "local" is what the test of a whole list expects back for such an entry, and `env` must
// be an array of objects as env_pair makes them.
json node_entry(std::vector<std::string> args, json env = json::array()) {
  return json{{"name", "local"}, {"command", "node"}, {"args", args}, {"env", env}};
}

json env_pair(const std::string& name, const std::string& value) { return json{{"name", name}, {"value", value}}; }

// Gone, or a zombie that nothing reaps.
bool process_ended(pid_t pid) {
  // A helper whose parent was killed passes to another process, not to the tests, and stays a
  // zombie until that one reaps it. Counting only a vanished pid as ended would make the result
  // depend on how the machine's first process behaves.
  const auto state = test_support::process_state(pid);
  return !state || *state == 'Z';
}

// Polls because the pid belongs to a grandchild, which waitpid cannot wait for. The state is
// looked at before the clock, so a process that is already gone gives true even when the limit is
// zero.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!process_ended(pid)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  // The zero matters: when the file cannot be opened the extraction leaves the variable as it was.
  // Callers read a value of 0 or less as "no pid yet", and must not hand it to kill, where 0 means
  // the caller's own process group.
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Takes a piece rather than a char because the characters repeated here are several bytes long:
// 2000 times "é" is 4000 bytes.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// ---- messages, results and texts ----

TEST(McpProbeMessages, AreCompactWithMembersInNameOrder) {
  // The json type keeps an object's members sorted by name, so the order in which the request is
  // built does not matter; ordered_json would write them in the order of insertion.
  EXPECT_EQ(initialize_request(1, "1.0.0-rc.7").dump(),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"lunaric-desktop-probe","version":"1.0.0-rc.7"},"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(initialized_notification().dump(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(tools_list_request(2).dump(), R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
}

TEST(McpProbeMessages, ResultsKeepTheirMembersInDeclarationOrder) {
  // A start set 1500 ms in the past gives a known least duration without sleeping. The loose upper
  // bound of 60,000 still catches a wrong unit, since microseconds would give at least 1,500,000.
  const auto started = Clock::now() - 1500ms;
  McpProbeResult ok = McpProbeResult::success("desk", "http", started, 4);
  McpProbeResult failed = McpProbeResult::fail("os", "stdio", started, "no command declared");
  EXPECT_GE(ok.duration_ms, 1500u);
  EXPECT_LT(ok.duration_ms, 60'000u);
  EXPECT_GE(failed.duration_ms, 1500u);
  // The measured durations differ from run to run, so they are replaced by fixed numbers before
  // the whole text is compared.
  ok.duration_ms = 1503;
  failed.duration_ms = 1504;
  EXPECT_EQ(nlohmann::ordered_json(ok).dump(),
            R"({"name":"desk","kind":"http","ok":true,"tool_count":4,"detail":"","duration_ms":1503})");
  EXPECT_EQ(nlohmann::ordered_json(failed).dump(),
            R"({"name":"os","kind":"stdio","ok":false,"tool_count":null,"detail":"no command declared","duration_ms":1504})");
}

// The presence of "url" decides, not its value: 5 and null both make the entry HTTP, and "url"
// wins over "command". The last case is an array holding the text "type", which must be taken as
// an entry without members rather than throw.
TEST(McpProbeText, EntriesAreHttpByTypeOrUrlAndNamedByTextOnly) {
  struct Case {
    const char* entry;
    bool http;
    const char* name;
  } cases[] = {
      {R"({"name":"desk","type":"http"})", true, "desk"},
      {R"({"name":"desk","url":5})", true, "desk"},
      {R"({"name":"both","url":"http://127.0.0.1:1/mcp","command":"npx"})", true, "both"},
      {R"({"name":"upper","type":"HTTP"})", false, "upper"},
      {R"({"name":7,"command":"npx"})", false, "(unnamed)"},
      {R"({"type":"stdio","url":null})", true, "(unnamed)"},
      {R"({})", false, "(unnamed)"},
      {R"(["type","http"])", false, "(unnamed)"},
  };
  for (const auto& c : cases) {
    const json entry = json::parse(c.entry);
    EXPECT_EQ(is_http_entry(entry), c.http) << c.entry;
    EXPECT_EQ(entry_name(entry), c.name) << c.entry;
  }
}

// A missing "tools" and a "tools" of the wrong type have different texts: null is present, so it
// counts as "not an array". A "result" that is itself an array fails both checks, since only an
// object can hold members.
TEST(McpProbeText, ResponsesMustCarryAResultObjectAndAToolArray) {
  const std::string no_result = "initialize returned no `result` object (not an MCP server?)";
  const std::string no_tools = "tools/list response had no `result.tools` (not an MCP server?)";
  const std::string not_array = "tools/list `result.tools` was not an array";
  struct Case {
    const char* response;
    std::string initialize;  // empty: accepted
    Outcome<std::size_t> count;
  } cases[] = {
      {R"({"result":{"tools":[{},{},{}]}})", "", std::size_t{3}},
      {R"({"result":{"tools":[]}})", "", std::size_t{0}},
      {R"({"result":{}})", "", Failure{no_tools}},
      {R"({"result":{"tools":{}}})", "", Failure{not_array}},
      {R"({"result":{"tools":null}})", "", Failure{not_array}},
      {R"({"result":[1]})", no_result, Failure{no_tools}},
      {R"({"result":null})", no_result, Failure{no_tools}},
      {R"({"id":1})", no_result, Failure{no_tools}},
      {R"([1,2])", no_result, Failure{no_tools}},
  };
  for (const auto& c : cases) {
    const json response = json::parse(c.response);
    const StepFailure initialize = require_initialize_result(response);
    // An accepted response gives no failure, which value_or turns into an empty text, so one
    // comparison covers both outcomes.
    EXPECT_EQ(initialize.value_or(Failure{}).text, c.initialize) << c.response;
    // Variants compare by alternative first, so a count of 0 can never pass for a failure.
    EXPECT_EQ(tool_count_strict(response), c.count) << c.response;
  }
}

// A child ended by a signal has no exit code and gets no note, which is also how a child looks
// after the probe's own SIGKILL. The tail "\n  a\nb  \n\n" loses the white space at both ends but
// keeps the line feed inside; a tail of white space alone adds nothing, not even the empty line.
TEST(McpProbeText, FailuresGetTheExitNoteAndTheTrimmedTail) {
  struct Case {
    std::optional<rt::ExitStatus> status;
    const char* tail;
    const char* detail;
  } cases[] = {
      {rt::ExitStatus{.code = 1}, "oops", "failed (process exited with code 1)\n\noops"},
      {rt::ExitStatus{.code = 127}, "", "failed (process exited with code 127)"},
      {rt::ExitStatus{.code = 0}, "\n  a\nb  \n\n", "failed\n\na\nb"},
      {rt::ExitStatus{.code = std::nullopt, .signal = 9}, "a", "failed\n\na"},
      {std::nullopt, " \n\t ", "failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_tail("failed", c.tail, exit_note(c.status)), c.detail) << c.detail;
  EXPECT_EQ(timed_out_text(10s), "timed out after 10s");
  EXPECT_EQ(timed_out_text(150s), "timed out after 150s");
  // Fractions are written with no more digits than they need: 500 ms gives "0.5" and 1250 ms
  // "1.25", while whole seconds carry no decimal point.
  EXPECT_EQ(timed_out_text(500ms), "timed out after 0.5s");
  EXPECT_EQ(timed_out_text(1250ms), "timed out after 1.25s");
}

// The limit counts characters, not bytes: 2000 times "é" is 4000 bytes and is kept whole, one more
// is cut. A line that is both too long and marked as having dropped bytes still gets a single "…".
// The literal "a\xff" "b" is split because the hex escape would otherwise take the b as another
// digit.
TEST(McpProbeText, RingLinesAreCutAtTwoThousandCharacters) {
  const std::string e_acute = "\u00e9";
  struct Case {
    std::string name, bytes;
    bool more;
    std::string kept;
  } cases[] = {
      {"short", "a line", false, "a line"},
      {"exactly 2000", repeat(e_acute, 2000), false, repeat(e_acute, 2000)},
      {"2001", repeat(e_acute, 2001), false, repeat(e_acute, 2000) + "\u2026"},
      {"ascii 5000", std::string(5000, 'x'), false, std::string(2000, 'x') + "\u2026"},
      {"bytes dropped after it", repeat("\U0001F600", 2001), true, repeat("\U0001F600", 2000) + "\u2026"},
      {"invalid bytes", "a\xff" "b", false, "a\ufffd" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ring_line(c.bytes, c.more), c.kept) << c.name;
}

TEST(McpProbeText, OnlyLoopbackHostsAreLoopback) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:11551/mcp", true},  {"http://127.1.2.3/", true},
      {"http://localhost:80/mcp", true},     {"HTTP://LocalHost/mcp", true},
      {"http://[::1]:8080/mcp", true},       {"http://user:pw@127.0.0.1/x", true},
      {"http://10.0.2.2:11551/mcp", false},  {"http://127.0.0.1.example.com/", false},
      {"http://example.com/?h=127.0.0.1", false}, {"http://[::2]/", false},
      {"127.0.0.1:80", false},               {"http://128.0.0.1/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
}

// ---- reading a child's output ----

// What the reader makes of `input` with a cap of 10 bytes: the lines as
// "text", "text+cut", "end", "too long".
std::vector<std::string> read_all(OutputReader::Overlong overlong, const std::string& input) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of child processes; a copy of the write end held by one would
  // keep the pipe open, and the reader would never see its end.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The input goes through a thread of its own because a pipe holds far less than the 3 MiB some
  // cases write: writing it all before reading would block for good.
  std::thread writer([fd = fds[1], input] {
    // A reader that stops early makes the write fail, not end the tests.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // The signal of a write to a broken pipe goes to the writing thread, so blocking it in this
    // thread is enough; write then returns -1 and the loop below ends.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  std::vector<std::string> out;
  {
    // Gone before the join: a writer left with unread bytes then fails.
    OutputReader reader(rt::executor(), rt::UniqueFd(fds[0]), 10, overlong);
    // Text is the only kind that can be followed by another line; the end, an error and a line
    // that is too long each add their word and stop the loop.
    for (;;) {
      using Kind = OutputReader::Line::Kind;
      const OutputReader::Line line = test_support::finish(reader.next_line());
      if (line.kind == Kind::End) out.push_back("end");
      if (line.kind == Kind::TooLong) out.push_back("too long");
      if (line.kind == Kind::Error) out.push_back("error");
      if (line.kind != Kind::Text) break;
      out.push_back(line.bytes + (line.cut ? "+cut" : ""));
    }
  }
  writer.join();
  return out;
}

TEST(McpProbeOutput, LinesAreKeptToTheCap) {
  using Lines = std::vector<std::string>;
  using enum OutputReader::Overlong;
  // 3 MiB fills 384 buffers of 8192 bytes, well past the 16 reads without a wait after which the
  // reader lets other work run.
  const std::string huge(3 << 20, 'z');  // many reads of the buffer's size
  // The cap in read_all is 10 bytes, so "0123456789" passes and one byte more does not. With Fail,
  // "next" is missing because reading stops at the long line; with Cut, the rest of that line is
  // dropped up to its line feed and the next line comes out whole. A last line without a line feed
  // still counts as a line, but empty input gives none.
  struct Case {
    std::string name;
    OutputReader::Overlong overlong;
    std::string input;
    Lines lines;
  } cases[] = {
      {"lines, CRLF, a blank line, no end", Fail, "one\r\ntwo\n\nthree", {"one", "two", "", "three", "end"}},
      {"exactly the cap", Fail, "0123456789\nnext\n", {"0123456789", "next", "end"}},
      {"over the cap fails at once", Fail, "0123456789A\nnext\n", {"too long"}},
      {"a huge line fails", Fail, huge + "\n", {"too long"}},
      {"over the cap is cut", Cut, "0123456789AB\r\nnext\n", {"0123456789+cut", "next", "end"}},
      {"a huge line is cut, the rest read", Cut, "a\n" + huge + "\nb", {"a", "zzzzzzzzzz+cut", "b", "end"}},
      {"a huge last line without an end", Cut, huge, {"zzzzzzzzzz+cut", "end"}},
      {"nothing", Cut, "", {"end"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.overlong, c.input), c.lines) << c.name;
}

// ---- the stderr drain ----

TEST(McpProbeStderr, TheRingKeepsTheLastTwentyLinesEachCut) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  StderrDrain drain = spawn_stderr_drain(rt::UniqueFd(fds[0]));
  std::string written;
  // 22 numbered lines, the long one, "crlf" and the unfinished last one make 25 lines, so the ring
  // has to drop the first five.
  for (int i = 1; i <= 22; ++i) written += fmt::format("line {}\n", i);
  // One line of 4 MiB: the drain holds a few KiB of it, whatever comes.
  written += std::string(4 << 20, 'y') + "\n";
  written += "crlf\r\n";
  written += "no line feed at the end";
  std::thread writer([fd = fds[1], written] {
    for (std::size_t done = 0; done < written.size();) {
      const ssize_t n = ::write(fd, written.data() + done, written.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  // The ring is read only after the drain has reported its end; read earlier, it could still lack
  // the last lines. The writer is joined after this because it can finish only while the drain
  // empties the pipe.
  const auto ended = test_support::finish(drain.ended.recv());
  writer.join();
  EXPECT_EQ(ended, std::optional<bool>(true));

  std::string expected;
  for (int i = 6; i <= 22; ++i) expected += fmt::format("line {}\n", i);
  expected += std::string(2000, 'y') + "\u2026\ncrlf\nno line feed at the end";
  EXPECT_EQ(test_support::finish(tail_from_ring(drain.ring)), expected);
}

// ---- stdio servers ----

TEST(McpProbeStdio, AnSdkServerGivesItsToolCount) {
  // In the third case the leading 1 has to be dropped, not turned into text, or node would take it
  // for the script to run; what remains is the script and "5". In the last case the environment's
  // 4 overrides the argument 3, and the later elements without a text value must not replace it.
  struct Case {
    std::string name;
    json entry;
    std::uint64_t count;
  } cases[] = {
      {"three tools", node_entry({kServer, "3"}), 3},
      {"no tools", node_entry({kServer, "0"}), 0},
      {"non-text arguments are skipped",
       json{{"name", "local"}, {"command", "node"}, {"args", json::array({1, kServer, nullptr, "5"})}}, 5},
      {"env pairs reach the child, other elements are skipped",
       node_entry({kServer, "3"}, json::array({env_pair("FAKE_MCP_TOOLS", "4"), json{{"name", "FAKE_MCP_TOOLS"}},
                                               json{{"name", "FAKE_MCP_TOOLS"}, {"value", 9}}, "FAKE_MCP_TOOLS=9"})),
       4},
  };
  for (const auto& c : cases) {
    const McpProbeResult r = probe(c.entry, {.version = "9.9.9"});
    EXPECT_EQ(r.kind, "stdio") << c.name;
    EXPECT_TRUE(r.ok) << c.name << ": " << r.detail;
    EXPECT_EQ(r.tool_count, std::optional<std::uint64_t>(c.count)) << c.name;
    EXPECT_EQ(r.detail, "") << c.name;
  }
}

TEST(McpProbeStdio, ChatterBeforeTheAnswerIsPassedOverAndTheWireHoldsThreeMessages) {
  test_support::TempDir dir;
  const auto record = dir / "received.jsonl";
  const McpProbeResult r =
      probe(node_entry({kFaults, "banner"}, json::array({env_pair("FAKE_MCP_RECORD", record.string())})),
            {.version = "1.2.3"});
  EXPECT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(r.tool_count, std::optional<std::uint64_t>(3));
  // The whole record is compared, so it also shows that nothing was sent in reply to the chatter
  // and that the notification goes out between the two requests.
  EXPECT_EQ(test_support::TempDir::read(record),
            initialize_request(1, "1.2.3").dump() + "\n" + initialized_notification().dump() + "\n" +
                tools_list_request(2).dump() + "\n");
}

// The detail is compared whole, so a server case without a tail also asserts that nothing was left
// on standard error, and one without a note that no exit code other than 0 was seen. The
// upper-case "HTTP" entry is taken as stdio and so fails for its missing command.
TEST(McpProbeStdio, AServerThatGoesWrongFailsWithItsText) {
  struct Case {
    std::string name;
    json entry;
    std::string detail;
  } cases[] = {
      {"exits at once", node_entry({kFaults, "exit1"}),
       "server closed the connection before responding (process exited with code 1)\n\n"
       "fatal: cannot open the database"},
      {"no result.tools", node_entry({kFaults, "no-tools"}),
       "tools/list response had no `result.tools` (not an MCP server?)"},
      {"tools not an array", node_entry({kFaults, "tools-object"}), "tools/list `result.tools` was not an array"},
      {"error reply", node_entry({kFaults, "error"}), "server error: database locked"},
      {"error reply without a message", node_entry({kFaults, "error-bare"}), "server error: unknown error"},
      {"no result", node_entry({kFaults, "no-result"}), "initialize returned no `result` object (not an MCP server?)"},
      {"input closed", node_entry({kFaults, "close-stdin"}), "write failed: Broken pipe (os error 32)"},
      {"not a program", json{{"name", "x"}, {"command", "/nonexistent/mcp-server"}},
       "failed to launch `/nonexistent/mcp-server`: No such file or directory (os error 2)"},
      {"empty command", json{{"name", "x"}, {"command", ""}}, "no command declared"},
      {"command not a text", json{{"name", "x"}, {"command", json::array({"node"})}}, "no command declared"},
      {"HTTP in upper case is stdio", json{{"name", "x"}, {"type", "HTTP"}}, "no command declared"},
  };
  for (const auto& c : cases) {
    const McpProbeResult r = probe(c.entry);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.kind, "stdio") << c.name;
    EXPECT_EQ(r.tool_count, std::nullopt) << c.name;
    EXPECT_EQ(r.detail, c.detail) << c.name;
  }
}

TEST(McpProbeStdio, AnOutputLineOverTheCapFailsTheProbe) {
  // The answer to initialize is one line of about 96 KiB.
  const json entry = node_entry({kFaults, "long-line"});
  const McpProbeResult capped = probe(entry, {.max_line = 64 * 1024});
  EXPECT_EQ(capped.detail, "server sent a line longer than 65536 bytes");
  // The same server with the default cap of 16 MiB succeeds, so the failure above can only come
  // from the smaller cap.
  const McpProbeResult roomy = probe(entry);
  EXPECT_TRUE(roomy.ok) << roomy.detail;
}

// A server that never answers: at the limit its whole group is killed, and
// the detail ends with its last twenty stderr lines. The limit leaves a
// loaded machine time to start node and let the server write them.
TEST(McpProbeStdio, ASilentServerTimesOutAndItsGroupIsKilled) {
  test_support::TempDir dir;
  const auto pid_file = dir / "helper.pid";
  const McpProbeResult r =
      probe(node_entry({kFaults, "silent"}, json::array({env_pair("FAKE_MCP_PIDFILE", pid_file.string())})),
            {.stdio = 10s});
  std::string tail;
  for (int i = 6; i <= 22; ++i) tail += fmt::format("line {}\n", i);
  tail += std::string(2000, 'x') + "\n" + repeat("\u00e9", 2000) + "\u2026\nline 25";
  EXPECT_EQ(r.detail, "timed out after 10s\n\n" + tail);
  EXPECT_GE(r.duration_ms, 10'000u);
  // The upper bound leaves room for the 10 s limit, the up to 3 s the drain may take after the
  // kill, and a slow machine.
  EXPECT_LT(r.duration_ms, 30'000u);
  const pid_t helper = read_pid(pid_file);
  ASSERT_GT(helper, 0);
  // The helper is not the probe's own child, so the probe returns without waiting for it and its
  // end may come a little later; hence the grace of 5 s.
  EXPECT_TRUE(ends_within(helper, 5s));
}

// Output faster than the probe reads it, with or without stderr: the limit
// still ends the probe, and the tail is still twenty lines.
TEST(McpProbeStdio, AFloodingServerTimesOut) {
  // Without an "id" it can never be the awaited answer, so the reader has to pass over each copy.
  // It must hold no single quote, because it is placed between single quotes in a shell command
  // below.
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"busy"}})";
  struct Case {
    std::string name;
    json entry;
    std::string tail_line;  // what every line of the tail holds; empty: no tail
  } cases[] = {
      {"lines that are not JSON", json{{"name", "yes"}, {"command", "yes"}, {"args", {"x"}}}, ""},
      {"notifications on both streams",
       json{{"name", "yes"}, {"command", "sh"}, {"args", {"-c", "yes '" + note + "' | tee /dev/stderr"}}}, note},
  };
  // The handshake ends at 1 s; the rest of the 15 s allows for the kill and the drain, which must
  // also stop although a flood may still sit in the pipe.
  for (const auto& c : cases) {
    const McpProbeResult r = probe(c.entry, {.stdio = 1s});
    EXPECT_LT(r.duration_ms, 15'000u) << c.name;
    if (c.tail_line.empty()) {
      EXPECT_EQ(r.detail, "timed out after 1s") << c.name;
      continue;
    }
    // The last line may have been cut short by the kill.
    ASSERT_TRUE(r.detail.starts_with("timed out after 1s\n\n" + c.tail_line + "\n")) << c.name;
    const std::string tail = r.detail.substr(std::string("timed out after 1s\n\n").size());
    // Twenty lines joined by line feeds hold 19 of them.
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 19) << c.name;
  }
}

// A helper that left the group keeps stderr open: the drain is given its
// time, then dropped, and what it had read stays.
TEST(McpProbeStdio, AnEscapedHelperHoldsTheProbeOnlyForTheDrainLimit) {
  test_support::TempDir dir;
  const auto pid_file = dir / "helper.pid";
  const McpProbeResult r =
      probe(node_entry({kFaults, "escape"}, json::array({env_pair("FAKE_MCP_PIDFILE", pid_file.string())})),
            {.drain = 500ms});
  const pid_t helper = read_pid(pid_file);
  // Having left the group, the helper survives the probe's kill, so the test ends it itself. The
  // check keeps a pid of 0 from signalling the test's own process group.
  if (helper > 0) ::kill(helper, SIGKILL);
  EXPECT_EQ(r.detail,
            "server closed the connection before responding (process exited with code 1)\n\nstarting helper");
  // The open standard error makes the drain use up its 500 ms, so a shorter probe would mean it
  // was not waited for. The server had exited by itself with code 1 before the kill, which is why
  // the note is there.
  EXPECT_GE(r.duration_ms, 500u);
  EXPECT_LT(r.duration_ms, 10'000u);
}

// The probe's context goes while the handshake waits: the child and its
// group go too.
TEST(McpProbeStdio, AnAbandonedProbeKillsItsChild) {
  test_support::TempDir dir;
  const auto pid_file = dir / "helper.pid";
  {
    // The context runs only inside this block, on this thread. Leaving the block destroys it
    // together with the suspended coroutine, so the child can be killed only by the destructors of
    // what the coroutine holds. The options are the defaults, so the 150 s limit cannot be what
    // ends it.
    boost::asio::io_context context;
    const json entry = node_entry({kFaults, "silent"}, json::array({env_pair("FAKE_MCP_PIDFILE", pid_file.string())}));
    boost::asio::co_spawn(context, probe_stdio_entry(entry, "local", Clock::now(), {}), boost::asio::detached);
    // Short slices of run_for drive the probe and let the loop look at the pid file in between.
    // Once a pid is there, the server and its helper are known to be running and the handshake is
    // waiting.
    const auto until = Clock::now() + 20s;
    while (read_pid(pid_file) <= 0 && Clock::now() < until) context.run_for(20ms);
  }
  const pid_t helper = read_pid(pid_file);
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(ends_within(helper, 5s));
}

// ---- HTTP servers ----

const std::array<mcp::Tool, 2> kTwoTools = {{
    {"first", "The first.", mcp::test_tools::object_schema, mcp::test_tools::echo},
    {"second", "The second.", mcp::test_tools::object_schema, mcp::test_tools::echo},
}};

// The application's own tool server, in this process.
class McpProbeHttp : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so url() is right only after bind. The accept loop
  // runs on the shared executor, and its future is kept for TearDown.
  void SetUp() override {
    server_.emplace(mcp::McpRouter{mcp::test_tools::deps(events_ring::EventsRing::create(), "/"), kTwoTools, "1.2.3"},
                    0);
    ASSERT_EQ(server_->bind(), std::nullopt);
    serving_ = boost::asio::co_spawn(rt::executor(), mcp::McpServer::serve(*server_), boost::asio::use_future);
  }
  // The serving coroutine uses the server object, so it has to be over before the fixture destroys
  // that object: first stop, then wait for the future.
  void TearDown() override {
    server_->stop();
    ASSERT_EQ(serving_.wait_for(10s), std::future_status::ready);
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", server_->port(), path); }

  std::optional<mcp::McpServer> server_;
  std::future<std::string> serving_;
};

TEST_F(McpProbeHttp, TheToolServerAnswersStraightPastAnyProxy) {
  // A proxy that refuses everything: a loopback server is reached without it.
  test_support::DeadPort proxy;
  test_support::ScopedEnv env;
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
  env.set("http_proxy", proxy_url).set("HTTP_PROXY", proxy_url).set("ALL_PROXY", proxy_url);
  env.unset("no_proxy").unset("NO_PROXY");

  const McpProbeResult r = probe(json{{"name", "lunaric-desktop"}, {"type", "http"}, {"url", url("/mcp")},
                                      {"headers", json::array()}});
  EXPECT_EQ(r.name, "lunaric-desktop");
  EXPECT_EQ(r.kind, "http");
  EXPECT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(r.tool_count, std::optional<std::uint64_t>(2));

  // This entry has neither "type" nor "headers": the "url" alone makes it HTTP, and missing
  // headers are no error.
  const McpProbeResult wrong_path = probe(json{{"name", "d"}, {"url", url("/elsewhere")}});
  EXPECT_EQ(wrong_path.detail, "initialize failed: HTTP 404 Not Found");
}

// Answers from a server that replies `replies[n]` to its n-th request (the
// last one to any later request).
struct ScriptedServer {
  // `replies` must not be empty, or size() - 1 wraps around and the index runs past the end. With
  // two replies, requests 0, 1 and 2 get replies 0, 1 and 1.
  explicit ScriptedServer(std::vector<HttpReply> replies)
      : replies_(std::move(replies)), server([this](const SeenRequest&) {
          const std::size_t n = std::min<std::size_t>(next_++, replies_.size() - 1);
          return replies_[n];
        }) {}
  // The order of the members matters: the handler reads the replies and the counter through
  // `this`, so the server is declared last, to be built after them and destroyed before them.
  std::vector<HttpReply> replies_;
  std::atomic<std::size_t> next_{0};
  HttpServer server;
};

HttpReply json_reply(std::string body) {
  return HttpReply{.body = std::move(body), .headers = {{"Content-Type", "application/json"}}};
}

// The least that passes the check of the first answer, used wherever a case is about the second
// request.
const std::string kInitialized = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05"}})";

// The first failure ends the exchange, so cases that fail at initialize script one reply only. The
// tools/list replies carry no "id" and are still accepted, as each answer comes back on its own
// request. Errors of the exchange get the "tools/list failed: " prefix, while the check of the
// tools array gives its own text bare.
TEST(McpProbeHttpReplies, AFailedExchangeGivesItsText) {
  struct Case {
    std::string name;
    std::vector<HttpReply> replies;
    std::string detail;
  } cases[] = {
      {"404", {HttpReply{.status = 404, .reason = "Not Found", .body = "no"}}, "initialize failed: HTTP 404 Not Found"},
      {"event stream",
       {HttpReply{.body = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n",
                  .headers = {{"Content-Type", "text/event-stream"}}}},
       "initialize failed: bad JSON: syntax error while parsing value - invalid literal; last read: 'e' at line 1 "
       "column 1"},
      {"error member", {json_reply(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"boom"}})")},
       "initialize failed: boom"},
      {"error member without a message", {json_reply(R"({"jsonrpc":"2.0","id":1,"error":"boom"})")},
       "initialize failed: unknown error"},
      {"no result", {json_reply(R"({"jsonrpc":"2.0","id":1})")},
       "initialize returned no `result` object (not an MCP server?)"},
      {"tools/list refused",
       {json_reply(kInitialized), HttpReply{.status = 500, .reason = "Internal Server Error"}},
       "tools/list failed: HTTP 500 Internal Server Error"},
      {"tools/list error", {json_reply(kInitialized), json_reply(R"({"error":{"message":"no tools today"}})")},
       "tools/list failed: no tools today"},
      {"tools not an array", {json_reply(kInitialized), json_reply(R"({"result":{"tools":"all"}})")},
       "tools/list `result.tools` was not an array"},
  };
  for (const auto& c : cases) {
    ScriptedServer scripted(c.replies);
    const McpProbeResult r = probe(json{{"name", "d"}, {"type", "http"}, {"url", scripted.server.url("/mcp")}});
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.kind, "http") << c.name;
    EXPECT_EQ(r.detail, c.detail) << c.name;
  }
}

TEST(McpProbeHttpReplies, AnEntryWithoutATextUrlOrAServerFails) {
  EXPECT_EQ(probe(json{{"name", "d"}, {"type", "http"}}).detail, "no url declared");
  // A "url" that is not a text still makes the entry HTTP: the probe fails and does not fall back
  // to the command.
  EXPECT_EQ(probe(json{{"name", "d"}, {"url", 11551}, {"command", "node"}}).detail, "no url declared");
  test_support::DeadPort dead;
  const McpProbeResult refused = probe(json{{"name", "d"}, {"url", fmt::format("http://127.0.0.1:{}/mcp", dead.port())}});
  // Only the start is compared, because libcurl goes on with the time the attempt took, which
  // varies.
  EXPECT_TRUE(refused.detail.starts_with(fmt::format("initialize failed: Failed to connect to 127.0.0.1 port {}",
                                                     dead.port())))
      << refused.detail;
}

TEST(McpProbeHttpReplies, RequestsCarryTheJsonTypeAndTheEntrysTextHeaders) {
  ScriptedServer scripted({json_reply(kInitialized), json_reply(R"({"result":{"tools":[{"name":"a"}]}})")});
  // Only objects whose name and value are both texts become headers; the one without a value, the
  // one with a number and the plain text are skipped without failing the probe.
  const json headers = json::array({json{{"name", "Authorization"}, {"value", "Bearer t0k"}},
                                    json{{"name", "X-Skipped"}}, json{{"name", "X-Number"}, {"value", 5}}, "X-Raw: 1",
                                    json{{"name", "X-Trace"}, {"value", "abc"}}});
  const McpProbeResult r =
      probe(json{{"name", "d"}, {"type", "http"}, {"url", scripted.server.url("/mcp")}, {"headers", headers}});
  EXPECT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(r.tool_count, std::optional<std::uint64_t>(1));
  const auto seen = scripted.server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The headers have to be on both requests, not just on the first.
  for (const auto& request : seen) {
    EXPECT_EQ(request.line, "POST /mcp HTTP/1.1");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer t0k");
    EXPECT_EQ(request.header("X-Trace"), "abc");
    EXPECT_EQ(request.header("X-Skipped"), std::nullopt);
    EXPECT_EQ(request.header("X-Number"), std::nullopt);
    EXPECT_EQ(request.header("X-Raw"), std::nullopt);
  }
}

TEST(McpProbeHttpReplies, TheExchangeTheRequestAndTheBodyAreBounded) {
  // A reply that would be accepted, were it not held back or too large.
  const std::string padded = R"({"jsonrpc":"2.0","id":1,"result":{"pad":")" + std::string(4096, 'p') + R"("}})";
  // Each case shortens one limit and leaves the others at their defaults, and the text tells which
  // one acted: the limit of the exchange gives the probe's own words, that of a request libcurl's
  // words after "initialize failed: ". Ending within 2500 ms shows that the reply held back for 4
  // s was not waited for.
  struct Case {
    std::string name;
    HttpReply reply;
    ProbeOptions options;
    std::string detail_start;
    std::uint64_t within_ms;
  } cases[] = {
      {"the whole exchange", HttpReply{.body = padded, .delay = 4s}, {.http = 500ms}, "timed out after 0.5s", 2500},
      {"each request", HttpReply{.body = padded, .delay = 4s}, {.http_request = 500ms},
       "initialize failed: Operation timed out after ", 2500},
      {"the body", json_reply(padded), {.http_body_max = 1024},
       "initialize failed: response body is larger than the limit of 1024 bytes", 2500},
  };
  for (const auto& c : cases) {
    // The second reply would complete the exchange with a count of 0, so without the limits every
    // case here would succeed.
    ScriptedServer scripted({c.reply, json_reply(R"({"result":{"tools":[]}})")});
    const McpProbeResult r = probe(json{{"name", "d"}, {"url", scripted.server.url("/mcp")}}, c.options);
    EXPECT_TRUE(r.detail.starts_with(c.detail_start)) << c.name << ": " << r.detail;
    EXPECT_LT(r.duration_ms, c.within_ms) << c.name;
  }
}

// ---- a list of servers ----

TEST(McpProbeServers, EachEntryIsProbedInOrderAndOneFailureStopsNoOther) {
  // Only the third entry reaches this server, so its two requests meet the two replies in order.
  // Both failing entries come first, to show that the later ones are still probed.
  ScriptedServer scripted({json_reply(kInitialized), json_reply(R"({"result":{"tools":[{},{}]}})")});
  std::vector<json> entries = {
      json{{"name", 42}, {"type", "http"}},
      node_entry({kFaults, "exit1"}),
      json{{"name", "desk"}, {"type", "http"}, {"url", scripted.server.url("/mcp")}},
      json{{"name", "os"}, {"command", "node"}, {"args", json::array({kServer, "1"})}},
  };
  const auto results = test_support::finish(probe_mcp_servers(std::move(entries), {}), 60s);
  // ASSERT rather than EXPECT, as the loop below runs over the results and indexes the four wanted
  // rows with the same number.
  ASSERT_EQ(results.size(), 4u);
  struct Want {
    const char* name;
    const char* kind;
    bool ok;
    std::optional<std::uint64_t> count;
  } want[] = {{"(unnamed)", "http", false, std::nullopt},
              {"local", "stdio", false, std::nullopt},
              {"desk", "http", true, 2},
              {"os", "stdio", true, 1}};
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].name, want[i].name) << i;
    EXPECT_EQ(results[i].kind, want[i].kind) << i;
    EXPECT_EQ(results[i].ok, want[i].ok) << i << ": " << results[i].detail;
    EXPECT_EQ(results[i].tool_count, want[i].count) << i;
  }
}

}  // namespace
}  // namespace core::mcp_probe
