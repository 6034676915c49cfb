/*
 * Checks the context thread from inside and outside: a builder records the name and stack of the
 * thread it runs on, and the real context is compared after its trip back. The two failure paths
 * end the process, so they run as death tests in a child process, where the exit status and
 * standard error are matched.
 */
#include <pthread.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/context/context.hpp"

namespace {

using app::context::build_on_context_thread;

TEST(ContextThread, BuildsOnItsOwnNamedThreadWithAnEightMebibyteStack) {
  pthread_t caller = pthread_self();
  bool other_thread = false;
  std::string name;
  std::size_t stack = 0;
  std::function<vorel::Context()> make = [&] {
    other_thread = !pthread_equal(pthread_self(), caller);
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    vorel::Context c;
    c.identity.identifier = "built there";
    return c;
  };
  vorel::Context c = build_on_context_thread(make);
  EXPECT_EQ(c.identity.identifier, "built there");
  EXPECT_TRUE(other_thread);
  // The full name is cut to its first 15 bytes: nine for "generated", a space and five for
  // "vorel".
  EXPECT_EQ(name, "generated vorel");
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(ContextThread, TheRealContextComesBackWhole) {
  vorel::Context c = build_on_context_thread();
  EXPECT_EQ(c.identity.identifier, "com.corvane.lunaricdesktop");
  EXPECT_EQ(c.windows.size(), 2u);
  EXPECT_EQ(c.capability.grants.size(), 108u);
  EXPECT_EQ(c.assets.keys(), app::context::dist_assets().keys());
}

using ContextThreadDeathTest = ::testing::Test;

TEST_F(ContextThreadDeathTest, AFailingBuilderEndsTheProcessWith101) {
  // This style runs the test program afresh for the child, since a plain fork is unreliable once
  // other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::function<vorel::Context()> make = []() -> vorel::Context { throw std::runtime_error("bad window pattern"); };
  EXPECT_EXIT(build_on_context_thread(make), ::testing::ExitedWithCode(101),
              "^the generated Vorel `Context` panicked during creation\n$");
}

// Without room for another 8 MiB of address space the thread cannot start.
TEST_F(ContextThreadDeathTest, AThreadThatCannotStartEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto starve = [] {
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    // The first field of statm is the total virtual size in pages, the quantity that RLIMIT_AS
    // bounds.
    statm >> pages;
    rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    // 2u << 20 is 2 MiB of headroom, too little for an 8 MiB stack. The limit is set in the child,
    // so later tests keep their address space.
    rlimit limit{now + (2u << 20), now + (2u << 20)};
    setrlimit(RLIMIT_AS, &limit);
    std::function<vorel::Context()> make = [] { return vorel::Context{}; };
    build_on_context_thread(make);
  };
  EXPECT_EXIT(starve(), ::testing::ExitedWithCode(101),
              "^unable to create thread with 8MiB stack: .+ \\(os error [0-9]+\\)\n$");
}

}  // namespace
