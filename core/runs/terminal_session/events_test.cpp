/*
 * Compares the dumped JSON of both events as text, so member order and explicit nulls count as
 * much as the values do.
 */
#include "core/runs/terminal_session/events.hpp"

#include <gtest/gtest.h>

#include <string>

namespace core::terminal_session {
namespace {

TEST(TerminalEvents, PayloadsCarryTheSessionIdFirst) {
  // Parsed from 32 upper-case digits without hyphens; the expected JSON holds the lower-case
  // hyphenated form that text() gives.
  const auto id = SessionId::parse("0F8FAD5BD9CB469FA16570867728950E");
  // In the raw chunk case the explicit length 6 keeps the leading zero byte: 00 ff 1b 5b 30 6d
  // encodes to AP8bWzBt.
  struct Case {
    const char* name;
    nlohmann::ordered_json payload;
    const char* json;
  } cases[] = {
      {"bytes, as the forwarder encoded them", bytes_event_payload(id.text(), "aGk="),
       R"({"sessionId":"0f8fad5b-d9cb-469f-a165-70867728950e","b64":"aGk="})"},
      {"bytes of one raw chunk, any byte", bytes_event(id, std::string("\x00\xff\x1b[0m", 6)),
       R"({"sessionId":"0f8fad5b-d9cb-469f-a165-70867728950e","b64":"AP8bWzBt"})"},
      {"state closed", state_event_payload(id.text(), SessionState::closed(2)),
       R"({"sessionId":"0f8fad5b-d9cb-469f-a165-70867728950e","state":{"kind":"closed","message":null,"exitCode":2}})"},
      {"state failed", state_event(id, SessionState::failed("gone")),
       R"({"sessionId":"0f8fad5b-d9cb-469f-a165-70867728950e","state":{"kind":"failed","message":"gone","exitCode":null}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.payload.dump(), c.json) << c.name;
  EXPECT_EQ(kBytesEvent, "terminal-session-bytes");
  EXPECT_EQ(kStateEvent, "terminal-session-state");
}

}  // namespace
}  // namespace core::terminal_session
