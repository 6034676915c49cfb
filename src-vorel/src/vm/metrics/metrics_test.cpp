#include "vm/metrics/metrics.hpp"

#include "foundation/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/rt/watch.hpp"
#include "support/guest_agent.hpp"
#include "support/rt_test.hpp"
#include "support/app_harness.hpp"

namespace app::metrics {
namespace {

using core::models::VmState;
using namespace std::chrono_literals;
using test_support::test_app;
using test_support::TestCall;

vorel::Reply get_vm_metrics_of(const vorel::App& app) {
  TestCall call("get_vm_metrics", nlohmann::json::object(), app);
  EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{metrics::commands()}));
  return call.answer();
}

// The VM state the poller follows; no poll loop runs in these tests, each
// poll is made by hand. g++ 12 warns falsely (maybe-uninitialized) about the
// VmState moved into the channel.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::unique_ptr<core::rt::Watch<VmState>> vm_state(VmState initial) {
  return std::make_unique<core::rt::Watch<VmState>>(std::move(initial));
}
#pragma GCC diagnostic pop

TEST(VmMetrics, CommandAndEventCarryTheSameSnapshotFromARealGuestAgent) {
  if (!std::filesystem::exists(test_support::kQemuGa))
    GTEST_FAIL() << test_support::kQemuGa << " missing (Debian package qemu-guest-agent)";
  test_support::GuestAgent agent;
  ASSERT_TRUE(std::filesystem::exists(agent.socket()));
  auto state = vm_state(VmState::Stopped{});
  auto poller = std::make_shared<core::vm_metrics::VmMetricsPoller>(state->subscribe(), agent.socket());
  auto app = test_app();
  app.manage(std::make_shared<MetricsAppState>(MetricsAppState{poller}));

  // Nothing polled yet: null from both, the event before forward_changes returns.
  test_support::EventRecorder rec;
  forward_changes(rec.emit(), poller);
  ASSERT_EQ(rec.names().size(), 1u);
  EXPECT_EQ(rec.text(0), "null");
  auto r = get_vm_metrics_of(app);
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");

  // Each poll is one event; the command answers what was published last.
  ASSERT_TRUE(test_support::finish(poller->poll_qga_once()));
  auto first = nlohmann::ordered_json::parse(rec.text(1));
  EXPECT_TRUE(first.at("cpu_pct").is_null()) << "one CPU sample only";
  EXPECT_GE(first.at("cpus").get<int>(), 1);
  r = get_vm_metrics_of(app);
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, rec.text(1)) << "same keys in the same order";

  ASSERT_TRUE(test_support::finish(poller->poll_qga_once()));
  auto second = nlohmann::ordered_json::parse(rec.text(2));
  EXPECT_TRUE(second.at("cpu_pct").is_number());
  EXPECT_NE(second.at("timestamp"), first.at("timestamp"));
  EXPECT_EQ(get_vm_metrics_of(app).body, rec.text(2));

  // The poller gone (with the state that held it), the forwarding task ends.
  app = vorel::App();
  poller.reset();
  EXPECT_TRUE(rec.released());
  EXPECT_EQ(rec.names(), std::vector<std::string>(3, "vm-metrics"));
}

TEST(VmMetrics, CommandFailsWhenThePollerIsNotManaged) {
  auto r = get_vm_metrics_of(test_app());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body,
            "state not managed for field `state` on command `get_vm_metrics`. You must call `.manage()` before using "
            "this command");
}

}  // namespace
}  // namespace app::metrics
