/*
 * Feeds texts to decode_call and compares a one-line rendering of the result, so that accepted
 * calls and refusals fit in the same list of cases. Most refusals are matched in full; where the
 * reader's wording is longer, only a telling part is looked for.
 */
#include "vorel/bridge/call_envelope.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vorel {
namespace {

// "cmd args-as-JSON" for a call, the message for a refusal.
std::string outcome(std::string_view text) {
  auto decoded = decode_call(text);
  if (auto* bad = std::get_if<MalformedCall>(&decoded)) return bad->message;
  auto& call = std::get<PageCall>(decoded);
  // dump() throws on a string that is not UTF-8, so the byte bodies rendered here have to be text.
  if (call.bytes) return "call " + call.command + " bytes " + nlohmann::json(*call.bytes).dump();
  return "call " + call.command + " " + call.args.dump();
}

const std::string kShape(kMalformedCallShape);

TEST(CallEnvelope, DecodesCallsAndRefusesEverythingElseWithWhatWasWrong) {
  // Some cases differ by very little. Args given as null stay null, while args left out become {}.
  // "aGk=" decodes to "hi", but "aGk" lacks its padding and is refused. In the trailing text case
  // the first object takes 14 characters and a space follows, so the second brace stands at column
  // 16.
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"plain", R"({"cmd":"echo","args":{"a":[1,"x"]}})", R"(call echo {"a":[1,"x"]})"},
      {"args left out", R"({"cmd":"plugin:app|name"})", "call plugin:app|name {}"},
      {"args of any kind", R"({"args":null,"cmd":"x"})", "call x null"},
      {"white space around", " \n{\"cmd\" : \"x\", \"args\" : [] }\t", "call x []"},
      {"unicode command", R"({"cmd":"\u00e9t\u00e9"})", "call \xC3\xA9t\xC3\xA9 {}"},
      {"duplicate cmd", R"({"cmd":"fail","cmd":"echo"})", "malformed call: duplicate field `cmd`"},
      {"duplicate args", R"({"cmd":"echo","args":{},"args":{"x":1}})", "malformed call: duplicate field `args`"},
      {"duplicate deep inside args", R"({"cmd":"echo","args":{"o":{"k":1,"k":2}}})",
       "malformed call: duplicate field `k`"},
      {"nesting too deep", R"({"cmd":"echo","args":)" + std::string(200, '[') + std::string(200, ']') + "}",
       "malformed call: recursion limit exceeded"},
      {"trailing text", R"({"cmd":"echo"} {"cmd":"other"})", "malformed call: trailing characters at line 1 column 16"},
      {"empty", "", "malformed call: EOF while parsing a value at line 1 column 0"},
      {"not an object", R"(["echo",{}])", kShape},
      {"a string", R"("echo")", kShape},
      {"no cmd", R"({"args":{}})", kShape},
      {"cmd not a string", R"({"cmd":7})", kShape},
      {"cmd null", R"({"cmd":null})", kShape},
      {"another member", R"({"cmd":"echo","args":{},"id":1})", kShape},
      {"a byte body", R"({"cmd":"echo","bytes":"aGk="})", R"(call echo bytes "hi")"},
      {"an empty byte body", R"({"cmd":"echo","bytes":""})", R"(call echo bytes "")"},
      {"bytes that are not base64", R"({"cmd":"echo","bytes":"aGk"})", "malformed call: bytes are not base64"},
      {"bytes not a string", R"({"cmd":"echo","bytes":[104,105]})", kShape},
      {"both bodies", R"({"cmd":"echo","args":{},"bytes":"aGk="})", kShape},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.name;
}

TEST(CallEnvelope, BrokenTextIsRefusedWithTheReadersWords) {
  struct Case {
    const char* name;
    std::string text;
    const char* says;  // part of the message
  } cases[] = {
      {"lone surrogate escape", R"({"cmd":"\ud800"})", "surrogate"},
      {"bytes that are not UTF-8", "{\"cmd\":\"\xff\"}", "invalid string"},
      {"cut short", R"({"cmd":"echo","args":{)", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    std::string got = outcome(c.text);
    // Both halves are checked: the prefix that decode_call puts in front, and the reader's own
    // words after it.
    EXPECT_TRUE(got.starts_with("malformed call: ")) << c.name << ": " << got;
    EXPECT_NE(got.find(c.says), std::string::npos) << c.name << ": " << got;
  }
}

TEST(CallEnvelope, AMillionNestedArraysAreRefusedAtTheLimit) {
  // The arrays are never closed, so a reader that went on to the end would complain of EOF
  // instead. The expected message shows that it stopped at the depth limit, long before the
  // nesting could exhaust the stack.
  std::string text = R"({"cmd":"echo","args":)" + std::string(1'000'000, '[');
  EXPECT_EQ(outcome(text), "malformed call: recursion limit exceeded");
}

}  // namespace
}  // namespace vorel
