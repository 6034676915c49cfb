// The chat client against an agent that writes raw bytes
// (tests/fakes/acp/raw.mjs): the exact frames the client writes, and what it
// makes of output that is split, packed, oversized or not UTF-8.
#include <gtest/gtest.h>

#include "core/chat/tessarine/test_support/acp_fixture.hpp"

namespace core::tessarine {
namespace {

using namespace testing;
using test_support::finish;
using Kind = AcpStatus::Kind;

std::vector<std::string> raw_lines(const AcpHarness& h) {
  std::vector<std::string> out;
  for (auto& r : h.records_with("raw")) out.push_back(r["raw"].get<std::string>());
  return out;
}

TEST(AcpRawFrames, FramesAreExactAndIdsContinueAcrossLaunches) {
  AcpHarness h;
  h.acp->set_tool_server({.port = 12345});
  h.start_local(h.raw_agent("quiet"));
  ASSERT_TRUE(h.wait_status(Kind::Ready));
  EXPECT_EQ(h.prompt("line1\nline2 \u00e9"), TurnBegin::Began);
  ASSERT_TRUE(h.events.wait_for_item("end:end_turn"));

  const std::string cwd = h.home.path().string();
  const std::string servers =
      R"([{"headers":[],"name":"lunaric-desktop","type":"http","url":"http://127.0.0.1:12345/mcp"},)"
      R"({"args":["-y",")" +
      std::string(kLunaricOsToolServerPackage) + R"("],"command":"npx","env":[],"name":"lunaric-os"}])";
  const std::string init =
      R"("jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{},"protocolVersion":1}})";
  std::vector<std::string> expected = {
      R"({"id":1,)" + init,
      R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":")" + cwd + R"(","mcpServers":)" + servers +
          "}}",
      R"({"id":3,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"line1\nline2 )"
      "\u00e9"
      R"(","type":"text"}],"sessionId":"raw-1"}})",
  };
  EXPECT_EQ(raw_lines(h), expected);

  // A relaunch goes on counting; the saved session is tried first.
  finish(h.acp->stop());
  finish(h.acp->start_with(std::nullopt));
  ASSERT_TRUE(h.wait_status(Kind::Ready));
  auto lines = raw_lines(h);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], R"({"id":4,)" + init);
  EXPECT_EQ(lines[4], R"({"id":5,"jsonrpc":"2.0","method":"session/load","params":{"cwd":")" + cwd +
                          R"(","mcpServers":)" + servers + R"(,"sessionId":"raw-1"}})");
  EXPECT_TRUE(lines[5].starts_with(R"({"id":6,"jsonrpc":"2.0","method":"session/new",)")) << lines[5];
}

TEST(AcpRawFrames, AnswersToTheAgentsRequestsEchoTheirIds) {
  struct Case {
    const char* mode;
    std::string answer;
  } cases[] = {
      // A string id is answered like any other, with that string.
      {"string-id", R"({"id":"perm-1","jsonrpc":"2.0","result":{"outcome":{"optionId":"a","outcome":"selected"}}})"},
      {"unknown",
       R"({"error":{"code":-32601,"message":"method 'x/unknown' not implemented by lunaric-desktop"},"id":7,"jsonrpc":"2.0"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    AcpHarness h;
    h.start_local(h.raw_agent(c.mode));
    ASSERT_TRUE(h.wait_status(Kind::Ready));
    auto turn = h.prompt_async("go");
    ASSERT_TRUE(h.events.wait_for_item("end:end_turn"));
    auto lines = raw_lines(h);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], c.answer);
  }
}

TEST(AcpRawOutput, LinesAreReadWhateverTheWritesAre) {
  struct Case {
    const char* mode;
    std::vector<std::string> events;
  } cases[] = {
      {"byte-split", {"chunk:split", "end:end_turn"}},
      {"utf8-split", {"chunk:h\u00e9llo \u20ac\U0001F600", "end:end_turn"}},
      {"invalid-utf8", {"chunk:a\uFFFDb", "chunk:after", "end:end_turn"}},
      {"at-limit", {"end:end_turn"}},
      {"many", {}},
  };
  for (int i = 0; i < 200; ++i) cases[4].events.push_back("chunk:m" + std::to_string(i));
  cases[4].events.push_back("end:end_turn");
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    AcpHarness h;
    h.start_local(h.raw_agent(c.mode));
    ASSERT_TRUE(h.wait_status(Kind::Ready));
    auto turn = h.prompt_async("go");
    ASSERT_TRUE(h.events.wait_for_prefix("end:", 90s));  // 32 MiB through node on a loaded machine
    EXPECT_EQ(h.events.seen(), c.events);
    EXPECT_EQ(h.acp->current_status().kind, Kind::Ready);
  }
}

TEST(AcpRawOutput, KeepingUpReceiverGetsEveryChunkOfAFlood) {
  // A flood in one write; the receiver keeps up, but now and then it is
  // not scheduled for a moment right after it has taken everything.
  AcpHarness h({}, 20, 20ms);
  h.start_local(h.raw_agent("flood"));
  ASSERT_TRUE(h.wait_status(Kind::Ready));
  auto turn = h.prompt_async("go");
  ASSERT_TRUE(h.events.wait_for_prefix("end:", 60s));
  auto seen = h.events.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "end:end_turn");
  // A receiver that is not scheduled within the window in which it counts as
  // keeping up is passed over by design; a loaded machine can stretch a
  // pause that far. Then what came must still be in order.
  if (h.events.longest_pause() < rt::Broadcast<AcpEvent>::kKeepUpWindow) {
    EXPECT_EQ(h.events.lost(), 0u);
    ASSERT_EQ(seen.size(), 12001u);
  }
  int last = -1;
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    ASSERT_TRUE(seen[i].starts_with("chunk:c")) << seen[i];
    const int n = std::stoi(seen[i].substr(7));
    ASSERT_GT(n, last) << "out of order at " << i;
    last = n;
  }
}

// A line over the cap ends the connection as a failure: one that ends past
// it, and one that never ends while the agent holds its pipe open (cut off
// once it passes the cap, not kept growing).
TEST(AcpRawOutput, ALineOverTheCapEndsTheConnectionAsAFailure) {
  for (const char* mode : {"oversized", "endless"}) {
    SCOPED_TRACE(mode);
    AcpHarness h;
    h.start_local(h.raw_agent(mode));
    ASSERT_TRUE(h.wait_status(Kind::Ready));
    auto turn = h.prompt_async("go");
    ASSERT_TRUE(h.wait_status(Kind::Error, 60s));
    EXPECT_EQ(h.acp->current_status().message, "agent output line exceeds 32 MiB");
    EXPECT_TRUE(h.events.wait_for_item("conn:agent output line exceeds 32 MiB"));
    EXPECT_EQ(h.events.seen(), (std::vector<std::string>{"chunk:before", "conn:agent output line exceeds 32 MiB"}));
  }
}

TEST(AcpRawOutput, NonJsonLinesAreLoggedShortAndBlankLinesSkipped) {
  AcpHarness h;
  h.start_local(h.raw_agent("noise"));
  ASSERT_TRUE(h.wait_status(Kind::Ready));
  auto turn = h.prompt_async("go");
  ASSERT_TRUE(h.events.wait_for_item("end:end_turn"));
  ASSERT_TRUE(h.logs.wait_for_item("warn:acp non-json line:    "));
  EXPECT_EQ(h.logs.with_prefix("warn:acp non-json line: "),
            (std::vector<std::string>{"warn:acp non-json line: " + std::string(240, 'x') + "\u2026",
                                      "warn:acp non-json line:    "}));
}

// JSON nested deeper than 128 levels is not read at all: reading or copying
// it would take the reader's stack with it.
TEST(AcpRawOutput, ALineNestedTooDeeplyIsSkippedAndTheTurnGoesOn) {
  AcpHarness h;
  h.start_local(h.raw_agent("deep"));
  ASSERT_TRUE(h.wait_status(Kind::Ready));
  auto turn = h.prompt_async("go");
  ASSERT_TRUE(h.events.wait_for_item("end:end_turn", 60s));
  EXPECT_EQ(h.events.seen(), (std::vector<std::string>{"chunk:after", "end:end_turn"}));
  ASSERT_TRUE(h.logs.wait_for_prefix("warn:acp non-json line: "));
  auto logged = h.logs.with_prefix("warn:acp non-json line: ");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with(R"(warn:acp non-json line: {"jsonrpc":"2.0","method":"session/update")"))
      << logged[0].substr(0, 200);
}

}  // namespace
}  // namespace core::tessarine
