/*
 * Drives commands from table lookup to answer, using small local tables for ordering and timing
 * and the shell's and developer area's own tables elsewhere. A TestCall wraps an invocation: the
 * test passes it to invoke_handler, then reads `answer()`, whose `ok` and `body` show what the
 * page would get. Task handlers run on the runtime, so those that record what they see do it in a
 * static structure under a mutex, which is checked once the answers are in. The last tests cover
 * the zoom and console helpers of the developer commands.
 */
#include "foundation/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dev/dev_commands.hpp"
#include "shell/shell/shell.hpp"
#include "support/app_harness.hpp"

namespace app::commands {
namespace {

using namespace std::chrono_literals;
using test_support::TestCall;

TEST(CommandMatching, IsExactByteForByte) {
  const auto& table = shell::command_table();
  // Comparing addresses also proves that the shell's table has no duplicate names: find returns
  // the first of two equal entries, so the second would fail here.
  for (const Command& c : table.entries()) EXPECT_EQ(table.find(c.name), &c) << c.name;
  // Near misses of a real name: other case, a trailing space, one byte short, one byte long; then
  // the empty name, a bare prefix and an unknown name of 29 bytes.
  for (std::string_view name : {"Get_About_Info", "get_about_info ", "get_about_inf", "get_about_infoo", "",
                                "__dev", "a_name_of_twenty_nine_bytes__"})
    EXPECT_EQ(table.find(name), nullptr) << name;
}

TEST(CommandMatching, ServesEveryLengthTheTableHoldsAndTheFirstOfTwoEntries) {
  static constexpr auto first = [](const Call&) -> nlohmann::ordered_json { return 1; };
  static constexpr auto second = [](const Call&) -> nlohmann::ordered_json { return 2; };
  // The unary plus turns a captureless lambda into the plain function pointer that `at_once`
  // holds.
  static constexpr Command area_a[] = {{.name = "x", .at_once = +first},
                                       {.name = "a_command_name_longer_than_thirty_bytes", .at_once = +first}};
  static constexpr Command area_b[] = {{.name = "x", .at_once = +second}, {.name = "yy", .at_once = +second}};
  CommandTable table{area_a, area_b};
  for (std::string_view name : {"x", "yy", "a_command_name_longer_than_thirty_bytes"})
    EXPECT_NE(table.find(name), nullptr) << name;
  // Sorted, the table reads a_command..., x, x, yy. The stable sort keeps area_a's "x" ahead, and
  // the binary search stops at the first of the two.
  EXPECT_EQ(table.find("x")->at_once, area_a[0].at_once);
  EXPECT_EQ(table.duplicate_names(), std::vector<std::string_view>{"x"});
  // One byte is a length the table holds, so "z" passes the length check and the search runs to
  // the end of the entries.
  EXPECT_EQ(table.find("z"), nullptr);
  // With no entries both length bounds stay 0, so the empty name passes the length check and must
  // still be refused by the search.
  EXPECT_EQ(CommandTable{}.find(""), nullptr);
}

TEST(CommandDispatch, UnknownNamesAreLeftToTheShell) {
  TestCall call("no_such_command", nlohmann::json::object());
  // No answer is read here: for an unknown name invoke_handler returns false and leaves the call
  // unanswered for its caller.
  EXPECT_FALSE(invoke_handler(call.invocation, shell::command_table()));
}

TEST(CommandDispatch, ArgumentFailuresOfTheDeveloperCommands) {
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string expected;
  };
  // The two `__dev_eval` cases fix an order: a missing `js` is reported as such, and the
  // debug-only refusal comes when both arguments are there.
  std::vector<Case> cases = {
      {"set_webview_zoom", nlohmann::json::object(),
       "invalid args `factor` for command `set_webview_zoom`: command set_webview_zoom missing required key factor"},
      {"__dev_console", nlohmann::json::object(),
       "invalid args `level` for command `__dev_console`: command __dev_console missing required key level"},
      {"__dev_eval", {{"window", "main"}, {"js", "1"}}, "__dev_eval is debug-only"},
      {"__dev_eval", {{"window", "main"}},
       "invalid args `js` for command `__dev_eval`: command __dev_eval missing required key js"},
      {"open_devtools", {{"window", 5}},
       "invalid args `window` for command `open_devtools`: invalid type: integer `5`, expected a string"},
  };
  for (auto& c : cases) {
    TestCall call(c.command, c.args);
    // The table may be a temporary because the dispatcher copies the handler pointer and the call
    // into the task before it returns.
    ASSERT_TRUE(invoke_handler(call.invocation, CommandTable{dev::commands()})) << c.command;
    auto r = call.answer();
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.body, c.expected);
  }
}

TEST(CommandDispatch, AnswersAtOnceAndFromTasks) {
  static constexpr Command commands[] = {
      {.name = "answer_now",
       .at_once = [](const Call& c) -> nlohmann::ordered_json { return c.args.required<int>("n") * 2; }},
      {.name = "answer_later", .task = [](Call c) -> core::rt::Task<nlohmann::ordered_json> {
         // The Call is a by-value parameter, so the coroutine frame keeps it across the sleep; a
         // reference could outlive what it refers to.
         int n = c.args.required<int>("n");
         co_await core::rt::sleep_for(20ms);
         // Thrown after a suspension, the error comes out of the co_await in run_task, which turns
         // it into a rejection.
         if (n < 0) throw CommandError("negative");
         co_return nlohmann::ordered_json{{"n", n}};
       }},
  };
  CommandTable table{commands};
  TestCall now("answer_now", {{"n", 21}});
  ASSERT_TRUE(invoke_handler(now.invocation, table));
  EXPECT_EQ(now.answer().body, "42");

  // Many task calls outstanding at once, each answered with its own result.
  std::vector<std::unique_ptr<TestCall>> calls;
  for (int i = 0; i < 50; ++i) {
    // The unique_ptr keeps each TestCall at one address while the vector grows and earlier calls
    // are still running.
    calls.push_back(std::make_unique<TestCall>("answer_later", nlohmann::json{{"n", i}, {"extra", true}}));
    ASSERT_TRUE(invoke_handler(calls.back()->invocation, table));
  }
  // Reading the answers by index shows that none was swapped: call 7 must give {"n":7}.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(calls[i]->answer().body, fmt::format("{{\"n\":{}}}", i));

  // A raw byte body has no keys: both kinds of handler say so.
  for (const char* name : {"answer_now", "answer_later"}) {
    TestCall bytes(name, nullptr);
    // Setting the bytes is enough: the dispatcher then passes Args a null body, whatever the
    // invocation's `args` hold.
    bytes.invocation.bytes = std::string("\x01\x02");
    ASSERT_TRUE(invoke_handler(bytes.invocation, table));
    auto answer = bytes.answer();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, fmt::format("invalid args `n` for command `{0}`: command {0} expected a value for key n but "
                                       "the IPC call used a bytes payload",
                                       name));
  }

  TestCall failing("answer_later", {{"n", -1}});
  ASSERT_TRUE(invoke_handler(failing.invocation, table));
  auto r = failing.answer();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "negative");
}

// Calls of an in-order command run one at a time, in the order they came,
// however long the first one takes.
TEST(CommandDispatch, InOrderCallsRunOneAtATimeInTheirOrder) {
  struct Seen {
    std::mutex mu;
    int running = 0;
    int most_running = 0;
    std::vector<int> started;
  };
  // Static, so that the handler can use it without a capture; a capturing lambda would not convert
  // to a TaskHandler.
  static Seen seen;
  static constexpr Command commands[] = {
      {.name = "in_turn",
       .task = [](Call c) -> core::rt::Task<nlohmann::ordered_json> {
         const int n = c.args.required<int>("n");
         {
           // The block ends the lock before the co_await: a std::mutex must be unlocked by the
           // thread that locked it, and a task may resume on another.
           std::lock_guard lock(seen.mu);
           // The count is raised before it is compared, so a second call running at the same time
           // would record 2.
           seen.most_running = std::max(seen.most_running, ++seen.running);
           seen.started.push_back(n);
         }
         // The first call gives the others time to overtake it.
         co_await core::rt::sleep_for(n == 0 ? 200ms : 1ms);
         std::lock_guard lock(seen.mu);
         --seen.running;
         co_return n;
       },
       .in_order = true},
  };
  CommandTable table{commands};
  std::vector<std::unique_ptr<TestCall>> calls;
  for (int i = 0; i < 10; ++i) {
    calls.push_back(std::make_unique<TestCall>("in_turn", nlohmann::json{{"n", i}}));
    // The call takes its place in the queue inside invoke_handler, so the order of this loop is
    // the order to expect, whichever runtime thread picks up each task.
    ASSERT_TRUE(invoke_handler(calls.back()->invocation, table));
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(calls[i]->answer().body, std::to_string(i));
  // An answer is given after its handler has ended, so nothing writes to `seen` any more and it is
  // read without the lock.
  EXPECT_EQ(seen.most_running, 1);
  EXPECT_EQ(seen.started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Calls queued by an argument wait only for the calls with the same value:
// keys typed into one terminal keep their order while another terminal,
// whose child is slow to read, holds its own.
TEST(CommandDispatch, InOrderCallsQueuedByAnArgumentWaitOnlyForTheirOwnQueue) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> ended;
  };
  static Seen seen;
  static constexpr Command commands[] = {
      {.name = "keyed",
       .task = [](Call c) -> core::rt::Task<nlohmann::ordered_json> {
         const auto session = c.args.required<std::string>("session");
         const int n = c.args.required<int>("n");
         // The first call of "slow" gives every other call time to overtake it.
         co_await core::rt::sleep_for(session == "slow" && n == 0 ? 300ms : 1ms);
         // Recorded after the sleep, so the list shows the order in which calls ended.
         std::lock_guard lock(seen.mu);
         seen.ended.push_back(session + std::to_string(n));
         co_return n;
       },
       .in_order = true,
       .queue_by = "session"},
  };
  CommandTable table{commands};
  // A baseline, since an earlier test's queue may still be waiting for its removal, which comes
  // after the answer.
  const auto queues_before = in_order_queues();
  std::vector<std::unique_ptr<TestCall>> calls;
  // The calls arrive as slow0, quick0, slow1, quick1 and so on; in one shared queue quick0 would
  // have to wait for slow0.
  for (int i = 0; i < 4; ++i)
    for (const char* session : {"slow", "quick"}) {
      calls.push_back(std::make_unique<TestCall>("keyed", nlohmann::json{{"session", session}, {"n", i}}));
      ASSERT_TRUE(invoke_handler(calls.back()->invocation, table));
    }
  for (auto& call : calls) call->answer();
  std::vector<std::string> slow, quick;
  // Splitting by session keeps the relative order, so each queue can be checked apart from how the
  // two interleave.
  for (const auto& e : seen.ended) (e.starts_with("slow") ? slow : quick).push_back(e);
  EXPECT_EQ(slow, (std::vector<std::string>{"slow0", "slow1", "slow2", "slow3"}));
  EXPECT_EQ(quick, (std::vector<std::string>{"quick0", "quick1", "quick2", "quick3"}));
  EXPECT_EQ(seen.ended.back(), "slow3") << "the quick session waited for the slow one";
  // Index 4 means quick0 to quick3 fill places 0 to 3: four sleeps of 1 ms in turn against the 300
  // ms of slow0. A very slow machine could upset this margin.
  EXPECT_EQ(std::find(seen.ended.begin(), seen.ended.end(), "slow0") - seen.ended.begin(), 4)
      << "every quick call ended before the slow session's first";
  // The queues go once nobody is in them (a queue per session ever seen
  // would grow with every session opened). Another test's queue may go
  // meanwhile, never come.
  for (int i = 0; i < 100 && in_order_queues() > queues_before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(in_order_queues(), queues_before);
}

using dev::clamp_zoom;
using dev::console_line;

TEST(DevCommands, ZoomIsClamped) {
  struct Case {
    double in, out;
  };
  // The limits 0.5 and 2.5 belong to the range and come back unchanged, as does a value between
  // them.
  for (auto c : {Case{0.1, 0.5}, Case{3.0, 2.5}, Case{1.21, 1.21}, Case{0.5, 0.5}, Case{2.5, 2.5}})
    EXPECT_DOUBLE_EQ(clamp_zoom(c.in), c.out) << c.in;
}

TEST(DevCommands, ConsoleLinesCannotForgeOtherLines) {
  EXPECT_EQ(console_line("info", "hello"), "[webview/info] hello\n");
  EXPECT_EQ(console_line("anything at all", "x"), "[webview/anything at all] x\n");
  // The line feed comes out as a backslash and an "n", so the forged prefix stays inside the first
  // line; the one real line feed is the terminator.
  EXPECT_EQ(console_line("log", "two\n[lunaric-desktop] forged"), "[webview/log] two\\n[lunaric-desktop] forged\n");
  // The level is escaped like the message, since both come from the caller. Control characters
  // without a short form, such as byte 1, become \x and two hex digits.
  EXPECT_EQ(console_line("warn\r", "\x1b[31mred\t\x01"), "[webview/warn\\r] \\e[31mred\\t\\x01\n");
  EXPECT_EQ(console_line("info", "héllo ✓"), "[webview/info] héllo ✓\n") << "text is passed unaltered";
}

}  // namespace
}  // namespace app::commands
