/*
 * Checks registration and lookup by type, including a duplicate and a missing type. Each test
 * fills its own StateMap, so no registration carries over.
 */
#include "vorel/app/state_map.hpp"

#include <gtest/gtest.h>

namespace vorel {
namespace {

// Two unrelated local types serve as keys.
struct TerminalSessions {
  int count = 0;
};
struct Tessarine {
  std::string name;
};

TEST(StateMap, ObjectsAreFoundByTheirType) {
  StateMap states;
  auto sessions = std::make_shared<TerminalSessions>(TerminalSessions{3});
  EXPECT_TRUE(states.manage(sessions));
  EXPECT_TRUE(states.manage(std::make_shared<Tessarine>(Tessarine{"agent"})));
  // Compares pointers: the map returns the registered object itself, not a copy.
  EXPECT_EQ(states.get<TerminalSessions>(), sessions);
  EXPECT_EQ(states.get<Tessarine>()->name, "agent");
}

TEST(StateMap, ASecondRegistrationOfATypeKeepsTheFirst) {
  StateMap states;
  auto first = std::make_shared<TerminalSessions>(TerminalSessions{1});
  states.manage(first);
  EXPECT_FALSE(states.manage(std::make_shared<TerminalSessions>(TerminalSessions{2})));
  EXPECT_EQ(states.get<TerminalSessions>()->count, 1);
}

TEST(StateMap, AMissingTypeIsReportedByName) {
  StateMap states;
  // Another type is registered first, so the lookup fails on the type and not merely because the
  // map is empty.
  states.manage(std::make_shared<Tessarine>());
  EXPECT_EQ(states.try_get<TerminalSessions>(), nullptr);
  try {
    states.get<TerminalSessions>();
    FAIL() << "no exception";
  } catch (const StateNotManaged& e) {
    // This spelling, anonymous namespace included, is the demangler's, so the check depends on the
    // compiler's ABI.
    EXPECT_EQ(e.type_name(), "vorel::(anonymous namespace)::TerminalSessions");
    EXPECT_NE(std::string(e.what()).find("TerminalSessions"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vorel
