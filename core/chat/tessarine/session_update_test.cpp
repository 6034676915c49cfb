/*
 * Checks the session update parsers and the notification handler against tables of JSON inputs
 * with exact expected results. The first tests call the parsers directly. The later ones go
 * through handle, which runs session_update_event with a broadcast channel as its log and returns
 * the event together with the lines written. update_of wraps an update in params, and
 * other_kind_of_size builds payloads of an exact length to probe the cut limit. Rows carry a label
 * that is streamed into the failure message, so a failing row can be told from its neighbours.
 */
#include "core/chat/tessarine/session_update.hpp"

#include <gtest/gtest.h>

#include "core/foundation/base/text.hpp"

namespace core::tessarine {
namespace {

using models::LoggedEvent;
using models::LogLevel;
using nlohmann::json;

// A null pointer stands for a missing member, which is different from the text "null" that parses
// to a JSON null. The parsed value dies with this function, but the result owns its string.
std::optional<std::string> content_text(const char* text) {
  if (text == nullptr) return extract_content_text(nullptr);
  const json v = json::parse(text);
  return extract_content_text(&v);
}

TEST(SessionUpdate, ContentTextOfEveryShape) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: absent
    // The optional keeps "no text" apart from "found an empty text", and the rows rely on that:
    // {"text":""} expects "", while a bare "" expects nothing.
    std::optional<std::string> text;
  } cases[] = {
      {"absent", nullptr, std::nullopt},
      {"a text block", R"({"type":"text","text":"hi"})", "hi"},
      {"an empty text", R"({"text":""})", ""},
      {"text of the inner content", R"({"type":"content","content":{"type":"text","text":"out"}})", "out"},
      {"a non-string text gives way to the content", R"({"text":5,"content":"inner"})", "inner"},
      {"any depth", R"({"content":{"content":{"content":{"text":"deep"}}}})", "deep"},
      {"no text and no content", R"({"type":"image","data":"AAAA"})", std::nullopt},
      {"a string", R"("plain")", "plain"},
      {"an empty string", R"("")", std::nullopt},
      {"two blocks joined", R"([{"text":"a"},{"text":"b"}])", "a\nb"},
      {"an empty array", R"([])", std::nullopt},
      {"an array of strings", R"(["a","b"])", std::nullopt},
      {"mixed elements",
       R"([{"text":"a"},"s",3,null,{"content":"c"},{"content":{"text":"d"}},{"other":1},{"content":""},{"content":[{"text":"e"}]}])",
       "a\nc\nd\ne"},
      {"an empty text still joins", R"([{"text":""},{"text":"b"}])", "\nb"},
      {"only an empty text", R"([{"text":""}])", std::nullopt},
      {"null", "null", std::nullopt},
      {"a boolean", "true", std::nullopt},
      {"a number", "3", std::nullopt},
  };
  // In the mixed row the string, the number and the null are skipped as non-objects, {"other":1}
  // has neither key, and {"content":""} yields no piece. None of them may leave a newline behind,
  // so the result is a, c, d and e on four lines.
  for (const auto& c : cases) {
    EXPECT_EQ(content_text(c.value), c.text) << c.name;
  }
}

// The same inputs give other results here than with extract_content_text: a plain string keeps its
// JSON quotes, null becomes the text "null", and an object without a string "text" is written out
// with its keys sorted.
TEST(SessionUpdate, ChunkTextIsTheTextOrTheWholeValue) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: absent
    std::string text;
  } cases[] = {
      {"absent", nullptr, ""},
      {"a text block", R"({"type":"text","text":"hello"})", "hello"},
      {"an empty text", R"({"text":""})", ""},
      {"no string text: compact JSON", R"({"type": "image", "data": "x"})", R"({"data":"x","type":"image"})"},
      {"a number as text", R"({"text": 5})", R"({"text":5})"},
      {"a string", R"("plain")", R"("plain")"},
      {"null", "null", "null"},
  };
  for (const auto& c : cases) {
    // An absent member has no JSON text to parse, so the null pointer goes straight to
    // extract_text.
    if (c.value == nullptr) {
      EXPECT_EQ(extract_text(nullptr), c.text) << c.name;
    } else {
      const json v = json::parse(c.value);
      EXPECT_EQ(extract_text(&v), c.text) << c.name;
    }
  }
}

TEST(SessionUpdate, CondensedArgumentsSummariseEachMember) {
  const std::string eighty(80, 'x');
  std::string accents80;
  // Eighty two-byte characters make 160 bytes. A limit that counted bytes would cut this string
  // far too early, so the row built from it proves that characters are counted.
  for (int i = 0; i < 80; ++i) accents80 += "\u00e9";
  struct Case {
    const char* name;
    // nlohmann::json turns a braced list of pairs that start with a string into an object, and
    // other braced lists such as {1, 2, 3} into an array. The rows depend on this to get the
    // shapes they name.
    json value;
    std::string text;
  } cases[] = {
      {"members in key order",
       {{"path", "src/main.rs"},
        {"content", "hello"},
        {"lines", {1, 2, 3}},
        {"opts", {{"a", 1}}},
        {"flag", true},
        {"none", nullptr}},
       "content=5B flag=true lines=[3] opts={\u20261} path=src/main.rs"},
      {"bulky texts by their byte length",
       {{"body", "\u00e9\u00e9"}, {"text", ""}, {"new_string", "abc"}, {"old_string", std::string(100, 'o')}},
       "body=4B new_string=3B old_string=100B text=0B"},
      {"numbers as JSON writes them",
       {{"i", -7}, {"u", 18446744073709551615u}, {"f", 1.5}, {"g", 2.0}},
       "f=1.5 g=2.0 i=-7 u=18446744073709551615"},
      {"80 characters kept", {{"q", eighty}}, "q=" + eighty},
      {"81 characters cut", {{"q", eighty + "y"}}, "q=" + eighty + "\u2026"},
      {"characters, not bytes", {{"q", accents80 + "\u00e9"}}, "q=" + accents80 + "\u2026"},
      {"a bulky key holding no string", {{"content", {1, 2}}, {"text", 4}}, "content=[2] text=4"},
      {"an empty object", json::object(), ""},
      {"only nulls", {{"a", nullptr}}, ""},
      {"an array", json::array({1, 2}), ""},
      {"a string", "path", ""},
      {"null", nullptr, ""},
  };
  // The first row is written out of key order on purpose for the check: "content" must come first,
  // "path" last, and the null member "none" must vanish without leaving a double blank. The 80 and
  // 81 character rows sit on both sides of the cut.
  for (const auto& c : cases) {
    EXPECT_EQ(condensed_args_for_log(c.value), c.text) << c.name;
  }
}

TEST(SessionUpdate, StringifyIsCompactAndNeverFails) {
  // Keys come out sorted, "a" before "b", whatever their order in the source text, and the blanks
  // of the source are gone.
  EXPECT_EQ(stringify(json::parse(R"({ "b": [1, true, null], "a": {"x": "y"} })")),
            R"({"a":{"x":"y"},"b":[1,true,null]})");
  // Invalid UTF-8 in a string is replaced rather than refused.
  const std::string bad = "ok\xff";
  const std::string out = stringify(json{{"t", bad}});
  // The byte 0xFF cannot occur in valid UTF-8, so an unrepaired copy would fail here before the
  // exact bytes are compared.
  EXPECT_TRUE(text::is_utf8(out)) << out;
  EXPECT_EQ(out, "{\"t\":\"ok\xEF\xBF\xBD\"}");
}

TEST(SessionUpdate, CutTextKeepsCharactersWhole) {
  const std::string ell = "\u2026";
  struct Case {
    const char* name;
    std::string text;
    std::string cut;  // at 6 bytes
  } cases[] = {
      {"short", "abc", "abc"},
      {"exactly the limit", "abcdef", "abcdef"},
      {"one byte over", "abcdefg", "abcdef" + ell},
      {"a 2-byte character across the limit", "abcde\u00e9", "abcde" + ell},
      {"a 3-byte character across the limit", "abcd\u20ac!", "abcd" + ell},
      {"a 4-byte character across the limit", "abc\U0001F600", "abc" + ell},
      {"a character ending at the limit", "abcd\u00e9!", "abcd\u00e9" + ell},
      {"ill-formed bytes replaced", "ab\xff", "ab\uFFFD"},
      {"stray continuation bytes replaced", "a" + std::string(10, '\x80'), "a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD" + ell},
      {"only continuation bytes", std::string(10, '\x80'),
       std::string() + "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD" + ell},
  };
  // Byte 6 decides each cut. In "abc" plus a 4-byte character it is the last byte of that
  // character, so the cut goes back the full three steps to 3. In "abcdé!" it is the "!", so
  // nothing moves. In "a" followed by ten stray continuation bytes, three steps reach 3 and still
  // find a continuation byte, so the cut returns to 6 and leaves "a" and five replacements.
  for (const auto& c : cases) {
    const std::string got = cut_agent_text(c.text, 6);
    EXPECT_EQ(got, c.cut) << c.name;
    // Holds even where the input is ill-formed, since the kept part is repaired after the cut is
    // chosen.
    EXPECT_TRUE(text::is_utf8(got)) << c.name;
  }
}

// The rows pin down the lookup order and the rule that the first present key ends the search, even
// when its value has the wrong type.
TEST(SessionUpdate, ToolCallFieldsComeFromTheUpdateThenItsToolCall) {
  struct Case {
    const char* name;
    const char* update;
    // The initialisers run in the order id, name, title, status, raw_input. For raw_input, {1}
    // builds the array [1], while a bare 2 is the number.
    acp_event::ToolCall call;
  } cases[] = {
      {"all in the update",
       R"({"toolCallId":"t1","name":"read","title":"Read file","status":"pending","rawInput":{"path":"a"}})",
       {"t1", "read", "Read file", "pending", {{"path", "a"}}}},
      {"all in the inner object",
       R"({"toolCall":{"toolCallId":"t2","name":"grep","title":"Search","status":"in_progress","input":[1]}})",
       {"t2", "grep", "Search", "in_progress", {1}}},
      {"nothing anywhere", R"({})", {std::nullopt, "(unnamed)", std::nullopt, std::nullopt, json::object()}},
      {"a number id stops the lookup",
       R"({"toolCallId":7,"toolCall":{"toolCallId":"inner"}})",
       {std::nullopt, "(unnamed)", std::nullopt, std::nullopt, json::object()}},
      {"a null id stops the lookup",
       R"({"toolCallId":null,"id":"x"})",
       {std::nullopt, "(unnamed)", std::nullopt, std::nullopt, json::object()}},
      {"inner toolCallId before the update's id",
       R"({"id":"outer","toolCall":{"toolCallId":"inner"}})",
       {"inner", "(unnamed)", std::nullopt, std::nullopt, json::object()}},
      {"the update's id",
       R"({"id":"x","toolCall":{"id":"y"}})",
       {"x", "(unnamed)", std::nullopt, std::nullopt, json::object()}},
      {"the inner id", R"({"toolCall":{"id":"y"}})", {"y", "(unnamed)", std::nullopt, std::nullopt, json::object()}},
      {"a wrong-typed name hides the inner one",
       R"({"name":1,"title":false,"status":2,"toolCall":{"name":"n","title":"t","status":"s"}})",
       {std::nullopt, "(unnamed)", std::nullopt, std::nullopt, json::object()}},
      {"status passed on unchecked",
       R"({"status":"whatever"})",
       {std::nullopt, "(unnamed)", std::nullopt, "whatever", json::object()}},
      {"inner input before the update's arguments",
       R"({"arguments":1,"toolCall":{"input":2}})",
       {std::nullopt, "(unnamed)", std::nullopt, std::nullopt, 2}},
      {"rawInput first",
       R"({"input":"s","arguments":3,"rawInput":{"a":1}})",
       {std::nullopt, "(unnamed)", std::nullopt, std::nullopt, {{"a", 1}}}},
      {"a null input copied as it is",
       R"({"rawInput":null,"input":{"a":1}})",
       {std::nullopt, "(unnamed)", std::nullopt, std::nullopt, nullptr}},
      {"the inner arguments",
       R"({"toolCall":{"arguments":"x"}})",
       {std::nullopt, "(unnamed)", std::nullopt, std::nullopt, "x"}},
      {"a toolCall that is no object",
       R"({"toolCall":"x","name":"n"})",
       {std::nullopt, "n", std::nullopt, std::nullopt, json::object()}},
  };
  // With {"toolCallId":7,"toolCall":{"toolCallId":"inner"}} the search stops at 7, which is no
  // string, so the id is empty and "inner" is not used. With
  // {"arguments":1,"toolCall":{"input":2}} the inner "input" comes earlier in the order than the
  // outer "arguments", so raw_input is 2.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_tool_call(json::parse(c.update)), c.call) << c.name;
  }
}

TEST(SessionUpdate, ToolCallUpdateFields) {
  struct Case {
    const char* name;
    const char* update;
    acp_event::ToolCallUpdate event;
  } cases[] = {
      {"content blocks",
       R"({"toolCallId":"t1","status":"completed","content":[{"type":"content","content":{"type":"text","text":"out"}}]})",
       {"t1", "completed", "out"}},
      {"inner fields",
       R"({"toolCall":{"toolCallId":"t2","status":"failed","content":"boom"}})",
       {"t2", "failed", "boom"}},
      {"a content without text hides the inner one",
       R"({"content":5,"toolCall":{"content":"x"}})",
       {std::nullopt, std::nullopt, std::nullopt}},
      {"nothing", R"({})", {std::nullopt, std::nullopt, std::nullopt}},
  };
  // The first row goes through two levels: the array element has no "text" of its own, so its
  // "content" object supplies "out". In the third row the present 5 ends the search and has no
  // text, so the inner "x" stays unused.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_tool_call_update(json::parse(c.update)), c.event) << c.name;
  }
}

// A notification handed over as the reader would, with the log lines it wrote.
struct Handled {
  std::optional<AcpEvent> event;
  std::vector<LoggedEvent> log;
};

// Runs one notification to completion and then collects what it logged, so a test can check event
// and log together.
Handled handle(const std::string& method, const json& params, bool cancelling = false) {
  // A single notification writes at most one line, so a capacity of 16 leaves ample room.
  auto tx = rt::Broadcast<LoggedEvent>::channel(16);
  // The subscription comes before the call so that lines written during it can reach this
  // receiver.
  auto rx = tx.subscribe();
  Handled out;
  out.event = session_update_event(method, params, cancelling, tx);
  while (auto r = rx.try_recv()) {
    // What is received is a variant; alternatives other than a logged event are passed over.
    if (auto* e = std::get_if<LoggedEvent>(&*r)) out.log.push_back(std::move(*e));
  }
  return out;
}

// Gives the params shape the handler expects. The handler reads "update" and takes no notice of
// "sessionId".
json update_of(json update) { return {{"sessionId", "s1"}, {"update", std::move(update)}}; }

// The update of an unknown kind whose compact JSON is exactly `bytes` long.
json other_kind_of_size(std::size_t bytes) {
  // The size is measured with an empty "x" and the gap is then filled. The base is 31 bytes, so a
  // request for 240 adds 209 letters; "p" needs no escape and takes one byte each time. A request
  // below the base size would wrap the unsigned subtraction.
  json u = {{"sessionUpdate", "plan"}, {"x", ""}};
  const std::size_t base = stringify(u).size();
  u["x"] = std::string(bytes - base, 'p');
  return u;
}

// Chunks are frequent and therefore checked for silence: the event must arrive and the log must
// stay empty.
TEST(SessionUpdate, ChunksBecomeEventsWithoutATrace) {
  struct Case {
    const char* kind;
    AcpEvent event;
  } cases[] = {
      {"agent_message_chunk", acp_event::AgentChunk{"hi"}},
      {"agent_thought_chunk", acp_event::AgentThought{"hi"}},
      {"user_message_chunk", acp_event::UserEcho{"hi"}},
  };
  for (const auto& c : cases) {
    auto h = handle("session/update",
                    update_of({{"sessionUpdate", c.kind}, {"content", {{"type", "text"}, {"text", "hi"}}}}));
    EXPECT_EQ(h.event, c.event) << c.kind;
    EXPECT_TRUE(h.log.empty()) << c.kind;

    // A chunk without "content" must still produce its event, with an empty text, instead of being
    // dropped.
    auto bare = handle("session/update", update_of({{"sessionUpdate", c.kind}}));
    ASSERT_TRUE(bare.event) << c.kind;
    // Equal indexes mean the same variant alternative, so the kind is checked apart from the text.
    EXPECT_EQ(bare.event->index(), c.event.index()) << c.kind;
    std::visit(
        [&](const auto& e) {
          // std::visit instantiates the lambda for every alternative of AcpEvent. The constexpr
          // test keeps those without a "text" member from failing to compile.
          if constexpr (requires { e.text; }) {
            EXPECT_EQ(e.text, "") << c.kind << " without content";
          }
        },
        *bare.event);
  }
}

TEST(SessionUpdate, ALargeMessageChunkIsDeliveredWholeWithAWarning) {
  // The two sizes sit on both sides of the limit: the comparison is strictly greater, so 32768
  // stays silent and 32769 warns. The event must hold the whole text in both cases.
  for (std::size_t size : {std::size_t{32768}, std::size_t{32769}}) {
    const std::string text(size, 'a');
    auto h =
        handle("session/update", update_of({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", text}}}}));
    EXPECT_EQ(h.event, AcpEvent(acp_event::AgentChunk{text})) << size;
    if (size == 32768) {
      EXPECT_TRUE(h.log.empty());
    } else {
      // Stops the test here if the line is missing, because the checks below index the log.
      ASSERT_EQ(h.log.size(), 1u);
      EXPECT_EQ(h.log[0].message, "acp agent_message_chunk large: 32769 bytes");
      EXPECT_EQ(h.log[0].level, LogLevel::Warn);
      // The warning is a lasting log line, unlike the ephemeral traces of tool calls and commands.
      EXPECT_FALSE(h.log[0].ephemeral);
    }
  }
}

TEST(SessionUpdate, WhileCancellingOnlyChunksAreDropped) {
  for (const char* kind : {"agent_message_chunk", "agent_thought_chunk", "user_message_chunk"}) {
    // The last argument turns on cancelling; the same update without it would yield an event.
    auto h = handle("session/update", update_of({{"sessionUpdate", kind}, {"content", {{"text", "late"}}}}), true);
    EXPECT_FALSE(h.event) << kind;
    EXPECT_TRUE(h.log.empty()) << kind;
  }
  // The filter names the three chunk kinds, so a tool call that arrives during cancelling must
  // still be delivered and traced.
  auto call = handle("session/update", update_of({{"sessionUpdate", "tool_call"}, {"toolCallId", "t"}}), true);
  ASSERT_TRUE(call.event);
  EXPECT_TRUE(std::holds_alternative<acp_event::ToolCall>(*call.event));
  EXPECT_EQ(call.log.size(), 1u);
}

TEST(SessionUpdate, TracedKindsLogOneEphemeralLine) {
  struct Case {
    const char* name;
    json update;
    AcpEvent event;
    // The complete log line, compared exactly, blanks included.
    std::string line;
  } cases[] = {
      {"tool call with a title",
       {{"sessionUpdate", "tool_call"},
        {"toolCallId", "t1"},
        {"name", "read"},
        {"title", "Read file"},
        {"status", "pending"},
        {"rawInput", {{"path", "a.txt"}, {"content", "hello"}}}},
       acp_event::ToolCall{"t1", "read", "Read file", "pending", {{"path", "a.txt"}, {"content", "hello"}}},
       R"(acp tool_call read (Read file) args=34B content=5B path=a.txt)"},
      {"tool call without name, title or input",
       {{"sessionUpdate", "tool_call"}},
       acp_event::ToolCall{std::nullopt, "(unnamed)", std::nullopt, std::nullopt, json::object()},
       "acp tool_call (unnamed) args=2B "},
      {"tool call update",
       {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"status", "completed"}, {"content", "d\u00e9j"}},
       acp_event::ToolCallUpdate{"t1", "completed", "d\u00e9j"},
       "acp tool_call_update status=completed content=4B"},
      {"tool call update without status or content",
       {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}},
       acp_event::ToolCallUpdate{"t1", std::nullopt, std::nullopt},
       "acp tool_call_update status=? content=0B"},
      {"commands, in the agent's order",
       {{"sessionUpdate", "available_commands_update"},
        {"availableCommands",
         {{{"name", "plan"}, {"description", "Make a plan"}},
          {{"description", "no name"}},
          {{"name", 3}},
          "loose",
          {{"name", "compact"}, {"description", 1}},
          {{"name", "agent"}}}}},
       acp_event::AvailableCommands{{{"plan", "Make a plan"}, {"compact", ""}, {"agent", ""}}},
       "acp available_commands_update count=3"},
      {"commands that are no array",
       {{"sessionUpdate", "available_commands_update"}, {"availableCommands", {{"name", "x"}}}},
       acp_event::AvailableCommands{},
       "acp available_commands_update count=0"},
  };
  // In the first row args=34B is the length of {"content":"hello","path":"a.txt"}. The row without
  // input shows 2B for {} and ends in a blank, since the summary after it is empty. "déj" counts 4
  // bytes, as "é" takes two. Of the six command entries three lack a string name and are skipped,
  // hence count=3. In the last row the braces build an object, not an array, so no command is read
  // from it.
  for (const auto& c : cases) {
    auto h = handle("session/update", update_of(c.update));
    EXPECT_EQ(h.event, c.event) << c.name;
    ASSERT_EQ(h.log.size(), 1u) << c.name;
    EXPECT_EQ(h.log[0].message, c.line) << c.name;
    // Traces are marked as ephemeral but keep the ordinary Info level.
    EXPECT_EQ(h.log[0].level, LogLevel::Info) << c.name;
    EXPECT_TRUE(h.log[0].ephemeral) << c.name;
  }
}

TEST(SessionUpdate, OtherKindsAreLoggedAndNotBroadcast) {
  // Exactly at the limit and one byte above it: the first must be quoted unchanged, the second
  // loses its last byte and gains an ellipsis.
  const json at240 = other_kind_of_size(240);
  const json at241 = other_kind_of_size(241);
  struct Case {
    const char* name;
    json params;
    std::string line;
  } cases[] = {
      {"a known-looking kind", update_of({{"sessionUpdate", "plan"}, {"entries", json::array()}}),
       R"(acp session/update kind=plan {"entries":[],"sessionUpdate":"plan"})"},
      {"no kind", update_of({{"content", "x"}}), R"(acp session/update kind= {"content":"x"})"},
      {"a kind that is no string", update_of({{"sessionUpdate", 5}}),
       R"(acp session/update kind= {"sessionUpdate":5})"},
      {"an update that is no object", update_of("text"), R"(acp session/update kind= "text")"},
      {"exactly 240 bytes unchanged", update_of(at240), "acp session/update kind=plan " + stringify(at240)},
      {"241 bytes cut to 240", update_of(at241),
       "acp session/update kind=plan " + stringify(at241).substr(0, 240) + "\u2026"},
  };
  // Where the kind is missing or no string, the line shows nothing after "kind=" but still quotes
  // the update. An update that is a plain string is present and therefore logged, with its JSON
  // quotes.
  for (const auto& c : cases) {
    auto h = handle("session/update", c.params);
    EXPECT_FALSE(h.event) << c.name;
    ASSERT_EQ(h.log.size(), 1u) << c.name;
    EXPECT_EQ(h.log[0].message, c.line) << c.name;
    EXPECT_TRUE(h.log[0].ephemeral) << c.name;
  }
}

TEST(SessionUpdate, ANotificationWithoutAnUpdateLeavesNoTrace) {
  // An object without the key, an array and a null all fail the lookup of "update" in the same
  // way, and the handler returns before it logs anything.
  for (const json& params : {json{{"sessionId", "s"}}, json::array({1}), json(nullptr)}) {
    auto h = handle("session/update", params);
    EXPECT_FALSE(h.event) << params;
    EXPECT_TRUE(h.log.empty()) << params;
  }
}

// Any method other than "session/update" gives a line and no event, with the params written as
// compact JSON and cut afterwards.
TEST(SessionUpdate, OtherMethodsAreLoggedWithTheirParamsCut) {
  // After {"t":" (6 bytes) and 233 'a', the first "é" takes bytes 239 and 240.
  const std::string splitting = std::string(233, 'a') + "\u00e9\u00e9\u00e9";
  struct Case {
    const char* name;
    std::string method;
    json params;
    std::string line;
  } cases[] = {
      {"short params", "session/other", {{"b", 1}, {"a", "x"}}, R"(acp notification session/other: {"a":"x","b":1})"},
      {"long params cut at 240 bytes",
       "x/y",
       {{"t", std::string(1000, 'z')}},
       R"(acp notification x/y: {"t":")" + std::string(234, 'z') + "\u2026"},
      {"never inside a character",
       "x/y",
       {{"t", splitting}},
       R"(acp notification x/y: {"t":")" + std::string(233, 'a') + "\u2026"},
      {"no params", "x/y", nullptr, "acp notification x/y: null"},
  };
  // The prefix {"t":" takes 6 of the 240 bytes, which leaves 234 letters in the long row. In the
  // row with "é" the cut at 240 would fall on the second byte of that character, so it moves back
  // to 239 and 233 letters remain.
  for (const auto& c : cases) {
    auto h = handle(c.method, c.params);
    EXPECT_FALSE(h.event) << c.name;
    ASSERT_EQ(h.log.size(), 1u) << c.name;
    EXPECT_EQ(h.log[0].message, c.line) << c.name;
    EXPECT_EQ(h.log[0].level, LogLevel::Info) << c.name;
    // Unknown methods leave a lasting line, whereas unknown update kinds leave an ephemeral one.
    EXPECT_FALSE(h.log[0].ephemeral) << c.name;
  }
}

TEST(SessionUpdate, NoLogLineQuotesMoreThanAFewHundredBytesOfAgentData) {
  const std::string huge(100000, 'h');
  json many_args = json::object();
  // Values of 80 characters pass the limit for single strings uncut, so the joined summary grows
  // to more than 16000 bytes. It takes the cut on the whole summary to keep the line short.
  for (int i = 0; i < 200; ++i) many_args["arg" + std::to_string(i)] = std::string(80, 'v');
  struct Case {
    const char* name;
    std::string method;
    json params;
  } cases[] = {
      {"method name", huge, json::object()},
      {"kind", "session/update", update_of({{"sessionUpdate", huge}})},
      {"tool name and title", "session/update",
       update_of({{"sessionUpdate", "tool_call"}, {"name", huge}, {"title", huge}})},
      {"tool arguments", "session/update", update_of({{"sessionUpdate", "tool_call"}, {"rawInput", many_args}})},
      {"tool status", "session/update", update_of({{"sessionUpdate", "tool_call_update"}, {"status", huge}})},
  };
  // Three pieces of 240 bytes with a 3-byte ellipsis make 729 bytes, and the fixed words of the
  // line fit into what is left of 800.
  for (const auto& c : cases) {
    auto h = handle(c.method, c.params);
    ASSERT_EQ(h.log.size(), 1u) << c.name;
    // Each quoted piece stops at 240 bytes; a line holds at most three.
    EXPECT_LE(h.log[0].message.size(), 800u) << c.name;
    EXPECT_TRUE(text::is_utf8(h.log[0].message)) << c.name;
  }
  // The event itself carries the agent's data whole.
  auto call = handle("session/update", update_of({{"sessionUpdate", "tool_call"}, {"name", huge}}));
  ASSERT_TRUE(call.event);
  // The log cut must work on a copy: the name in the event keeps its 100000 bytes.
  EXPECT_EQ(std::get<acp_event::ToolCall>(*call.event).name, huge);
}

}  // namespace
}  // namespace core::tessarine
