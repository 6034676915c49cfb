#include "core/updates/updates/vm_check.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/foundation/json/parse.hpp"
#include "core/foundation/json/write.hpp"
#include "core/updates/updates/test_support/status_json.hpp"
#include "core/updates/updates/update_watcher.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/processes.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace core::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeCliScenario;
using test_support::os_error_text;
using test_support::process_gone;
using test_support::finish;
using test_support::ScopedEnv;
using test_support::TempDir;


std::string check(const fs::path& cli, rt::Duration limit = kVmCheckTimeLimit) {
  return json_of(finish(run_vm_check(cli, limit)));
}

fs::path write_script(const TempDir& tmp, std::string_view name, std::string_view body) {
  auto path = tmp.write(name, "#!/bin/sh\n" + std::string(body));
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// What the product CLI's answer becomes, run through the stand-in.
TEST(VmCheck, TurnsTheCliAnswerIntoAStatus) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string script;
    std::string expected;
  } cases[] = {
      // The stand-in's default: an update on offer.
      {{},
       "",
       R"({"kind":"update_available","installed":"2025.01.3","latest":"2025.02.1","released_at":"2025-02-10T08:30:00Z"})"},
      {{{"vm.check.json", "{}"}}, "", R"({"kind":"unknown"})"},
      {{{"vm.check.json", R"({"installed":"2025.01.3"})"}}, "", R"({"kind":"up_to_date","version":"2025.01.3"})"},
      {{{"vm.check.json", R"({"installed":"2025.01.3","remote":"2025.02.1","update_available":false})"}},
       "",
       R"({"kind":"up_to_date","version":"2025.01.3"})"},
      {{{"vm.check.json", R"({"update_available":true})"}},
       "",
       R"j({"kind":"update_available","installed":null,"latest":"(unknown)"})j"},
      {{{"vm.check.json",
         R"({"update_available":true,"remote":"2025.02.1","installed":null,"released_at":null,"channel":"beta","notes":[1]})"}},
       "",
       R"({"kind":"update_available","installed":null,"latest":"2025.02.1"})"},
      // A failed run: its trimmed standard error and nothing else, even empty.
      {{{"vm.check.exit", "1"}, {"vm.check.output", ""}}, "", R"({"kind":"error","message":""})"},
      {{{"vm.check.exit", "3"}, {"vm.check.stderr", R"(\n  Error: no VM image installed\n\n)"}},
       "",
       R"({"kind":"error","message":"Error: no VM image installed"})"},
      {{}, "when vm update\nerr-raw \\tkilled here\\n\nraise KILL\n", R"({"kind":"error","message":"killed here"})"},
      // A successful run: standard error is not looked at.
      {{{"vm.check.stderr", R"(warning: the cache is old\n)"}, {"vm.check.json", "{}"}}, "", R"({"kind":"unknown"})"},
      // White space around the one JSON value, and bytes that are not UTF-8.
      {{{"vm.check.output", R"(  \n\t{"installed":"7"}\r\n )"}}, "", R"({"kind":"up_to_date","version":"7"})"},
      {{{"vm.check.output", R"({"installed":"\xff7"})"}}, "", "{\"kind\":\"up_to_date\",\"version\":\"\ufffd7\"}"},
      // Anything but one VmCheckResponse.
      {{{"vm.check.output", "{}{}"}},
       "",
       R"({"kind":"error","message":"unparseable VM check response: trailing characters at line 1 column 3"})"},
      {{{"vm.check.output", R"({"installed":"1"}\n{"installed":"2"}\n)"}},
       "",
       R"({"kind":"error","message":"unparseable VM check response: trailing characters at line 2 column 1"})"},
      {{{"vm.check.output", "VM image is up to date"}},
       "",
       R"({"kind":"error","message":"unparseable VM check response: syntax error while parsing value - invalid literal; last read: 'V' at line 1 column 1"})"},
      {{{"vm.check.output", R"( \n )"}},
       "",
       R"({"kind":"error","message":"unparseable VM check response: EOF while parsing a value at line 1 column 0"})"},
      {{{"vm.check.json", "[]"}},
       "",
       R"({"kind":"error","message":"unparseable VM check response: invalid type: sequence, expected struct VmCheckResponse"})"},
      {{{"vm.check.json", R"("2025.01.3")"}},
       "",
       R"({"kind":"error","message":"unparseable VM check response: invalid type: string \"2025.01.3\", expected struct VmCheckResponse"})"},
      {{{"vm.check.output", R"({"remote":"a","update_available":true,"remote":"b"})"}},
       "",
       R"({"kind":"error","message":"unparseable VM check response: duplicate field `remote`"})"},
      {{{"vm.check.json", R"({"update_available":"yes"})"}},
       "",
       R"({"kind":"error","message":"unparseable VM check response: invalid type: string \"yes\", expected a boolean"})"},
      {{{"vm.check.json", R"({"update_available":null})"}},
       "",
       R"({"kind":"error","message":"unparseable VM check response: invalid type: null, expected a boolean"})"},
      {{{"vm.check.json", R"({"installed":2025})"}},
       "",
       R"({"kind":"error","message":"unparseable VM check response: invalid type: integer `2025`, expected a string"})"},
      {{{"vm.check.json", R"({"update_available":true,"released_at":"yesterday"})"}},
       "",
       R"({"kind":"error","message":"unparseable VM check response: invalid value: string \"yesterday\", expected an RFC 3339 date and time"})"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    ScopedEnv env;
    FakeCliScenario cli(env, tmp / "scenario");
    for (const auto& [name, value] : c.settings) cli.set(name, value);
    cli.script(c.script);
    EXPECT_EQ(check(test_support::kFakeLunaric), c.expected)
        << (c.settings.empty() ? c.script : c.settings.back().first + " " + c.settings.back().second);
  }
}

TEST(VmCheck, AsksTheWatchersCliWithExactlyTheCheckArguments) {
  TempDir tmp;
  ScopedEnv env;
  FakeCliScenario(env, tmp / "scenario").set("record", (tmp / "calls.jsonl").string());
  auto watcher = UpdateWatcher::make(test_support::kFakeLunaric, CliInstallKind::Direct, "1.0.0");
  EXPECT_EQ(
      json_of(finish(watcher->check_vm())),
      R"({"kind":"update_available","installed":"2025.01.3","latest":"2025.02.1","released_at":"2025-02-10T08:30:00Z"})");
  const auto call = json::parse(TempDir::read(tmp / "calls.jsonl"));
  EXPECT_EQ(call["args"], nlohmann::json({"vm", "update", "--check", "--output", "json"}));
  // run_vm_check sets no working directory, so the child has to report that of the test process.
  EXPECT_EQ(call["cwd"], fs::current_path().string());
}


TEST(VmCheck, ReportsACliThatCannotStart) {
  TempDir tmp;
  EXPECT_EQ(check(tmp / "missing/lunaric"),
            json_of(UpdateStatus::error("`lunaric vm update --check` failed to spawn: " + os_error_text(ENOENT))));
  auto not_executable = tmp.write("lunaric", "#!/bin/sh\necho '{}'\n");
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  // If this file did run, its {} would give "unknown"; the error shows that the start itself was
  // refused.
  EXPECT_EQ(check(not_executable),
            json_of(UpdateStatus::error("`lunaric vm update --check` failed to spawn: " + os_error_text(EACCES))));
}


// run_vm_check sends SIGKILL and leaves the reaping to a spawned task, so it can return before the
// processes are gone; their end is polled for about 20 seconds at most. The last look decides, so
// a process that ends at the deadline still counts.
bool ends_soon(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return process_gone(pid);
}

pid_t pid_in(const fs::path& file) { return std::stoi(TempDir::read(file)); }

TEST(VmCheck, GivesUpAtTheLimitAndEndsTheWholeProcessGroup) {
  TempDir tmp;
  ScopedEnv env;
  // The grandchild holds both output pipes open: the answer must not wait
  // for it, and the limit must end it too.
  FakeCliScenario(env, tmp / "scenario")
      .script("when vm update\npid " + (tmp / "cli.pid").string() + "\nspawn-child " +
              (tmp / "grandchild.pid").string() + "\nsleep 60000\nout {}\n");
  EXPECT_EQ(check(test_support::kFakeLunaric, 1s),
            json_of(UpdateStatus::error("`lunaric vm update --check` timed out after 1 s")));
  const pid_t cli = pid_in(tmp / "cli.pid");
  const pid_t grandchild = pid_in(tmp / "grandchild.pid");
  EXPECT_TRUE(ends_soon(cli)) << "the CLI " << cli << " outlived the limit";
  // The grandchild inherits the group that run_vm_check made for the CLI, so the one signal to the
  // group reaches both. These checks are EXPECT and not ASSERT, so the kill at the end still
  // clears up a grandchild that survived.
  EXPECT_TRUE(ends_soon(grandchild)) << "the CLI's child " << grandchild << " outlived the limit";
  ::kill(grandchild, SIGKILL);
}

TEST(VmCheck, NamesALimitOfLessThanASecondInMilliseconds) {
  TempDir tmp;
  auto cli = write_script(tmp, "lunaric", "exec sleep 30\n");
  // A limit of whole seconds is shown in seconds, any other in milliseconds: 1000 ms gives "1 s",
  // 250 ms stays "250 ms", and 1500 ms would be "1500 ms".
  EXPECT_EQ(check(cli, 250ms), json_of(UpdateStatus::error("`lunaric vm update --check` timed out after 250 ms")));
}

TEST(VmCheck, RefusesAnOutputOverOneMebibyteInsteadOfReadingItsStart) {
  TempDir tmp;
  // The answer first, then white space up to the size: cut at the cap, the
  // text would still read as an answer.
  const std::string answer = R"({"installed":"9"})";
  // Makes a script whose output is exactly `total` bytes: the answer has 17, and head and tr add
  // total - 17 spaces. A total below 17 would wrap around, as the sizes are unsigned. The size is
  // in the file name, so the scripts do not overwrite each other.
  auto padded = [&](std::size_t total) {
    return write_script(tmp, "lunaric-" + std::to_string(total),
                        "printf '%s' '" + answer + "'\nhead -c " + std::to_string(total - answer.size()) +
                            " /dev/zero | tr '\\0' ' '\n");
  };
  // Exactly 1,048,576 bytes still fit: the reader drops nothing, so the cap flag stays false and
  // trimming removes the spaces.
  EXPECT_EQ(check(padded(kVmCheckOutputMax)), R"({"kind":"up_to_date","version":"9"})");
  // With one byte more, the last read brings more than there is room for, which sets the flag. The
  // kept part would parse, but the flag is looked at first.
  EXPECT_EQ(check(padded(kVmCheckOutputMax + 1)),
            json_of(UpdateStatus::error("`lunaric vm update --check` wrote more than 1 MiB to standard output")));
  // Once the cap is reached, further reads keep 0 bytes but go on to the end, so the script can
  // finish with exit 0 and does not hang until the limit.
  EXPECT_EQ(check(padded(8 * kVmCheckOutputMax)),
            json_of(UpdateStatus::error("`lunaric vm update --check` wrote more than 1 MiB to standard output")));
}

TEST(VmCheck, RefusesAFailureMessageOverOneMebibyte) {
  TempDir tmp;
  auto failing = [&](std::size_t size) {
    return write_script(tmp, "lunaric-" + std::to_string(size),
                        "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' 'e' >&2\nexit 1\n");
  };
  EXPECT_EQ(check(failing(kVmCheckOutputMax)), json_of(UpdateStatus::error(std::string(kVmCheckOutputMax, 'e'))));
  // A failed exit looks at the cap of standard error before using its text, so a cut message is
  // replaced whole, not shown in part.
  EXPECT_EQ(check(failing(kVmCheckOutputMax + 1)),
            json_of(UpdateStatus::error("`lunaric vm update --check` wrote more than 1 MiB to standard error")));
}

TEST(VmCheck, ReadsBothStreamsSoAChattyStderrCannotBlockTheCli) {
  TempDir tmp;
  ScopedEnv env;
  // Four megabytes on stderr, far beyond a pipe's buffer, before the answer.
  FakeCliScenario(env, tmp / "scenario").script("when vm update\nerr-repeat 40000 100\nout {\"installed\":\"7\"}\n");
  // A child blocked on stderr would show up here as a timeout after 20 s. The 4,000,000 bytes are
  // over the cap too, but a successful exit does not look at the stderr flag, so the answer
  // stands.
  EXPECT_EQ(check(test_support::kFakeLunaric, 20s), R"({"kind":"up_to_date","version":"7"})");
}

}  // namespace
}  // namespace core::updates
