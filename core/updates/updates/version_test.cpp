#include "core/updates/updates/version.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/under_terminal.hpp"
#include "test_support/test_paths.hpp"

namespace core::updates {
namespace {

using namespace std::chrono_literals;
using test_support::FakeCliScenario;
using test_support::os_error_text;
using test_support::process_gone;
using test_support::ScopedEnv;
using test_support::TempDir;

const char* order_name(std::strong_ordering o) { return o == 0 ? "Equal" : o < 0 ? "Less" : "Greater"; }

// ---- the pure rules ----

TEST(IsVersionShaped, AcceptsDigitRunsInTheCoreOnly) {
  struct Case {
    // For "-1.0" and "+1" the numeric core ends before the first character; an empty core has no
    // digits and is refused, just like the empty text. 18446744073709551615 is the largest 64-bit
    // number, so the case one above it is the first that does not fit.
    std::string text;
    bool shaped;
  } cases[] = {
      {"0.39.0", true},
      {"0.39.0-rc.1", true},
      {"1.0.0+build.5", true},
      {"1", true},
      {"1.2.3.4", true},
      {"1.2-what+ever..", true},  // what follows the core is not examined
      {"18446744073709551615", true},
      {"18446744073709551616", false},
      {"1..2", false},
      {"1.x", false},
      {".1", false},
      {"1.", false},
      {"-1.0", false},
      {"+1", false},
      {"", false},
      {"v1.0", false},
      {"1.0 ", false},
      {"\xd9\xa1.0", false},  // a non-ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(is_version_shaped(c.text), c.shaped) << '"' << c.text << '"';
}

TEST(NumericSegments, KeepsCountAndOrderAndReadsBadSegmentsAsZero) {
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(numeric_segments("0.39.12"), (V{0, 39, 12}));
  EXPECT_EQ(numeric_segments(""), (V{0}));
  // Four dots make five segments; the empty ones keep their place as 0, so 1 and 2 stay at the
  // second and fourth position.
  EXPECT_EQ(numeric_segments(".1..2."), (V{0, 1, 0, 2, 0}));
  EXPECT_EQ(numeric_segments("1.x.3"), (V{1, 0, 3}));
  EXPECT_EQ(numeric_segments("18446744073709551615.18446744073709551616"), (V{UINT64_MAX, 0}));
}

TEST(CompareSemver, OrdersByNumbersThenByTheWholeText) {
  struct Case {
    std::string a, b;
    // In "1.0.0-rc.7" against "1.0.0-rc.10" the cores are equal and the bytes decide: "7" is above
    // "1", so rc.7 counts as greater. "1.x.0" gives the same numbers as "1.0.0", and then "x" is
    // above "0".
    std::strong_ordering expected;
  } cases[] = {
      {"0.39.0", "0.39.0", std::strong_ordering::equal},
      {"0.38.9", "0.39.0", std::strong_ordering::less},
      {"0.40.0", "0.39.0", std::strong_ordering::greater},
      {"1.10.0", "1.9.0", std::strong_ordering::greater},
      {"1.0", "1.0.0", std::strong_ordering::less},
      {"1.0.0-rc.7", "1.0.0", std::strong_ordering::greater},
      {"0.39.0+build", "0.39.0", std::strong_ordering::greater},
      {"0.39.0-rc.1", "0.39.0", std::strong_ordering::greater},
      {"1.0.0-rc.7", "1.0.0-rc.10", std::strong_ordering::greater},
      {"v1.2.3", "1.2.3", std::strong_ordering::equal},
      {"vv1", "v1", std::strong_ordering::less},        // only one "v" goes: [0] against [1]
      {"V1.2.3", "1.2.3", std::strong_ordering::less},  // only a lowercase "v" goes
      {"1.x.0", "1.0.0", std::strong_ordering::greater},
      {"", "0", std::strong_ordering::less},
      {"1.0.0-\xc3\xa9", "1.0.0-z", std::strong_ordering::greater},  // bytes compare unsigned
      {"18446744073709551616", "0", std::strong_ordering::greater},  // same numbers, then "1" > "0"
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(order_name(compare_semver(c.a, c.b)), order_name(c.expected)) << c.a << " vs " << c.b;
    // The pair is asked again the other way round. 0 <=> expected reverses an ordering: less turns
    // into greater, and equal stays equal.
    EXPECT_STREQ(order_name(compare_semver(c.b, c.a)), order_name(0 <=> c.expected)) << c.b << " vs " << c.a;
  }
}

const char* order_name(std::weak_ordering o) { return o == 0 ? "Equal" : o < 0 ? "Less" : "Greater"; }

TEST(ComparePrecedence, OrdersReleasesTheWayTheyFollowEachOther) {
  struct Case {
    std::string a, b;
    // Weak, because different texts can share a rank, as "1.0" and "1.0.0" do. The long rc numbers
    // exceed 64 bits and still compare by value: read as 0 on overflow they would be equal, and
    // byte by byte 9 would beat 1. The last pair differs by one in the first segment, which a
    // conversion to double would lose.
    std::weak_ordering expected;
  } cases[] = {
      {"0.40.1", "v0.41.0", std::weak_ordering::less},
      {"0.41.0", "v0.41.0", std::weak_ordering::equivalent},
      {"0.42.0", "v0.41.0", std::weak_ordering::greater},
      {"1.10.0", "1.9.0", std::weak_ordering::greater},
      // A pre-release is below its release, whatever the byte order says.
      {"0.41.0-rc.1", "0.41.0", std::weak_ordering::less},
      {"0.41.0-rc.1", "v0.41.0", std::weak_ordering::less},
      {"0.41.0", "0.41.0-rc.9", std::weak_ordering::greater},
      {"0.41.0-rc.1", "0.40.9", std::weak_ordering::greater},
      // Numeric identifiers by value, not by text.
      {"0.41.0-rc.9", "0.41.0-rc.10", std::weak_ordering::less},
      {"1.0.0-rc.010", "1.0.0-rc.10", std::weak_ordering::equivalent},
      {"1.0.0-rc.99999999999999999999999", "1.0.0-rc.100000000000000000000000", std::weak_ordering::less},
      // Numeric below alphanumeric; alphanumeric by ASCII.
      {"1.0.0-1", "1.0.0-alpha", std::weak_ordering::less},
      {"1.0.0-alpha", "1.0.0-beta", std::weak_ordering::less},
      {"1.0.0-Beta", "1.0.0-alpha", std::weak_ordering::less},
      {"1.0.0-rc1", "1.0.0-rc10", std::weak_ordering::less},
      {"1.0.0-beta.11", "1.0.0-rc.1", std::weak_ordering::less},
      // Fewer identifiers are lower when the shared ones are equal.
      {"1.0.0-alpha", "1.0.0-alpha.1", std::weak_ordering::less},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", std::weak_ordering::less},
      // Build metadata does not count.
      {"1.0.0+build.1", "1.0.0+build.2", std::weak_ordering::equivalent},
      {"0.41.0+7", "v0.41.0", std::weak_ordering::equivalent},
      {"1.0.0-rc.1+b", "1.0.0-rc.1", std::weak_ordering::equivalent},
      {"1.0.0+b-1", "1.0.0", std::weak_ordering::equivalent},  // a "-" after "+" is metadata
      // Missing core segments count as 0; only one lowercase "v" goes.
      {"1.0", "1.0.0", std::weak_ordering::equivalent},
      {"1", "1.0.1", std::weak_ordering::less},
      {"vv1.0.0", "0.0.1", std::weak_ordering::less},
      {"18446744073709551615.0.0", "18446744073709551614.9.9", std::weak_ordering::greater},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(order_name(compare_precedence(c.a, c.b)), order_name(c.expected)) << c.a << " vs " << c.b;
    EXPECT_STREQ(order_name(compare_precedence(c.b, c.a)), order_name(0 <=> c.expected)) << c.b << " vs " << c.a;
  }
}

TEST(Elide, CutsAfterEightyCharactersNotBytes) {
  EXPECT_EQ(elide(""), "");
  EXPECT_EQ(elide(std::string(80, 'a')), std::string(80, 'a'));
  EXPECT_EQ(elide(std::string(81, 'a')), std::string(80, 'a') + "\u2026");
  EXPECT_EQ(elide(std::string(200, 'b')), std::string(80, 'b') + "\u2026");

  std::string e80, e81;
  // This letter takes two bytes in UTF-8, so e80 is 80 characters but 160 bytes; a limit counted
  // in bytes would cut it after 40 letters.
  for (int i = 0; i < 80; ++i) e80 += "\u00e9";
  e81 = e80 + "\u00e9";
  EXPECT_EQ(elide(e80), e80);
  EXPECT_EQ(elide(e81), e80 + "\u2026");
}

TEST(Quote, EscapesLikeADebugString) {
  struct Case {
    std::string text, quoted;
  } cases[] = {
      {"", R"("")"},
      {"lunaric 1.0", R"("lunaric 1.0")"},
      {"a\\b\"c'd", R"("a\\b\"c'd")"},
      {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"bell\x07 del\x7f esc\x1b", R"("bell\u{7} del\u{7f} esc\u{1b}")"},
      {"e\u0301", R"("e\u{301}")"},                     // combining acute accent
      {"x\u20dd", R"("x\u{20dd}")"},                    // enclosing circle
      {"nb\u00a0sp\u2028", R"("nb\u{a0}sp\u{2028}")"},  // separators other than the space
      {"zw\u200dj\u00ad", R"("zw\u{200d}j\u{ad}")"},    // format characters
      {"\ue000", R"("\u{e000}")"},                      // private use
      // Extending characters outside the marks; a spacing mark that does not extend stays.
      {"\u0995\u09be \uff76\uff9e", "\"\u0995\\u{9be} \uff76\\u{ff9e}\""},
      {"\u0915\u0903", "\"\u0915\u0903\""},
      {"\u00e9t\u00e9 \u2014 \ufffd \U0001F600", "\"\u00e9t\u00e9 \u2014 \ufffd \U0001F600\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.text), c.quoted);
}

// ---- asking a real child ----


CliVersionResult ask(const std::filesystem::path& exe, rt::Duration limit = kVersionTimeLimit) {
  return rt::block_on(parse_cli_version(exe, limit));
}

// version() and error() return the same stored string, so the prefix taken from ok() is what tells
// the two outcomes apart.
std::string describe(const CliVersionResult& r) { return r.ok() ? "version " + r.version() : "error " + r.error(); }

TEST(ParseCliVersion, ReadsTheFirstLineOfTheAnswer) {
  // The stand-in's `version.output` is the whole stdout, with \n and \r escapes.
  struct Case {
    std::string output;
    // The first word has to be exactly "lunaric" and a second word has to follow, else the error
    // is "did not report this version". The second word loses one "v" and must then be
    // version-shaped, else it is "unrecognised": "vv1.0" leaves "v1.0" and is refused. Later words
    // are ignored. In the Unicode case the digit 1 is written \x31, because a plain 1 after \xa0
    // would be taken into that hex escape.
    std::string expected;  // "version X" or "error TEXT"
  } cases[] = {
      {R"(lunaric 0.39.0\n)", "version 0.39.0"},
      {R"(lunaric v0.40.1-rc.2\r\n)", "version 0.40.1-rc.2"},
      {R"(  lunaric   1.2.3   extra\n)", "version 1.2.3"},
      {R"(lunaric 0.40.0 (3f2a1c 2025-01-04)\n)", "version 0.40.0"},
      {R"(lunaric 2.0)", "version 2.0"},                            // no line feed at all
      {"lunaric\xc2\xa0\x31.2.3\xe3\x80\x80\\n", "version 1.2.3"},  // Unicode white space splits and trims
      {R"(lunaric 0.41.0\nlunaric 9.9.9\n)", "version 0.41.0"},
      {R"(Lunaric 0.39.0\n)", R"(error "lunaric" did not report this version: "Lunaric 0.39.0")"},
      {R"(lunaric\n)", R"(error "lunaric" did not report this version: "lunaric")"},
      {"", R"(error "lunaric" did not report this version: "")"},
      {R"(\nlunaric 0.40.0\n)", R"(error "lunaric" did not report this version: "")"},
      {R"(lunaric dev-build\n)", R"(error unrecognised --version output: "lunaric dev-build")"},
      {R"(lunaric vv1.0\n)", R"(error unrecognised --version output: "lunaric vv1.0")"},
      {R"(lunaric 1.0\tbeta\x01\n)", "version 1.0"},
      {R"(lunaric\tdev\x01build \xff\n)", R"(error unrecognised --version output: "lunaric\tdev\u{1}build �")"},
      {R"(lunaric-cli 1.0 "x"\r\r\n)", R"(error "lunaric" did not report this version: "lunaric-cli 1.0 \"x\"")"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    ScopedEnv env;
    // The scenario object is a temporary that is gone before the child starts, so what it sets has
    // to outlast it in env and in the directory.
    FakeCliScenario(env, tmp / "scenario").set("version.output", c.output);
    EXPECT_EQ(describe(ask(test_support::kFakeLunaric)), c.expected) << c.output;
  }
}

TEST(ParseCliVersion, ShowsLongLinesElided) {
  std::string line200 = "lunaric " + std::string(192, 'x');
  std::string line80 = "lunaric " + std::string(72, 'y');
  TempDir tmp;
  ScopedEnv env;
  FakeCliScenario cli(env, tmp / "scenario");
  cli.set("version.output", line200 + "\\n");
  // The ellipsis stands inside the closing quote: the line is shortened first and quoted
  // afterwards, so escapes do not count towards the 80.
  EXPECT_EQ(ask(test_support::kFakeLunaric).error(),
            "unrecognised --version output: \"" + line200.substr(0, 80) + "\u2026\"");
  cli.set("version.output", line80 + "\\n");
  EXPECT_EQ(ask(test_support::kFakeLunaric).error(), "unrecognised --version output: \"" + line80 + "\"");
}

TEST(ParseCliVersion, IgnoresStderrAndJudgesTheExitFirst) {
  TempDir tmp;
  {
    ScopedEnv env;
    FakeCliScenario(env, tmp / "scenario").set("version.stderr");
    EXPECT_EQ(describe(ask(test_support::kFakeLunaric)), R"(error "lunaric" did not report this version: "")");
  }
  {
    ScopedEnv env;
    FakeCliScenario(env, tmp / "scenario").set("version.exit", "2");
    EXPECT_EQ(describe(ask(test_support::kFakeLunaric)), "error exit Some(2)");
  }
}

TEST(ParseCliVersion, ReportsASignalAsExitNone) {
  TempDir tmp;
  ScopedEnv env;
  // The answer is valid and comes before the signal, yet it is not used, because a failed exit
  // outranks the output. A signal leaves no exit code, hence None where an exit with 2 gives
  // Some(2).
  FakeCliScenario(env, tmp / "scenario").script("out lunaric 0.40.0\nraise KILL\n");
  EXPECT_EQ(describe(ask(test_support::kFakeLunaric)), "error exit None");
}

TEST(ParseCliVersion, ReportsStartFailuresAsSystemErrors) {
  TempDir tmp;
  EXPECT_EQ(describe(ask(tmp / "missing/lunaric")), "error " + os_error_text(ENOENT));
  auto not_executable = tmp.write("bin/lunaric", "#!/bin/sh\necho lunaric 1.0\n");
  // Without an execute bit the start is refused even for root, so the result does not depend on
  // the user running the test.
  std::filesystem::permissions(not_executable,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(describe(ask(not_executable)), "error " + os_error_text(EACCES));
}

TEST(ParseCliVersion, ReadsBothStreamsSoAChattyStderrCannotBlockTheChild) {
  TempDir tmp;
  ScopedEnv env;
  // Four megabytes on stderr, far beyond a pipe's buffer, then the answer,
  // then more stdout after the first line.
  FakeCliScenario(env, tmp / "scenario").script("err-repeat 40000 100\nout lunaric 0.41.0\nrepeat 40000 100\n");
  // With stderr unread the child would block in its write and the answer would not come. The bulk
  // behind the answer has to be read as well: a pipe closed after the first line could end the
  // child by SIGPIPE, and the result would be "exit None".
  EXPECT_EQ(describe(ask(test_support::kFakeLunaric, std::chrono::seconds(60))), "version 0.41.0");
}


// std::stoi throws on text without a number, so an empty file fails the test and does not put a
// pid of 0 into kill(), which would signal the test's own process group.
pid_t read_pid(const std::filesystem::path& file) { return std::stoi(TempDir::read(file)); }

TEST(ParseCliVersion, GivesUpAfterTheLimitAndKillsTheChild) {
  TempDir tmp;
  ScopedEnv env;
  // The grandchild holds the output pipes open after the child is killed:
  // the answer must not wait for it.
  auto script = "pid " + (tmp / "child.pid").string() + "\nspawn-child " + (tmp / "grandchild.pid").string() +
                "\nsleep 60000\nout lunaric 0.40.0\n";
  FakeCliScenario(env, tmp / "scenario").script(script);

  const auto start = std::chrono::steady_clock::now();
  auto r = ask(test_support::kFakeLunaric, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(describe(r), "error timed out after 1s waiting for --version");

  pid_t pid = read_pid(tmp / "child.pid");
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // EXPECT and not ASSERT, so that the grandchild is still killed below when this check fails.
  EXPECT_TRUE(process_gone(pid)) << "child " << pid;
  ::kill(read_pid(tmp / "grandchild.pid"), SIGKILL);
}

// Started from a terminal, a CLI that sets the terminal's modes while it
// answers is not stopped as a background job.
TEST(ParseCliVersion, ACliThatUsesTheTerminalAnswersWhenStartedFromOne) {
  TempDir tmp;
  // stty changes the modes of the terminal on its standard input. Done from a background process
  // group this raises SIGTTOU, which stops the process, and the echo behind it would not be
  // reached.
  auto cli = tmp.write("lunaric", "#!/bin/sh\nstty sane\necho 'lunaric 0.41.2'\n");
  std::filesystem::permissions(cli, std::filesystem::perms::owner_all);
  const auto out = tmp / "answer";
  ASSERT_TRUE(test_support::run_under_terminal({test_support::kTerminalProbe, out.string(), "version", cli.string()},
                                               {{"SHELL", "/bin/sh"}}, 30s));
  long ms = -1;
  std::string answer;
  std::ifstream file(out);
  file >> ms;
  // Reading the number stops right behind its digits; the one separator has to be dropped, or
  // getline would return what is left of the number's line.
  file.ignore();
  std::getline(file, answer);
  EXPECT_EQ(answer, "version 0.41.2");
}

TEST(ParseCliVersion, AsksTheGivenExecutable) {
  TempDir tmp;
  ScopedEnv env;
  FakeCliScenario(env, tmp / "scenario").set("version", "0.45.1");
  // Called directly, without ask(), so that the overload without a limit is covered too.
  auto r = rt::block_on(parse_cli_version(test_support::kFakeLunaric));
  EXPECT_EQ(describe(r), "version 0.45.1");
}

}  // namespace
}  // namespace core::updates
