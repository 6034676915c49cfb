/*
 * Exercises the desktop check from a manifest served on the loopback through to the resulting
 * status, and the error mapping by itself. The fixture owns the release host and its keys, and
 * each test sets the reply or the configuration before it runs the coroutine to its end with
 * finish. Statuses are mostly compared as compact JSON, which also pins the field names the page
 * receives. Two tests also count artifact requests, to show that checking never starts a download.
 */
#include "updates/updates/desktop_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundation/json/write.hpp"
#include "support/dead_port.hpp"
#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "updates/updates/test_support/desktop_release.hpp"

namespace app::updates {
namespace {

using core::updates::UpdateStatus;
using core::updates::UpdateWatcher;
using test_support::finish;
using test_support::HttpReply;
using vorel::updater::ErrorKind;
using vorel::updater::UpdaterError;
using namespace testing;

// Ordered JSON keeps the fields in the order they were written, so the string comparisons below
// depend on that order too.
std::string json_of(const UpdateStatus& s) { return core::json::compact(nlohmann::ordered_json(s)); }

// Expected values are built from the build's version and so follow a version change. The cases
// hold only while that version lies above "0.9.0" and below kNewer, 99.0.0.
const std::string kVersion = LUNARIC_VERSION;

class DesktopCheckTest : public ::testing::Test {
 protected:
  // Both spellings are set because HTTP clients differ in which one they read; "*" exempts every
  // host, so a proxy configured on the machine can't intercept the loopback requests.
  DesktopCheckTest() { env_.set("no_proxy", "*").set("NO_PROXY", "*"); }
  // Declared before channel_, so it is destroyed after it and the overrides outlast the release
  // host.
  test_support::ScopedEnv env_;
  DesktopChannel channel_;
};

TEST_F(DesktopCheckTest, StatusForEachAnswerOfTheManifest) {
  const std::string url = channel_.host.manifest_url();
  struct Case {
    std::string what;
    HttpReply manifest;
    std::string expected;
  } cases[] = {
      {"a newer build for this platform; its pub_date is not carried",
       {.body = manifest(kNewer, vorel::updater::current_target())},
       R"({"kind":"update_available","installed":")" + kVersion + R"(","latest":")" + kNewer + R"("})"},
      {"the same version", {.body = manifest(kVersion, vorel::updater::current_target())},
       R"({"kind":"up_to_date","version":")" + kVersion + R"("})"},
      {"an older version", {.body = manifest("0.9.0", vorel::updater::current_target())},
       R"({"kind":"up_to_date","version":")" + kVersion + R"("})"},
      {"a newer version without a build for this platform", {.body = manifest(kNewer, "plan9-mips")},
       R"({"kind":"up_to_date","version":")" + kVersion + R"("})"},
      {"a server error, the plugin's text unchanged", {.status = 500, .reason = "Internal Server Error"},
       json_of(UpdateStatus::error("the update server answered 500 Internal Server Error for " + url))},
      {"a manifest that is not JSON", {.body = "<html>"},
       json_of(UpdateStatus::error("the update manifest from " + url + " is not valid JSON"))},
  };
  // All cases share one host, and the manifest reply is replaced before each check. The plan9-mips
  // case has a newer version yet expects up_to_date, because the missing platform entry surfaces
  // as an error that the mapping turns into that status.
  for (const auto& c : cases) {
    channel_.host.set_manifest_reply(c.manifest);
    EXPECT_EQ(json_of(finish(check_desktop_update(channel_.app()))), c.expected) << c.what;
  }
}

TEST_F(DesktopCheckTest, AnUnreachableHostIsThePluginsNetworkText) {
  test_support::DeadPort dead;
  const std::string url = "http://127.0.0.1:" + std::to_string(dead.port()) + "/latest.json";
  auto app = app_with_updater(updater_section(url, channel_.keys.pubkey()));
  const UpdateStatus status = finish(check_desktop_update(app));
  // get_if gives null for any other kind of status, so the assertion has to stop the test before
  // the message is read.
  const auto* failed = std::get_if<UpdateStatus::Failed>(&status.value);
  ASSERT_TRUE(failed) << json_of(status);
  // Only the prefix is compared, as what follows the colon is the network layer's own wording.
  EXPECT_TRUE(failed->message.starts_with("could not fetch the update manifest from " + url + ": ")) << failed->message;
}

TEST_F(DesktopCheckTest, WithoutAnUpdaterTheStatusSaysWhy) {
  const std::string endpoint = channel_.host.manifest_url();
  const std::string key = channel_.keys.pubkey();
  struct Case {
    std::optional<nlohmann::ordered_json> section;
    std::string message;  // a prefix when `prefix`
    bool prefix = false;
  } cases[] = {
      {std::nullopt, "updater unavailable: the updater plugin is not configured"},
      {nlohmann::ordered_json{{"active", false}, {"endpoints", {endpoint}}, {"pubkey", key}},
       "updater unavailable: the updater plugin is not active"},
      {nlohmann::ordered_json{{"active", true}, {"endpoints", nlohmann::ordered_json::array()}, {"pubkey", key}},
       "updater unavailable: the updater plugin has no endpoint"},
      {updater_section(endpoint, "not a key"), "updater unavailable: the updater's public key cannot be read: ", true},
  };
  // A newer version is on offer throughout, so a check that got past the broken configuration
  // would report update_available and not pass unnoticed.
  channel_.offer(kNewer);
  for (const auto& c : cases) {
    const UpdateStatus status = finish(check_desktop_update(app_with_updater(c.section)));
    const auto* failed = std::get_if<UpdateStatus::Failed>(&status.value);
    ASSERT_TRUE(failed) << json_of(status);
    // The unreadable key's message ends in a detail that is not pinned here; the other texts must
    // match in full.
    if (c.prefix)
      EXPECT_TRUE(failed->message.starts_with(c.message)) << failed->message;
    else
      EXPECT_EQ(failed->message, c.message);
  }
  EXPECT_EQ(channel_.host.artifact_requests(), 0);
}

// The same text goes in with each listed kind, so only the kind can change the result. A kind
// added to the enum is not covered until it is listed here.
TEST(DesktopCheckErrorToStatus, OnlyAMissingPlatformCountsAsUpToDate) {
  const ErrorKind kinds[] = {ErrorKind::Unavailable, ErrorKind::Network,        ErrorKind::Manifest,
                             ErrorKind::Signature,   ErrorKind::NotReplaceable, ErrorKind::Busy,
                             ErrorKind::Install,     ErrorKind::Relaunch};
  const std::string text = "could not fetch the update manifest from https://x/latest.json: timed out";
  for (ErrorKind kind : kinds)
    EXPECT_EQ(desktop_check_error_to_status(UpdaterError(kind, text), "2.0.0"), UpdateStatus::error(text))
        << static_cast<int>(kind);
  EXPECT_EQ(desktop_check_error_to_status(
                UpdaterError(ErrorKind::TargetNotFound, "the update manifest has no entry for `linux-x86_64`"), "2.0.0"),
            UpdateStatus::up_to_date("2.0.0"));
}

TEST_F(DesktopCheckTest, TheStartUpCheckPublishesOnlyTheDesktopStatus) {
  channel_.offer(kNewer);
  test_support::TempDir dir;
  auto watcher = UpdateWatcher::make(dir / "no-cli", core::updates::CliInstallKind::Bundled, kVersion);
  // Subscribed before the check runs, so the publication counts as a change for this receiver.
  auto rx = watcher->subscribe();
  finish(run_startup_desktop_check(channel_.app(), watcher));
  // The cli and vm parts must remain "unknown": the start-up task may touch nothing but the
  // desktop part.
  EXPECT_EQ(core::json::compact(nlohmann::ordered_json(watcher->current())),
            R"({"cli":{"kind":"unknown"},"vm":{"kind":"unknown"},"desktop":{"kind":"update_available","installed":")" +
                kVersion + R"(","latest":")" + kNewer + R"("},"cli_install":{"kind":"bundled"}})");
  EXPECT_EQ(finish(rx.changed()), watcher->current()) << "published";
  EXPECT_EQ(channel_.host.artifact_requests(), 0) << "a check downloads nothing";
}

}  // namespace
}  // namespace app::updates
