/*
 * Checks the form of new identifiers and that threads drawing them at the same time get no
 * duplicates.
 */
#include "core/foundation/uuid/uuid.hpp"

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace core::uuid {
namespace {

TEST(Uuid, NewV4IsLowerCaseHyphenatedVersion4) {
  // Version nibble 4; variant bits 10 (8, 9, a or b).
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 100; ++i) {
    const auto id = new_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
  }
}

TEST(Uuid, ThreadsDrawDifferentIdentifiers) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // Sized before the threads start, so each thread appends to its own inner vector and needs no
  // lock.
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(new_v4());
    });
  // The vectors may be read only after the joins.
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
  // A set drops duplicates, so one repeated identifier would leave fewer than 2000.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace core::uuid
