#include "vm/containers/containers.hpp"

#include "foundation/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/vm/containers_watcher/container_view.hpp"
#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "fake_docker/paths.hpp"
#include "support/app_harness.hpp"
#include "test_support/test_paths.hpp"

namespace app::containers {
namespace {

namespace cw = core::containers_watcher;
using nlohmann::json;
using namespace std::chrono_literals;
using test_support::test_app;
using test_support::TestCall;

std::filesystem::path fake_docker_dir() { return test_support::kFakeDockerBinDir; }

// Twelve distinct characters and 52 of padding make 64, the length of a full docker id, so the
// expected short_id is the part before the padding, such as aaa111aaa111.
const std::string kIdA = "aaa111aaa111" + std::string(52, 'a');
const std::string kIdB = "bbb222bbb222" + std::string(52, 'b');
const std::string kIdC = "ccc333ccc333" + std::string(52, 'c');

// One container with the keys docker prints for `ps --format {{json .}}`; every value is text,
// even the date and the labels.
json container(const std::string& id, const std::string& name, const std::string& created, const std::string& labels) {
  return {{"ID", id},          {"Image", "alpine:3.20"}, {"Names", name},       {"Status", "Up 1 second"},
          {"CreatedAt", created}, {"Labels", labels},     {"State", "running"}, {"Command", "\"sh\""}};
}

// Looks the command up in this area's own table only. The check is an EXPECT because gtest's
// ASSERT macros need a function returning void. The wait is generous since kill_container has
// docker processes to run before it can answer.
vorel::Reply invoke(const vorel::App& app, const std::string& command, json args) {
  TestCall call(command, std::move(args), app);
  EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{containers::commands()})) << command;
  return call.answer(30s);
}

// Keeps the order of the views, so callers check sorting and content at once. A view without an id
// throws and fails the test instead of being skipped.
template <typename Json>
std::vector<std::string> ids_of(const Json& views) {
  std::vector<std::string> out;
  for (const auto& v : views) out.push_back(v.at("id").template get<std::string>());
  return out;
}

class ContainerCommands : public ::testing::Test {
 protected:
  ContainerCommands() {
    env_.set("PATH", fake_docker_dir().string())
        .set("FAKE_DOCKER_STATE", (dir_ / "state.json").string())
        .set("FAKE_DOCKER_LOG", (dir_ / "log.jsonl").string())
        .unset("FAKE_DOCKER_EVENTS")
        .unset("FAKE_DOCKER_PS_EXIT")
        .unset("FAKE_DOCKER_RM_EXIT")
        .unset("FAKE_DOCKER_EVENTS_RATE");
    // Created in January, March and February, so neither this order nor its reverse is the
    // newest-first answer B, C, A. The labels cover a target under the org prefix, no label at
    // all, and an empty target next to an unrelated label.
    set_state(json::array({container(kIdA, "db", "2025-01-01 10:00:00 +0000 UTC", "org.lunaric.target=qemu-x86_64"),
                           container(kIdB, "web", "2025-03-01 10:00:00 +0000 UTC", ""),
                           container(kIdC, "", "2025-02-01 10:00:00 +0000 UTC", "lunaric.target=,other=1")}));
    app_.manage(std::make_shared<ContainersAppState>(ContainersAppState{watcher_}));
  }

  void set_state(const json& list) { dir_.write("state.json", list.dump()); }

  // The arguments of every run of the stand-in, in order.
  std::vector<json> runs() const {
    std::vector<json> out;
    std::ifstream in(dir_ / "log.jsonl");
    std::string line;
    // With exceptions off, a malformed line parses to a discarded value, for which contains is
    // false, so it is skipped. A missing log reads as no runs, which lets tests delete the file to
    // start counting afresh.
    while (std::getline(in, line))
      if (auto v = json::parse(line, nullptr, false); v.contains("args")) out.push_back(v["args"]);
    return out;
  }

  // Members are destroyed in reverse order: the app and the watcher go before the environment and
  // the directory they depend on.
  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
  std::shared_ptr<cw::ContainersWatcher> watcher_ = cw::ContainersWatcher::create(std::nullopt, std::nullopt);
  vorel::App app_ = test_app();
};

TEST_F(ContainerCommands, ListAnswersEmptyBeforeTheFirstListingThenTheViewsNewestFirst) {
  auto r = invoke(app_, "list_containers", json::object());
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "[]");
  // The log file does not exist yet, so an empty result here means that docker has not run at all.
  EXPECT_TRUE(runs().empty()) << "listing never runs docker";

  test_support::finish(watcher_->refresh_snapshot());
  r = invoke(app_, "list_containers", json::object());
  ASSERT_TRUE(r.ok) << r.body;
  // Compared as text, so the key order counts too. The target key is absent for B, which has no
  // label, but present and empty for C, whose label has no value.
  EXPECT_EQ(r.body, "[{\"id\":\"" + kIdB +
                        "\",\"short_id\":\"bbb222bbb222\",\"name\":\"web\",\"image\":\"alpine:3.20\","
                        "\"status\":\"Up 1 second\",\"created_at\":\"2025-03-01T10:00:00+00:00\"},"
                        "{\"id\":\"" + kIdC +
                        "\",\"short_id\":\"ccc333ccc333\",\"name\":\"\",\"image\":\"alpine:3.20\","
                        "\"status\":\"Up 1 second\",\"created_at\":\"2025-02-01T10:00:00+00:00\","
                        "\"lunaric_target\":\"\"},"
                        "{\"id\":\"" + kIdA +
                        "\",\"short_id\":\"aaa111aaa111\",\"name\":\"db\",\"image\":\"alpine:3.20\","
                        "\"status\":\"Up 1 second\",\"created_at\":\"2025-01-01T10:00:00+00:00\","
                        "\"lunaric_target\":\"qemu-x86_64\"}]");
}

TEST_F(ContainerCommands, KillAnswersNullOnlyAfterTheListNoLongerHoldsTheContainer) {
  test_support::finish(watcher_->refresh_snapshot());
  // Drops the `ps` run of the refresh above, leaving only the runs that the command itself causes.
  std::filesystem::remove(dir_ / "log.jsonl");

  auto r = invoke(app_, "kill_container", {{"id", "aaa111"}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");
  // Checked right after the answer: the refresh has already published.
  std::vector<std::string> now;
  for (const auto& c : watcher_->snapshot()) now.push_back(c.id);
  EXPECT_EQ(now, (std::vector<std::string>{kIdB, kIdC}));
  // The removal must come before the listing, or the refresh would publish the container again.
  // The `--` ends the options, so the id can only be read as an operand.
  EXPECT_EQ(runs(),
            (std::vector<json>{json({"rm", "-f", "--", "aaa111"}), json({"ps", "--no-trunc", "--format", "{{json .}}"})}));

  r = invoke(app_, "list_containers", json::object());
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(ids_of(json::parse(r.body)), (std::vector<std::string>{kIdB, kIdC}));
}

TEST_F(ContainerCommands, KillFailuresReachThePageUnchangedAndLeaveTheListAlone) {
  test_support::finish(watcher_->refresh_snapshot());
  struct Case {
    const char* label;
    json args;
    std::string error;
    std::optional<json> rm_args;  // nullopt: docker must not run
  };
  // The error text loses its trailing blanks but the argument keeps them: " bbb222 " reaches
  // docker whole, while the message ends in two blanks and bbb222, one blank from the message and
  // one from the id. The last three cases are refused before docker starts.
  const std::vector<Case> cases = {
      {"unknown id", {{"id", "nope"}}, "Error response from daemon: No such container: nope",
       json({"rm", "-f", "--", "nope"})},
      {"id passed untrimmed", {{"id", " bbb222 "}}, "Error response from daemon: No such container:  bbb222",
       json({"rm", "-f", "--", " bbb222 "})},
      {"empty id passed as one argument", {{"id", ""}}, "Error response from daemon: No such container:",
       json({"rm", "-f", "--", ""})},
      {"option-looking id", {{"id", "--help"}}, "invalid container id: --help", std::nullopt},
      {"missing id", json::object(),
       "invalid args `id` for command `kill_container`: command kill_container missing required key id", std::nullopt},
      {"id not text", {{"id", 5}},
       "invalid args `id` for command `kill_container`: invalid type: integer `5`, expected a string", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this the runs of earlier cases would add up and the count of one below would fail.
    std::filesystem::remove(dir_ / "log.jsonl");
    auto r = invoke(app_, "kill_container", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, c.error);
    auto all = runs();
    if (c.rm_args) {
      ASSERT_EQ(all.size(), 1u) << "no refresh after a failed removal";
      EXPECT_EQ(all[0], *c.rm_args);
    } else {
      EXPECT_TRUE(all.empty());
    }
    EXPECT_EQ(watcher_->snapshot().size(), 3u);
  }
}

TEST(ContainerCommandsState, FailWhenTheWatcherIsNotManaged) {
  auto app = test_app();
  for (std::string command : {"list_containers", "kill_container"}) {
    // An id is passed so that kill_container cannot fail for a missing argument instead of the
    // missing state.
    auto r = invoke(app, command, {{"id", "x"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, "state not managed for field `state` on command `" + command +
                          "`. You must call `.manage()` before using this command");
  }
}

TEST_F(ContainerCommands, ForwardChangesEmitsTheListAtOnceThenEveryPublicationUntilTheWatcherGoes) {
  // A watcher of its own, because the fixture's is also held by the app's managed state and
  // resetting one pointer would not destroy it.
  auto watcher = cw::ContainersWatcher::create(std::nullopt, std::nullopt);
  set_state(json::array({container(kIdA, "db", "2025-01-01 10:00:00 +0000 UTC", "")}));
  test_support::finish(watcher->refresh_snapshot());

  test_support::EventRecorder rec;
  forward_changes(rec.emit(), watcher);
  ASSERT_EQ(rec.names().size(), 1u) << "the current list is emitted before forward_changes returns";
  EXPECT_EQ(ids_of(rec.payload(0)), (std::vector<std::string>{kIdA}));

  set_state(json::array({container(kIdA, "db", "2025-01-01 10:00:00 +0000 UTC", ""),
                         container(kIdB, "web", "2025-03-01 10:00:00 +0000 UTC", "")}));
  test_support::finish(watcher->refresh_snapshot());
  // Each event is read before the next change is made. Publications are coalesced, so two in quick
  // succession could arrive as one and break the count of three at the end.
  EXPECT_EQ(ids_of(rec.payload(1)), (std::vector<std::string>{kIdB, kIdA}));

  test_support::finish(watcher->kill_container(kIdB));
  auto after_kill = rec.payload(2);
  EXPECT_EQ(ids_of(after_kill), (std::vector<std::string>{kIdA}));
  EXPECT_EQ(after_kill.dump(), cw::views_json(watcher->snapshot()).dump()) << "the pages get the views in key order";

  // This drops the test's reference. The channel can close here only if the forwarding task does
  // not itself keep the watcher alive.
  watcher.reset();
  EXPECT_TRUE(rec.released()) << "the forwarding task ends when the watcher's channel closes";
  EXPECT_EQ(rec.names(), std::vector<std::string>(3, "containers-changed"));
}

}  // namespace
}  // namespace app::containers
