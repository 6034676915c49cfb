#include "core/services/settings/runtime_config.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace core::settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeCliScenario;
using test_support::finish;
using test_support::ScopedEnv;
using test_support::TempDir;

// The boundary cases sit one step apart: 4294967295 is the largest 32-bit value and is taken,
// 4294967296 is refused both as a number and as a string. 18446744073709551616 is 2^64, which does
// not fit a 64-bit integer either, so it must not wrap round to 0. 8.0 is refused although it is
// whole, because the form of the number counts and not only its value.
TEST(ParseRuntimeIntReply, TakesAnUnsigned32BitValueOrADecimalString) {
  struct Case {
    std::string reply;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {R"({"key":"runtime.cpus","value":8})", 8},
      {"{\"value\": 8}\n \t", 8},  // white space after the value
      {R"({"value":0})", 0},
      {R"({"value":4294967295})", 4294967295u},
      {R"({"value":"8"})", 8},
      {R"({"value":"+8"})", 8},
      {R"({"value":"0008"})", 8},
      {R"({"value":"4294967295"})", 4294967295u},
      {R"({"value":-1})", std::nullopt},
      {R"({"value":4294967296})", std::nullopt},
      {R"({"value":18446744073709551616})", std::nullopt},
      {R"({"value":2.5})", std::nullopt},
      {R"({"value":8.0})", std::nullopt},
      {R"({"value":"4294967296"})", std::nullopt},
      {R"({"value":"-1"})", std::nullopt},
      {R"({"value":"++8"})", std::nullopt},
      {R"({"value":"+"})", std::nullopt},
      {R"({"value":""})", std::nullopt},
      {R"({"value":" 8"})", std::nullopt},
      {R"({"value":"8 "})", std::nullopt},
      {R"({"value":"2.5"})", std::nullopt},
      {R"({"value":"\u0668"})", std::nullopt},  // a non-ASCII digit
      {R"({"value":null})", std::nullopt},
      {R"({"value":true})", std::nullopt},
      {R"({"value":[8]})", std::nullopt},
      {R"({"value":{"n":8}})", std::nullopt},
      {R"({"key":"runtime.cpus"})", std::nullopt},
      {R"([8])", std::nullopt},
      {R"(8)", std::nullopt},
      {R"({"value":8} trailing)", std::nullopt},
      {R"({"value":8}{"value":9})", std::nullopt},
      {R"({"value":8)", std::nullopt},
      {"", std::nullopt},
      {"8\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_runtime_int_reply(c.reply), c.value) << c.reply;
}

// The stand-in for the product CLI, with its state under a HOME of the test's
// own and a scenario that records every run.
class RuntimeConfig : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the scenario exists before HOME is pointed at
  // the temporary directory. Every run a test starts comes later and inherits this HOME.
  RuntimeConfig() { env.set("HOME", tmp.path().string()); }

  std::optional<std::uint32_t> read(const std::string& key, rt::Duration limit = kRuntimeConfigLimit,
                                    std::optional<fs::path> binary = fs::path(test_support::kFakeLunaric)) {
    return finish(read_runtime_int(std::move(binary), key, limit));
  }

  // "ok", or the error text.
  std::string write(const std::string& key, std::uint32_t value, rt::Duration limit = kRuntimeConfigLimit,
                    std::optional<fs::path> binary = fs::path(test_support::kFakeLunaric)) {
    // Only SettingsError becomes text. Another exception type passes through and fails the test,
    // so the kind of error is checked along with its wording.
    try {
      finish(write_runtime_int(std::move(binary), key, value, limit));
      return "ok";
    } catch (const SettingsError& e) {
      return e.what();
    }
  }

  // A shell script with `body`, for replies the stand-in does not give.
  fs::path script(const std::string& body) {
    // The counter gives each script a file of its own (script-0, script-1, ...), so a test can use
    // several without one replacing another.
    auto path = tmp.write("bin/script-" + std::to_string(scripts_++), "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // The process ids of the stand-in's runs so far.
  std::vector<pid_t> runs() const {
    // The record holds one JSON object per line, so the last element is the run recorded last. A
    // missing record file gives an empty list, not an error.
    std::vector<pid_t> out;
    std::ifstream in(tmp / "record.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line).at("pid").get<pid_t>());
    return out;
  }

  // The order of declaration matters: `cli` is built from `env` and `tmp`, so both must come
  // before it. Destruction goes the other way, so the directory outlives the environment and the
  // scenario that refer to it.
  TempDir tmp;
  ScopedEnv env;
  FakeCliScenario cli{env, tmp / "scenario"};
  int scripts_ = 0;
};

TEST_F(RuntimeConfig, ReadsTheCliValuesAndSetsThem) {
  EXPECT_EQ(read("runtime.cpus"), 4u);
  EXPECT_EQ(read("runtime.memory_mib"), 4096u);
  EXPECT_EQ(read("idle.hibernate_after_secs"), 60u);
  EXPECT_EQ(write("runtime.cpus", 6), "ok");
  EXPECT_EQ(write("idle.hibernate_after_secs", 0), "ok");
  EXPECT_EQ(write("runtime.memory_mib", 4294967295u), "ok");
  EXPECT_EQ(read("runtime.cpus"), 6u);
  EXPECT_EQ(read("idle.hibernate_after_secs"), 0u);
  EXPECT_EQ(read("runtime.memory_mib"), 4294967295u);
}

TEST_F(RuntimeConfig, ReadGivesNothingForAnyFailedRun) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> settings;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {"a string reply", {{"config.get.output", R"({"value":"8"})"}}, 8},
      {"a non-zero exit, whatever the output", {{"config.get.exit", "1"}}, std::nullopt},
      {"a non-zero exit with a good reply", {{"config.get.exit", "3"}, {"config.get.output", R"({"value":8})"}},
       std::nullopt},
      {"a reply that is no JSON", {{"config.get.output", "eight"}}, std::nullopt},
      {"an empty reply", {{"config.get.output", ""}}, std::nullopt},
      {"a fractional value", {{"config.get.output", R"({"value":2.5})"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The settings of a case are applied just before its run and taken back right after it;
    // otherwise the exit status of one case would also decide the next.
    for (const auto& [name, value] : c.settings) cli.set(name, value);
    EXPECT_EQ(read("runtime.cpus"), c.value) << c.what;
    for (const auto& [name, value] : c.settings) cli.unset(name);
  }
  EXPECT_EQ(read("no.such.key"), std::nullopt) << "the CLI refuses the key";
  EXPECT_EQ(read("runtime.cpus", kRuntimeConfigLimit, std::nullopt), std::nullopt) << "no CLI";
  EXPECT_EQ(read("runtime.cpus", kRuntimeConfigLimit, tmp / "missing"), std::nullopt) << "cannot start";
  // The shell kills itself, so the run ends without an exit status at all.
  EXPECT_EQ(read("runtime.cpus", kRuntimeConfigLimit, script("kill -KILL $$")), std::nullopt) << "a signal";
  EXPECT_EQ(read("runtime.cpus", kRuntimeConfigLimit, script(R"(echo '{"value":7}')")), 7u)
      << "any program giving a good reply";
}

// A reply larger than 64 KiB is no reply, even when it is valid JSON, and an
// endless one is cut off rather than held.
TEST_F(RuntimeConfig, ReadRefusesAnOversizedReply) {
  // The wrapper around the padding is 20 bytes long, 18 before it and 2 after. A pad of 61440
  // gives 61460 bytes, under the limit of 65536; a pad of 65536 gives 65556 bytes, just over it.
  auto padded = [&](int pad) {
    return script(R"(printf '{"value":8,"pad":"'; head -c )" + std::to_string(pad) +
                  R"( /dev/zero | tr '\0' x; printf '"}')");
  };
  EXPECT_EQ(read("runtime.cpus", kRuntimeConfigLimit, padded(60 * 1024)), 8u);
  EXPECT_EQ(read("runtime.cpus", kRuntimeConfigLimit, padded(64 * 1024)), std::nullopt);
  // `exec` replaces the shell, so the process that prints endlessly is the child itself. Every
  // line is a good reply, but the output never ends.
  EXPECT_EQ(read("runtime.cpus", kRuntimeConfigLimit, script(R"(exec yes '{"value":8}')")), std::nullopt);
}

TEST_F(RuntimeConfig, WriteFailuresNameTheRun) {
  EXPECT_EQ(write("runtime.cpus", 4, kRuntimeConfigLimit, std::nullopt),
            "`lunaric` CLI not found on PATH \u2014 install via Homebrew or run `cargo install lunaric-cli`");
  EXPECT_EQ(write("runtime.cpus", 4, kRuntimeConfigLimit, tmp / "missing"),
            "spawn lunaric vm config set: No such file or directory (os error 2)");
  // The file exists but has no execute permission, which tells this failure apart from the missing
  // file above: error 13, not 2.
  tmp.write("bin/not-executable", "#!/bin/sh\n");
  EXPECT_EQ(write("runtime.cpus", 4, kRuntimeConfigLimit, tmp / "bin/not-executable"),
            "spawn lunaric vm config set: Permission denied (os error 13)");
  EXPECT_EQ(write("runtime.cpus", 4, kRuntimeConfigLimit, script("kill -KILL $$")),
            "lunaric vm config set runtime.cpus 4 exited None");
  cli.set("config.set.exit", "2");
  EXPECT_EQ(write("runtime.cpus", 4), "lunaric vm config set runtime.cpus 4 exited Some(2)");
  cli.unset("config.set.exit");
  EXPECT_EQ(read("runtime.cpus"), 4u) << "the failed run stored nothing";
  EXPECT_EQ(write("no.such.key", 1), "lunaric vm config set no.such.key 1 exited Some(2)");
}

// A CLI that does not answer in time is killed with its whole process group
// and reaped; the caller gets its answer after about the limit.
TEST_F(RuntimeConfig, RunsEndAtTheTimeLimitWithTheirProcessGroup) {
  // The record must be switched on here because runs() reads it. The delay of 20 s is far above
  // both the 300 ms limit and the 5 s bound below, so a run that was merely waited for cannot
  // pass.
  cli.set("record", (tmp / "record.jsonl").string()).set("config.delay.ms", "20000");
  constexpr auto kLimit = 300ms;
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string expected;
  } cases[] = {
      {"get", [&] { return read("runtime.cpus", kLimit) ? "a value" : "nothing"; }, "nothing"},
      {"set", [&] { return write("runtime.cpus", 9, kLimit); },
       "lunaric vm config set runtime.cpus 9 timed out after 0.3 s"},
  };
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(c.run(), c.expected) << c.what;
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, kLimit) << c.what;
    EXPECT_LT(took, 5s) << c.what << ": the run was not ended at the limit";
    auto pids = runs();
    ASSERT_FALSE(pids.empty()) << c.what;
    // Cleared so that an old ESRCH cannot satisfy the check below.
    errno = 0;
    // Signal 0 delivers nothing and only asks whether the target exists; a negative id means a
    // process group. The child leads its own group, so its process id is also the group's id.
    // ESRCH means that no member is left.
    EXPECT_EQ(::kill(-pids.back(), 0), -1) << c.what << ": the process group is still there";
    EXPECT_EQ(errno, ESRCH) << c.what;
  }
  cli.unset("config.delay.ms");
  EXPECT_EQ(read("runtime.cpus"), 4u) << "the killed set stored nothing";
}

}  // namespace
}  // namespace core::settings
