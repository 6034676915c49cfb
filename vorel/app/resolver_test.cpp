/*
 * Checks that one call gives exactly one reply, whether it is answered, dropped or raced for. The
 * tests hand a Sink's callback to a Resolver, let the resolver go out of scope and then count the
 * replies, so a stray rejection from the destructor would show up as an extra one.
 */
#include "vorel/app/resolver.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorel {
namespace {

// Collects replies under a lock, since an answer arrives on the thread that gave it. The callback
// keeps a plain pointer to the sink, so the sink must be declared before, and outlive, the
// resolvers that use it.
struct Sink {
  std::mutex mu;
  std::vector<Reply> replies;
  Resolver::Complete complete() {
    return [this](Reply r) {
      std::lock_guard lock(mu);
      replies.push_back(std::move(r));
    };
  }
};

TEST(Resolver, TheFirstAnswerSettlesTheCallAndLaterOnesAreIgnored) {
  Sink sink;
  {
    Resolver r(sink.complete(), "dropped");
    Resolver copy = r;
    EXPECT_TRUE(copy.resolve(nlohmann::json{{"a", 1}}));
    EXPECT_FALSE(r.reject("too late"));
    EXPECT_FALSE(r.resolve(2));
    EXPECT_TRUE(r.settled());
  }
  ASSERT_EQ(sink.replies.size(), 1u);
  EXPECT_TRUE(sink.replies[0].ok);
  EXPECT_EQ(sink.replies[0].body, R"({"a":1})");
}

TEST(Resolver, ARejectionCarriesItsTextUnchanged) {
  Sink sink;
  {
    Resolver r(sink.complete(), "dropped");
    r.reject("Command x not found");
  }
  ASSERT_EQ(sink.replies.size(), 1u);
  EXPECT_FALSE(sink.replies[0].ok);
  EXPECT_EQ(sink.replies[0].body, "Command x not found");
}

TEST(Resolver, ACallDroppedUnansweredIsRejectedOnceWhenTheLastCopyGoes) {
  Sink sink;
  // Held on the heap so that the test decides when the first copy dies.
  auto* first = new Resolver(sink.complete(), "Command forget ended without an answer");
  Resolver second = *first;
  delete first;
  EXPECT_TRUE(sink.replies.empty()) << "a copy is still alive";
  // Assigning an empty resolver drops the last reference to the state, which sends the rejection
  // at once.
  second = Resolver();
  ASSERT_EQ(sink.replies.size(), 1u);
  EXPECT_FALSE(sink.replies[0].ok);
  EXPECT_EQ(sink.replies[0].body, "Command forget ended without an answer");
}

TEST(Resolver, OrderedJsonKeepsItsKeyOrderAndPlainJsonSortsKeys) {
  Sink sink;
  {
    nlohmann::ordered_json ordered;
    ordered["version"] = "1";
    ordered["build_date"] = "x";
    Resolver(sink.complete(), "").resolve(ordered);
    nlohmann::json sorted;
    sorted["version"] = "1";
    sorted["build_date"] = "x";
    Resolver(sink.complete(), "").resolve(sorted);
  }
  ASSERT_EQ(sink.replies.size(), 2u);
  EXPECT_EQ(sink.replies[0].body, R"({"version":"1","build_date":"x"})");
  EXPECT_EQ(sink.replies[1].body, R"({"build_date":"x","version":"1"})");
}

TEST(Resolver, InvalidUtf8InAStringDoesNotThrow) {
  Sink sink;
  {
    Resolver r(sink.complete(), "");
    // The byte 0xFF never occurs in valid UTF-8. The literal is split because "\xffb" would be
    // read as one hex escape.
    EXPECT_TRUE(r.resolve(std::string("a\xff" "b")));
  }
  ASSERT_EQ(sink.replies.size(), 1u);
  EXPECT_TRUE(sink.replies[0].ok);
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character that stands in for the bad
  // byte.
  EXPECT_EQ(nlohmann::json::parse(sink.replies[0].body).get<std::string>(), "a\xEF\xBF\xBD" "b");
}

TEST(Resolver, RacingAnswersFromManyThreadsSettleExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    Sink sink;
    std::atomic<int> won{0};
    {
      Resolver r(sink.complete(), "dropped");
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t)
        threads.emplace_back([r, t, &won] {
          // Each thread holds its own copy of the resolver, and odd threads resolve while even
          // ones reject, so both paths compete for the same state.
          bool mine = t % 2 ? r.resolve(t) : r.reject(std::to_string(t));
          if (mine) won.fetch_add(1);
        });
      for (auto& th : threads) th.join();
    }
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(sink.replies.size(), 1u);
  }
}

}  // namespace
}  // namespace vorel
