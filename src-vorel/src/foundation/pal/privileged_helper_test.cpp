/*
 * Runs the elevation probe against made-up installations in a temporary directory and compares the
 * outcome as JSON text. An Installation points PATH and the probed paths into its own root; its
 * pkexec and place methods fill that root, and expected builds the full reason text from the same
 * paths. One test walks a table of combinations and another pins the default paths. The last goes
 * through report_elevation_health with a pkexec that hangs, so it takes at least about
 * kPkexecLimit to run.
 */
#include "foundation/pal/privileged_helper.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "support/processes.hpp"

namespace app::pal::privileged_helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using usbip_health::Ready;
using usbip_health::Unavailable;
using usbip_health::UsbipHealth;

// What stands at bin/pkexec: nothing, a script without execute permission, a link to the host's
// /usr/bin/pkexec, or a script that exits with status 3.
enum class Pkexec { None, NotExecutable, Real, Failing };
// What stands at a probed path. The probe follows links, so a DanglingLink has to count as
// missing, while LinkToFile and Directory count as present.
enum class Node { Absent, File, Directory, LinkToFile, DanglingLink };
// The outcomes a case can expect. After Ready they stand in the order in which the probe checks
// for them.
enum class Verdict { Ready, NoPkexec, NoUsbip, NoPolicy, NoWrapper };

// A host's installation under a temporary root: a PATH directory that may
// hold a `pkexec`, and the four probed paths.
class Installation {
 public:
  Installation() {
    fs::create_directories(bin());
    // PATH holds bin alone, so the bare name pkexec cannot resolve to the host's copy. Scripts
    // must therefore name outside programs by full path, such as /bin/sleep.
    env_.set("PATH", bin().string());
    paths.pkexec = "pkexec";
    paths.usbip = dir_ / "usr/bin/usbip";
    paths.usbip_alt = dir_ / "usr/sbin/usbip";
    paths.policy = dir_ / "usr/share/polkit-1/actions/org.lunaric.usbip.policy";
    paths.wrapper = dir_ / "usr/libexec/lunaric-usbip-wrapper";
  }

  fs::path bin() const { return dir_ / "bin"; }
  const fs::path& root() const { return dir_.path(); }

  // Writes a shell script at `file`, which must lie under root() because the write takes a path
  // relative to it. The mode is set afterwards in either case, so it does not depend on the umask.
  void script(const fs::path& file, const std::string& body, bool executable = true) const {
    dir_.write(fs::relative(file, dir_.path()).string(), "#!/bin/sh\n" + body);
    ::chmod(file.c_str(), executable ? 0755 : 0644);
  }

  void pkexec(Pkexec kind) const {
    const auto file = bin() / "pkexec";
    switch (kind) {
      case Pkexec::None: break;
      case Pkexec::NotExecutable: script(file, "exit 0\n", false); break;
      // The link makes the host's program reachable under the narrowed PATH, so these cases run
      // the actual `pkexec --version`.
      case Pkexec::Real: fs::create_symlink("/usr/bin/pkexec", file); break;
      case Pkexec::Failing: script(file, "echo 'pkexec: broken' >&2\nexit 3\n"); break;
    }
  }

  void place(const fs::path& at, Node node) const {
    // The parent is made even for Absent, so that only the last component of the path is missing.
    fs::create_directories(at.parent_path());
    switch (node) {
      case Node::Absent: break;
      case Node::File: dir_.write(fs::relative(at, dir_.path()).string(), "x"); break;
      case Node::Directory: fs::create_directories(at); break;
      case Node::LinkToFile:
        dir_.write("elsewhere/target", "x");
        fs::create_symlink(dir_ / "elsewhere/target", at);
        break;
      // Nothing creates nowhere/target, so the link itself exists but a stat through it fails.
      case Node::DanglingLink: fs::create_symlink(dir_ / "nowhere/target", at); break;
    }
  }

  // The reason the report gives for `verdict`, with this installation's paths.
  UsbipHealth expected(Verdict verdict) const {
    switch (verdict) {
      case Verdict::Ready: return Ready{};
      case Verdict::NoPkexec:
        return Unavailable{"pkexec not found; install polkit (policykit-1) to enable USB passthrough elevation"};
      case Verdict::NoUsbip:
        return Unavailable{fmt::format(
            "usbip not found (looked in {}, {}); install the usbip tools for your distribution (linux-tools-generic "
            "on Debian/Ubuntu, usbip on Arch/Fedora) to enable USB passthrough.",
            paths.usbip.string(), paths.usbip_alt.string())};
      case Verdict::NoPolicy:
        return Unavailable{fmt::format(
            "the org.lunaric.usbip.bind polkit action isn't installed. Copy Lunaric's policy file to {} (needs "
            "sudo), then reopen Lunaric to bind host USB devices into the VM. Packaged installs register it "
            "automatically.",
            paths.policy.string())};
      case Verdict::NoWrapper:
        return Unavailable{fmt::format(
            "USB passthrough (only needed to flash a physical board over USB) isn't set up: the "
            "lunaric-usbip-wrapper helper isn't installed at {}. It ships with the packaged app.",
            paths.wrapper.string())};
    }
    // Each Verdict returns inside the switch; this only gives the function a value on the path
    // after it.
    return usbip_health::Unknown{};
  }

  // Public, so that tests can place files at these paths and hand the same set to the probe.
  ElevationPaths paths;

 private:
  test_support::TempDir dir_;
  // Declared after dir_ and so destroyed before it: the environment scope ends while the directory
  // that PATH names is still there.
  test_support::ScopedEnv env_;
};

// Comparing the serialized form covers both the state and its reason, and a mismatch prints the
// whole text.
std::string text_of(const UsbipHealth& h) { return usbip_health::to_payload(h).dump(); }

TEST(ElevationHealth, EachInstallationGivesItsVerdictFromTheFirstMissingPiece) {
  // A host without pkexec fails the test instead of skipping it, because the Pkexec::Real rows
  // would otherwise link to nothing and report NoPkexec.
  if (!fs::exists("/usr/bin/pkexec")) GTEST_FAIL() << "/usr/bin/pkexec missing (Debian package pkexec)";
  struct Case {
    const char* name;
    Pkexec pkexec;
    Node usbip, usbip_alt, policy, wrapper;
    Verdict verdict;
  };
  // Rows with several missing pieces fix the order of the checks: when both usbip paths, the
  // policy and the wrapper are all missing, the verdict must be NoUsbip, the earliest of them.
  const Case cases[] = {
      {"everything installed, the real pkexec", Pkexec::Real, Node::File, Node::File, Node::File, Node::File,
       Verdict::Ready},
      {"no pkexec, everything else installed", Pkexec::None, Node::File, Node::File, Node::File, Node::File,
       Verdict::NoPkexec},
      {"no pkexec and nothing else", Pkexec::None, Node::Absent, Node::Absent, Node::Absent, Node::Absent,
       Verdict::NoPkexec},
      {"a pkexec without execute permission is not found", Pkexec::NotExecutable, Node::File, Node::File,
       Node::File, Node::File, Verdict::NoPkexec},
      {"a pkexec that fails still counts", Pkexec::Failing, Node::File, Node::Absent, Node::File, Node::File,
       Verdict::Ready},
      {"usbip only in /usr/sbin", Pkexec::Real, Node::Absent, Node::File, Node::File, Node::File, Verdict::Ready},
      {"neither usbip", Pkexec::Real, Node::Absent, Node::Absent, Node::File, Node::File, Verdict::NoUsbip},
      {"usbip missing decides before the policy", Pkexec::Failing, Node::Absent, Node::DanglingLink, Node::Absent,
       Node::Absent, Verdict::NoUsbip},
      {"no policy", Pkexec::Real, Node::File, Node::Absent, Node::Absent, Node::File, Verdict::NoPolicy},
      {"a dangling link at the policy path", Pkexec::Failing, Node::File, Node::Absent, Node::DanglingLink,
       Node::File, Verdict::NoPolicy},
      {"everything but the wrapper", Pkexec::Real, Node::File, Node::File, Node::File, Node::Absent,
       Verdict::NoWrapper},
      {"the kind of file plays no part", Pkexec::Failing, Node::Directory, Node::Absent, Node::LinkToFile,
       Node::Directory, Verdict::Ready},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so no file placed for an earlier row is left to be found.
    Installation host;
    host.pkexec(c.pkexec);
    host.place(host.paths.usbip, c.usbip);
    host.place(host.paths.usbip_alt, c.usbip_alt);
    host.place(host.paths.policy, c.policy);
    host.place(host.paths.wrapper, c.wrapper);
    EXPECT_EQ(text_of(test_support::finish(probe_elevation_health(host.paths))), text_of(host.expected(c.verdict)));
  }
}

TEST(ElevationHealth, TheDefaultsAreTheHostsAndTheProductsPaths) {
  const ElevationPaths d;
  EXPECT_EQ(d.pkexec, "pkexec");
  EXPECT_EQ(d.usbip, "/usr/bin/usbip");
  EXPECT_EQ(d.usbip_alt, "/usr/sbin/usbip");
  EXPECT_EQ(d.policy, "/usr/share/polkit-1/actions/org.lunaric.usbip.policy");
  EXPECT_EQ(d.wrapper, "/usr/libexec/lunaric-usbip-wrapper");
}

// A pkexec that never ends (a polkit agent waiting for an answer) must not
// hold the start-up: after the limit its whole group is killed and it counts
// as present.
TEST(ElevationHealth, AHungPkexecIsKilledWithItsGroupAfterTheLimitAndCountsAsPresent) {
  Installation host;
  const auto pids = host.root() / "pids";
  // The script logs the pid of its background sleep, then its own, and waits. The sleep of 60
  // seconds far outlasts the limit of 5, so only a kill can end the two in time.
  host.script(host.bin() / "pkexec", fmt::format("/bin/sleep 60 &\necho $! > '{0}'\necho $$ >> '{0}'\nwait\n",
                                                 pids.string()));
  for (const auto& p : {host.paths.usbip, host.paths.policy, host.paths.wrapper}) host.place(p, Node::File);

  // Starts as Unknown, so reading Ready afterwards shows that the report published a result.
  core::rt::Watch<UsbipHealth> tx(usbip_health::Unknown{});
  const auto started = std::chrono::steady_clock::now();
  report_elevation_health(tx, host.paths);
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(text_of(tx.borrow()), text_of(Ready{}));
  // With a limit of 5 seconds the call must take from 4.9 to under 10: long enough to show that
  // the limit was waited out, and far short of the 60-second sleep.
  EXPECT_GE(took, kPkexecLimit - 100ms);
  EXPECT_LT(took, kPkexecLimit + 5s);
  std::ifstream in(pids);
  std::vector<pid_t> group;
  for (pid_t p = 0; in >> p;) group.push_back(p);
  // Guards the loop below, which would pass without checking anything if the script had never run
  // and left no pids.
  ASSERT_EQ(group.size(), 2u) << "the stand-in and its sleep";
  for (pid_t p : group) {
    bool gone = false;
    // Polls for up to about 2 seconds (200 times 10 ms). The sleep is a child of the script and
    // not of this process, so the test cannot wait for it directly.
    for (int i = 0; i < 200 && !(gone = test_support::process_gone(p)); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone) << "pid " << p << " still runs";
  }
}

}  // namespace
}  // namespace app::pal::privileged_helper
