// Against the real QEMU guest agent (Debian's qemu-guest-agent) listening on
// a Unix socket in a temporary directory: here the "guest" is this host, so
// its answers can be checked against the host's own files.
#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/foundation/base/text.hpp"
#include "core/vm/qga_client/qga_client.hpp"
#include "core/foundation/rt/child.hpp"
#include "support/rt_test.hpp"
#include "core/foundation/base/file.hpp"
#include "support/guest_agent.hpp"
#include "support/temp_dir.hpp"

namespace qga = core::qga_client;
using nlohmann::json;
using test_support::finish;
using test_support::GuestAgent;
using test_support::kQemuGa;

namespace {

// A file that cannot be read comes back as "", so the failure shows up later, in the parsed
// values.
std::string read_file(const char* path) { return core::file::read_file(path, 1 << 20).value_or(""); }

class RealAgent : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use agent_ without
  // checking it.
  void SetUp() override {
    if (!std::filesystem::exists(kQemuGa)) GTEST_FAIL() << kQemuGa << " missing (Debian package qemu-guest-agent)";
    agent_.emplace();
    ASSERT_TRUE(std::filesystem::exists(agent_->socket())) << "qemu-ga did not create its socket";
  }
  // Optional so that the agent starts in SetUp, after the check that its program exists.
  std::optional<GuestAgent> agent_;
};

TEST_F(RealAgent, AnswersCommandsEachOnAConnectionOfItsOwn) {
  // qemu-ga answers the 0xFF itself with an error line before its own 0xFF;
  // every request has to skip it.
  for (int i = 0; i < 3; ++i) {
    auto reply = finish(qga::request(agent_->socket(), json{{"execute", "guest-ping"}}));
    EXPECT_EQ(reply, json::parse(R"({"return": {}})")) << "request " << i;
  }
  auto info = finish(qga::request(agent_->socket(), json{{"execute", "guest-info"}}));
  ASSERT_TRUE(info);
  EXPECT_TRUE((*info)["return"]["version"].is_string());

  // An error reply is still a reply: the caller sees it whole.
  auto unknown = finish(qga::request(agent_->socket(), json{{"execute", "guest-no-such-command"}}));
  // ASSERT rather than EXPECT, since the next two lines dereference the reply.
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->contains("return"));
  EXPECT_TRUE(unknown->contains("error"));
}

TEST_F(RealAgent, ExecCaptureGivesStandardOutputOnly) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::optional<std::string> want;
  };
  // An empty string and nothing are different results: /bin/true ran and printed nothing, while
  // the missing program and the long sleep give no output at all. Exit status 3 and text on
  // standard error do not spoil the captured "out". In the printf case \377 is the byte 0xFF,
  // which is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {"/bin/echo", {"a b", "c"}, "a b c\n"},
      {"/bin/true", {}, ""},
      {"/bin/sh", {"-c", "printf out; echo err >&2; exit 3"}, "out"},
      {"/bin/sh", {"-c", "printf 'x\\377y'"}, "x\xEF\xBF\xBDy"},
      {"/bin/sh", {"-c", "exec sleep 30"}, std::nullopt},  // still running after 1 s
      {"/nonexistent/program", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = finish(qga::exec_capture(agent_->socket(), c.program, c.args));
    EXPECT_EQ(out, c.want) << c.program << " " << (c.args.empty() ? "" : c.args.back());
  }
}

TEST_F(RealAgent, SnapshotMatchesTheHost) {
  // Reading the host's uptime on both sides of the snapshot brackets the agent's value. The bounds
  // are inclusive because the reads may fall within one step of the clock.
  auto up_before = qga::parse_uptime(read_file("/proc/uptime"));
  auto snap = finish(qga::snapshot(agent_->socket()));
  auto up_after = qga::parse_uptime(read_file("/proc/uptime"));
  ASSERT_TRUE(snap);

  auto host_mem = qga::parse_meminfo(read_file("/proc/meminfo"));
  ASSERT_TRUE(snap->memory);
  // Only the total is compared: available memory changes between the two reads.
  EXPECT_EQ(snap->memory->total_bytes, host_mem->total_bytes);

  auto host_cpu = qga::parse_cpu_stat(read_file("/proc/stat"));
  ASSERT_TRUE(snap->cpu);
  EXPECT_EQ(snap->cpu->cpus, host_cpu->cpus);
  // The snapshot is the earlier sample and the host's the later one; the busy share between them
  // depends on the load, hence just a lower bound.
  EXPECT_GE(host_cpu->busy_pct_over(*snap->cpu), 0.0);

  EXPECT_TRUE(snap->load);
  ASSERT_TRUE(snap->uptime);
  EXPECT_GE(*snap->uptime, *up_before);
  EXPECT_LE(*snap->uptime, *up_after);

  // Zero-filled and passed one byte short, so the name stays terminated even when gethostname cuts
  // it.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(snap->host_name, std::string(host));

  utsname u{};
  ::uname(&u);
  ASSERT_TRUE(snap->os);
  EXPECT_EQ(snap->os->kernel_release, std::string(u.release));
  EXPECT_EQ(snap->os->machine, std::string(u.machine));

  for (const auto& fs : snap->filesystems) {
    EXPECT_FALSE(fs.mountpoint.empty());
    EXPECT_FALSE(fs.fs_type.empty());
  }
  for (const auto& nic : snap->network) {
    EXPECT_NE(nic.name, "lo");
    EXPECT_FALSE(nic.ipv4.empty() && nic.ipv6.empty()) << nic.name;
  }
}

TEST_F(RealAgent, AStoppedAgentYieldsNoSnapshot) {
  // Shows that the agent was answering, so the missing snapshot below comes from the stop.
  ASSERT_TRUE(finish(qga::request(agent_->socket(), json{{"execute", "guest-ping"}})));
  agent_->stop();
  EXPECT_EQ(finish(qga::snapshot(agent_->socket())), std::nullopt);
}

}  // namespace
