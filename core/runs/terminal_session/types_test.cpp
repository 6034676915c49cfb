/*
 * Pins down, as exact strings, how terminal session ids, states, open requests and errors look to
 * whatever exchanges them with this code. Most tests are tables: a loop feeds each row to the code
 * and prints the row's name or text on a mismatch, so one bad row does not hide the others.
 * Reading is checked from text to value and writing from value to text. The tests share no state,
 * only two helpers that turn a value or a refusal into a string.
 */
#include "core/runs/terminal_session/types.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/foundation/json/parse.hpp"

namespace core::terminal_session {
namespace {

// The parameter type does the work: a state, list or result passed here is first converted to
// ordered_json. That type keeps keys in insertion order, so comparing the dumped strings checks
// key order as well as content.
std::string dump(const nlohmann::ordered_json& j) { return j.dump(); }

TEST(SessionId, CreatesDistinctVersion4IdsInTheirCanonicalText) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto text = SessionId::create().text();
    ASSERT_EQ(text.size(), 36u) << text;
    for (std::size_t k = 0; k < text.size(); ++k) {
      // The groups hold 8-4-4-4-12 digits, so the dashes sit at 8, 8+1+4 = 13, 18 and 23, and 32
      // digits plus 4 dashes make the 36 characters checked above.
      const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
      // The cast matters because isxdigit is undefined for a negative char. The isupper test runs
      // only once the character is known to be a hex digit.
      ASSERT_TRUE(dash ? text[k] == '-' : std::isxdigit(static_cast<unsigned char>(text[k])) && !std::isupper(text[k]))
          << text;
    }
    EXPECT_EQ(text[14], '4') << text;                                    // version 4
    // The variant fixes the digit's top two bits at binary 10 and leaves two free, which allows
    // just 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;  // RFC 4122 variant
    EXPECT_EQ(SessionId::parse(text).text(), text);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(SessionId, ReadsEveryStandardFormAsTheSameId) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const auto id = SessionId::parse(canonical);
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"canonical", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"upper case", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
      {"simple", "0f8fad5bd9cb469fa16570867728950e"},
      {"simple upper case", "0F8FAD5BD9CB469FA16570867728950E"},
      {"braced", "{0f8fad5b-d9cb-469f-a165-70867728950e}"},
      {"urn", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"},
  };
  // Looking up ids parsed from other spellings shows that hash and equality agree: both must
  // depend on the id, not on the text it came from.
  std::unordered_map<SessionId, int> map{{id, 7}};
  for (const auto& c : cases) {
    const auto parsed = SessionId::parse(c.text);
    EXPECT_EQ(parsed, id) << c.name;
    EXPECT_EQ(parsed.text(), canonical) << c.name;
    EXPECT_EQ(fmt::format("{}", parsed), canonical) << c.name;
    EXPECT_EQ(map.count(parsed), 1u) << c.name;
  }
}

TEST(SessionId, RefusesTextThatIsNoUuidNamingIt) {
  // Each row breaks one rule. The moved hyphen still leaves 36 characters with 32 digits and 4
  // hyphens, so only a check of positions refuses it. The message quotes the input exactly as
  // given, blanks included, but escapes quotes and newlines so it stays on one line.
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"short word", "abc", "invalid session id \"abc\""},
      {"empty", "", "invalid session id \"\""},
      {"one digit short", "0f8fad5b-d9cb-469f-a165-70867728950", "invalid session id \"0f8fad5b-d9cb-469f-a165-70867728950\""},
      {"hyphen moved", "0f8fad5bd-9cb-469f-a165-70867728950e", "invalid session id \"0f8fad5bd-9cb-469f-a165-70867728950e\""},
      {"not hex", "0f8fad5b-d9cb-469f-a165-70867728950g", "invalid session id \"0f8fad5b-d9cb-469f-a165-70867728950g\""},
      {"open brace only", "{0f8fad5b-d9cb-469f-a165-70867728950e", "invalid session id \"{0f8fad5b-d9cb-469f-a165-70867728950e\""},
      {"quote and newline", "a\"b\n", "invalid session id \"a\\\"b\\n\""},
      {"blanks around", " 0f8fad5b-d9cb-469f-a165-70867728950e", "invalid session id \" 0f8fad5b-d9cb-469f-a165-70867728950e\""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(SessionId::try_parse(c.text)) << c.name;
    try {
      SessionId::parse(c.text);
      // Reached only when parse did not throw. ADD_FAILURE, unlike FAIL, lets the loop go on to
      // the remaining rows.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const InvalidSessionId& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
}

TEST(SessionState, DtoWritesAllThreeKeysForEveryKind) {
  // Absent values are written as null rather than left out, so a reader can count on all three
  // keys. An exit code of -1 is a real value and stays distinct from nullopt, and a failure
  // message keeps its blanks and newline untrimmed.
  struct Case {
    SessionState state;
    const char* json;
  } cases[] = {
      {SessionState::created(), R"({"kind":"created","message":null,"exitCode":null})"},
      {SessionState::connecting(), R"({"kind":"connecting","message":null,"exitCode":null})"},
      {SessionState::connected(), R"({"kind":"connected","message":null,"exitCode":null})"},
      {SessionState::disconnected(), R"({"kind":"disconnected","message":null,"exitCode":null})"},
      {SessionState::failed("x"), R"({"kind":"failed","message":"x","exitCode":null})"},
      {SessionState::failed("  no such device\n"), R"({"kind":"failed","message":"  no such device\n","exitCode":null})"},
      {SessionState::closing(), R"({"kind":"closing","message":null,"exitCode":null})"},
      {SessionState::closed(2), R"({"kind":"closed","message":null,"exitCode":2})"},
      {SessionState::closed(-1), R"({"kind":"closed","message":null,"exitCode":-1})"},
      {SessionState::closed(std::nullopt), R"({"kind":"closed","message":null,"exitCode":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(c.state.to_dto()), c.json) << c.json;
    // The implicit conversion to JSON must give the same text as to_dto().
    EXPECT_EQ(dump(c.state), c.json) << c.json;
  }
}

TEST(SessionKind, HasItsWireTexts) {
  EXPECT_EQ(kind_text(SessionKind::Serial), "serial");
  EXPECT_EQ(kind_text(SessionKind::Ssh), "ssh");
  EXPECT_EQ(kind_text(SessionKind::Command), "command");
}

TEST(SplitExtraArgs, SplitsLikeAShellAndFallsBackToBlanks) {
  using Words = std::vector<std::string>;
  // The fallback drops shell rules for the whole text: `-a "b c` has no closing quote, so it is
  // cut at blanks into `-a`, `"b` and `c`, with the quote kept. Inside double quotes a backslash
  // disappears only before a quote, dollar, backtick, backslash or newline; before `n` it stays. A
  // hash starts a comment only at the start of an unquoted word, so `a#b` is one word.
  struct Case {
    const char* name;
    const char* text;
    Words words;
  } cases[] = {
      {"blank", "  \t\n ", {}},
      {"empty", "", {}},
      {"two words", "--host-fwd 2222-:22", {"--host-fwd", "2222-:22"}},
      {"both quotes", "-a \"b c\" 'd e'", {"-a", "b c", "d e"}},
      {"unterminated double quote falls back", "-a \"b c", {"-a", "\"b", "c"}},
      {"unterminated single quote falls back", "x 'y  z", {"x", "'y", "z"}},
      {"trailing backslash falls back", "a b\\", {"a", "b\\"}},
      {"quoted piece inside a word", "--name='a b'", {"--name=a b"}},
      {"pieces joined", "a'b'\"c\"d", {"abcd"}},
      {"runs of separators", "a \t\n  b", {"a", "b"}},
      {"unicode blanks trimmed", "\u00a0\u2003-x\u3000", {"-x"}},
      {"backslash outside quotes", "a\\ b c\\$", {"a b", "c$"}},
      {"backslash newline outside quotes", "ab\\\ncd", {"abcd"}},
      {"single quotes keep backslashes", "'a\\b' '$x'", {"a\\b", "$x"}},
      {"double quote escapes", "\"q\\\"x\\$y\\`z\\\\w\"", {"q\"x$y`z\\w"}},
      {"double quote keeps other backslashes", "\"a\\nb\"", {"a\\nb"}},
      {"double quote backslash newline", "\"a\\\nb\"", {"ab"}},
      {"empty quotes make a word", "a '' \"\" b", {"a", "", "", "b"}},
      {"comment to the end of the line", "-a #note here\n-b", {"-a", "-b"}},
      {"hash inside a word", "a#b", {"a#b"}},
      {"only a comment", "# all", {}},
      {"quoted hash", "'#x' \"#y\"", {"#x", "#y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(types::split_extra_args(c.text), c.words) << c.name;
}

// Gives the refusal's message, or "accepted" when nothing was thrown, so a request wrongly let
// through shows up as a plain text mismatch. Exceptions other than json::Error pass through to the
// test.
template <class T>
std::string read_error(std::string_view text) {
  try {
    json::read<T>(json::parse(text));
  } catch (const json::Error& e) {
    return e.what();
  }
  return "accepted";
}

TEST(OpenRequest, ReadsBothVariantsFromObjectsAndArrays) {
  // In objects, key order is free, unknown keys are ignored, and a null optional field reads like
  // a missing one. Port 0 is kept as a value and not taken for absence. In arrays the tag comes
  // first and the fields follow by position, for ssh target, host, port, user; optional ones at
  // the end may be left off.
  struct Case {
    const char* json;
    OpenRequest request;
  } cases[] = {
      {R"({"type":"serial","path":"/dev/ttyUSB0","baud":115200})", {SerialOpenRequest{"/dev/ttyUSB0", 115200}}},
      {R"({"path":"/dev/ttyACM0","type":"serial","label":"x","extra":[1]})", {SerialOpenRequest{"/dev/ttyACM0", {}}}},
      {R"({"type":"serial","path":"/dev/ttyACM0","baud":null})", {SerialOpenRequest{"/dev/ttyACM0", {}}}},
      {R"({"type":"ssh","target":"vm"})", {SshOpenRequest{"vm", {}, {}, {}}}},
      {R"({"type":"ssh","target":"vm","host":null})", {SshOpenRequest{"vm", {}, {}, {}}}},
      {R"({"type":"ssh","target":"custom","host":"192.168.1.20","user":"root","port":2222})",
       {SshOpenRequest{"custom", "192.168.1.20", 2222, "root"}}},
      {R"({"user":"u","port":0,"host":"h","target":"t","type":"ssh"})", {SshOpenRequest{"t", "h", 0, "u"}}},
      {R"(["serial","/dev/ttyS1",9600])", {SerialOpenRequest{"/dev/ttyS1", 9600}}},
      {R"(["serial","/dev/ttyS1"])", {SerialOpenRequest{"/dev/ttyS1", {}}}},
      {R"(["ssh","custom","h",22,"me"])", {SshOpenRequest{"custom", "h", 22, "me"}}},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(json::read<OpenRequest>(json::parse(c.json)), c.request) << c.json;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.json << ": " << e.what();
    }
  }
}

TEST(OpenRequest, RefusesBadRequestsNamingTheField) {
  // A number outside the range is an "invalid value", while the wrong JSON type is an "invalid
  // type"; 65536 is one above the largest u16. Null is refused for the required `path`, though
  // optional fields take it. The reported array length counts the tag: `["serial","/dev/x",1,2]`
  // has length 4, where a tag and two fields allow 3.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"path":"/dev/ttyUSB0"})", "missing field `type`"},
      {R"({"type":"usb","path":"/dev/ttyUSB0"})", "unknown variant `usb`, expected `serial` or `ssh`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"serial"})", "missing field `path`"},
      {R"({"type":"ssh","host":"h"})", "missing field `target`"},
      {R"({"type":"serial","path":"/dev/x","baud":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"serial","path":"/dev/x","baud":"fast"})", "invalid type: string \"fast\", expected u32"},
      {R"({"type":"ssh","target":"x","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"ssh","target":"x","user":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"serial","path":null})", "invalid type: null, expected a string"},
      {R"({"type":"serial","type":"ssh","path":"p"})", "duplicate field `type`"},
      {R"("serial")", "invalid type: string \"serial\", expected internally tagged enum OpenRequest"},
      {R"([])", "invalid length 0, expected a tag and the fields of a request"},
      {R"(["serial"])", "missing field `path`"},
      {R"(["serial","/dev/x",1,2])", "invalid length 4, expected a tag and at most 2 fields"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<OpenRequest>(c.json), c.error) << c.json;
}

TEST(Errors, CarryTheirTexts) {
  struct Case {
    const char* name;
    // A std::string, not a pointer: the errors in the rows are temporaries, and what() would
    // dangle once the table is built.
    std::string text;
    const char* expected;
  } cases[] = {
      {"not installed", SshError::vm_not_installed().what(), "VM is not installed"},
      {"port file", SshError::port_file_missing().what(), "VM ssh port file is missing (is the VM running?)"},
      {"key", SshError::key_missing().what(), "VM ssh key is missing (is the VM installed?)"},
      {"port", SshError::port_unparseable("80a").what(), "VM ssh port is unparseable: \"80a\""},
      {"host", SshError::invalid_host("-oProxyCommand=x").what(), "invalid ssh host \"-oProxyCommand=x\""},
      {"target", OpenError::unsupported_ssh_target("device").what(),
       "unsupported ssh target \"device\" (only \"vm\" is supported)"},
      {"ssh unchanged", OpenError::ssh(SshError::port_unparseable("80a")).what(), "VM ssh port is unparseable: \"80a\""},
      {"spawn", OpenError::spawn("openpty: No such device (os error 19)").what(),
       "spawn failed: openpty: No such device (os error 19)"},
      {"other", OpenError::other("no session 1").what(), "no session 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
  // Wrapping leaves the ssh text unchanged, so kind() is what tells a caller where the error came
  // from.
  EXPECT_EQ(OpenError::ssh(SshError::key_missing()).kind(), OpenError::Kind::Ssh);
  EXPECT_EQ(SshError::invalid_host("-").kind(), SshError::Kind::InvalidHost);
}

TEST(WireForms, WriteTheirKeysInOrder) {
  TargetList list{{{"/dev/ttyACM0", "ttyACM0", true}, {"/dev/ttyUSB0", "ttyUSB0", true}},
                  {vm_ssh_target(true, false, true)}};
  EXPECT_EQ(dump(list),
            R"({"serial":[{"path":"/dev/ttyACM0","displayName":"ttyACM0","available":true},)"
            R"({"path":"/dev/ttyUSB0","displayName":"ttyUSB0","available":true}],)"
            R"("ssh":[{"id":"vm","kind":"vm","label":"lunaric-vm","host":"127.0.0.1","user":"root",)"
            R"("running":true,"hibernating":false,"available":true}]})");
  // Empty lists are still written, as [] and not as null or a missing key.
  EXPECT_EQ(dump(TargetList{}), R"({"serial":[],"ssh":[]})");

  OpenedSession opened{"0f8fad5b-d9cb-469f-a165-70867728950e", "ssh", "lunaric-vm", SessionState::connecting().to_dto()};
  EXPECT_EQ(dump(opened), R"({"sessionId":"0f8fad5b-d9cb-469f-a165-70867728950e","kind":"ssh","label":"lunaric-vm",)"
                          R"("state":{"kind":"connecting","message":null,"exitCode":null}})");
  // Exit code 0 must come out as 0, not as null, which stands for no known code.
  EXPECT_EQ(dump(ReconnectResult{SessionState::closed(0).to_dto()}),
            R"({"state":{"kind":"closed","message":null,"exitCode":0}})");
}

}  // namespace
}  // namespace core::terminal_session
