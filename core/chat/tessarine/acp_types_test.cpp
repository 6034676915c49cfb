/*
 * Pins down the exact texts and JSON that the shared chat types produce. Both tests run tables of
 * cases, and the case name is printed on a failure to tell which row broke.
 */
#include "core/chat/tessarine/acp_types.hpp"

#include <gtest/gtest.h>

#include "core/foundation/json/write.hpp"

namespace core::tessarine {
namespace {

// Every factory has at least one row. The exit code is tried as -1 as well as 127, since it is
// signed and must keep its minus sign in the text.
TEST(AcpTypes, ErrorsDisplayTheirTexts) {
  using K = TessarineError::Kind;
  struct Case {
    const char* name;
    TessarineError error;
    K kind;
    const char* text;
  } cases[] = {
      {"vm not running", TessarineError::vm_not_running(), K::VmNotRunning,
       "Lunaric VM isn't running. Start the VM and try again."},
      {"ssh launch", TessarineError::ssh_launch("No such file or directory (os error 2)"), K::SshLaunch,
       "ssh failed to launch: No such file or directory (os error 2)"},
      {"command exited", TessarineError::command_exited(-1, "killed"), K::CommandExited, "command exited -1: killed"},
      {"command exited 127", TessarineError::command_exited(127, "not found"), K::CommandExited,
       "command exited 127: not found"},
      {"timed out", TessarineError::timed_out(120), K::TimedOut, "command timed out after 120s"},
      {"connection closed", TessarineError::connection_closed(), K::ConnectionClosed, "agent connection closed"},
      {"rpc, the text alone", TessarineError::rpc("unknown rpc error"), K::Rpc, "unknown rpc error"},
      {"handshake around a serialiser message", TessarineError::handshake("serialize request: key must be a string"),
       K::Handshake, "handshake failed: serialize request: key must be a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.name;
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(c.error.what(), c.text) << c.name;
    // Whoever catches the base error sees the same text.
    try {
      // Caught by reference to the base, so the object is not sliced and what() is read from the
      // full error.
      throw c.error;
    } catch (const core::Error& e) {
      EXPECT_STREQ(e.what(), c.text) << c.name;
    }
  }
}

// The key order comes from nlohmann::json, whose default object is a sorted map, and not from the
// order of assignment in to_json.
TEST(AcpTypes, ACommandIsAnObjectWithItsKeysSorted) {
  struct Case {
    const char* name;
    AcpCommand command;
    const char* json;
  } cases[] = {
      {"with a description", {"plan", "Make a plan"}, R"({"description":"Make a plan","name":"plan"})"},
      {"without one: the empty text", {"compact", ""}, R"({"description":"","name":"compact"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::json::compact(nlohmann::json(c.command)), c.json) << c.name;
  }
  // The list keeps its own order; only the keys inside each object are sorted.
  const std::vector<AcpCommand> list = {{"a", ""}, {"b", "B"}};
  EXPECT_EQ(core::json::compact(nlohmann::json(list)), R"([{"description":"","name":"a"},{"description":"B","name":"b"}])");
}

}  // namespace
}  // namespace core::tessarine
