/*
 * Runs claims against a private bus, so the tests do not touch the user's session. Both instances
 * live in one process: the first is served by the main context of the test thread, which has to be
 * iterated for a launch to arrive. The bus tests are skipped when no private bus can be started.
 */
#include "vorel/app/single_instance.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "support/private_bus.hpp"

namespace vorel {
namespace {

using test_support::PrivateBus;

// Drives the default main context until the predicate holds, or gives up after 20 seconds. The
// iteration does not block, so the deadline is still checked when no event comes; the short sleep
// avoids a busy loop.
template <typename Pred>
bool iterate_until(Pred done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

constexpr const char* kName = "com.example.vorel.SingleInstanceTest";

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsAndDirectoryToTheFirst) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no private bus: " << bus.error();

  std::optional<std::pair<std::vector<std::string>, std::string>> received;
  auto first = claim_single_instance(
      kName, {"app"}, "/first",
      [&](std::vector<std::string> argv, std::string cwd) { received.emplace(std::move(argv), std::move(cwd)); },
      bus.address());
  ASSERT_EQ(first.role, InstanceClaim::Role::Primary) << first.error;

  std::optional<InstanceClaim> second;
  // The second claim blocks until the first instance answers. On the test thread it would keep the
  // main context from running, so it gets a thread of its own.
  std::thread launcher([&] {
    second = claim_single_instance(
        kName, {"app", "--open", "ünï code"}, "/home/u/projects",
        [](std::vector<std::string>, std::string) { ADD_FAILURE() << "the second instance got a launch"; },
        bus.address());
  });
  // The first instance answers from its main context.
  ASSERT_TRUE(iterate_until([&] { return received.has_value(); }));
  // The handler can fire before the second claim has returned, so its result is read only after
  // the join.
  launcher.join();

  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->role, InstanceClaim::Role::Secondary);
  EXPECT_EQ(second->error, "");
  EXPECT_EQ(received->first, (std::vector<std::string>{"app", "--open", "ünï code"}));
  EXPECT_EQ(received->second, "/home/u/projects");
}

TEST(SingleInstance, TheNameIsFreeAgainOnceTheFirstInstanceEnds) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no private bus: " << bus.error();
  {
    // The guard inside the claim dies with this block, and that releases the name.
    auto first = claim_single_instance(kName, {}, "/", nullptr, bus.address());
    ASSERT_EQ(first.role, InstanceClaim::Role::Primary) << first.error;
  }
  auto next = claim_single_instance(kName, {}, "/", nullptr, bus.address());
  EXPECT_EQ(next.role, InstanceClaim::Role::Primary) << next.error;
}

TEST(SingleInstance, WithoutABusOrAValidNameTheProcessRunsAlone) {
  auto no_bus = claim_single_instance(kName, {}, "/", nullptr, "unix:path=/nonexistent/vorel-test-bus");
  EXPECT_EQ(no_bus.role, InstanceClaim::Role::Unavailable);
  EXPECT_FALSE(no_bus.error.empty());

  // The name is checked before any connection is tried, so the error is about the name although
  // this address is unusable too.
  auto bad_name = claim_single_instance("not a bus name", {}, "/", nullptr, "unix:path=/nonexistent");
  EXPECT_EQ(bad_name.role, InstanceClaim::Role::Unavailable);
  EXPECT_NE(bad_name.error.find("not a well-known bus name"), std::string::npos);
}

}  // namespace
}  // namespace vorel
