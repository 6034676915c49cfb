/*
 * Checks how a call is decided from its text, the window's label and the page's origin. Several
 * tests take their table from sample(), change it where needed and ask check_call for the
 * decision; others call match_grants and pass the result to scope_for_call, as an operation would
 * to learn its allowances. Two tests fill an empty Capability by hand to control grant order and
 * scope ids. The label patterns are tested on their own, without a table. Each test owns its
 * Capability, so nothing carries over between them.
 */
#include "vorel/capability/capability.hpp"

#include <gtest/gtest.h>

namespace {

using vorel::AppCall;
using vorel::Capability;
using vorel::Grant;
using vorel::PluginCall;
using vorel::Refused;

// No entry covers "about", so that label serves as the window without the usual grants. The third
// pattern covers a whole family of labels, and the bare prefix too.
const std::vector<std::string> kWindows{"chat", "main", "serial-monitor::*"};
// Pairs that each start with a string make nlohmann::json build an object here, not an array of
// arrays.
const nlohmann::json kSidecar{{"args", true}, {"name", "binaries/x"}, {"sidecar", true}};

// A small table shaped like an application's: one pattern list for every
// grant, a scoped second grant, a duplicated grant, and keys that probe the
// split of the command text.
Capability sample() {
  Capability cap;
  Grant plain{kWindows, std::nullopt};
  cap.grants["plugin:dialog|open"] = {plain};
  cap.grants["plugin:event|listen"] = {plain};
  // The scope test indexes these two grants, so the unscoped one must stay first.
  cap.grants["plugin:shell|execute"] = {plain, Grant{kWindows, 1}};
  cap.grants["plugin:shell|spawn"] = {plain};
  cap.grants["plugin:window|is_visible"] = {plain, plain};
  // A key without "|" can still be found in the table; the split then gives plugin "solo" and an
  // empty command.
  cap.grants["plugin:solo"] = {plain};
  // The lookup needs this whole key, while the split keeps "multi" and "cmd" and leaves out
  // "tail".
  cap.grants["plugin:multi|cmd|tail"] = {plain};
  cap.grants["plugin:about|only"] = {Grant{{"about"}, std::nullopt}};
  cap.scopes[1] = vorel::Scope{{kSidecar}, {}};
  return cap;
}

TEST(WindowPattern, MatchesTheWholeLabelWithStarsForAnyRun) {
  struct Case {
    std::string_view pattern, label;
    bool matches;
  };
  // Two rows defeat a matcher that never goes back. For "a*c" on "abcbc", ending the star at the
  // first "c" leaves "bc" over, so it must grow to take "bcb". For "a*b*c" on "acb", the first
  // star takes "c" and "b" matches, but no "c" is left for the end.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},  // case-sensitive
      {"main", "main2", false},
      {"main", "mai", false},
      {"chat", "chat2", false},
      {"serial-monitor::*", "serial-monitor::_dev_ttyUSB0", true},
      {"serial-monitor::*", "serial-monitor::", true},  // empty run
      {"serial-monitor::*", "serial-monitor:x", false},
      {"serial-monitor::*", "serial-monitor:", false},
      {"serial-monitor::*", "xserial-monitor::a", false},
      {"*", "", true},
      {"*", "any label at all", true},
      {"**", "x", true},
      {"", "", true},
      {"", "x", false},
      {"a*c", "abcbc", true},  // the star must take more than its first try
      {"a*c", "abcb", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "acb", false},
      {"*::*", "serial-monitor::", true},
      {"*x", "xx", true},
      {"\xc3\xa9*", "\xc3\xa9t\xc3\xa9", true},  // UTF-8 labels byte by byte
  };
  // EXPECT lets the loop go on after a failed row, so one run reports every wrong row.
  for (const auto& c : cases)
    EXPECT_EQ(vorel::window_pattern_matches(c.pattern, c.label), c.matches)
        << "pattern '" << c.pattern << "' label '" << c.label << "'";
}

TEST(Capability, DecidesEveryCallByItsTextWindowAndOrigin) {
  Capability cap = sample();
  struct Case {
    std::string_view command, label;
    bool local;
    // Expected: a plugin call (plugin, command, grants), an app call, or a refusal.
    std::string_view kind;
    // The meaning depends on kind: plugin and command for "plugin", the name in first for "app",
    // the full message in first for "refused".
    std::string_view first, second;
    std::size_t grants;
  };
  // The first four rows keep one command and vary the rest: "main" and "chat" pass, "about"
  // matches no pattern, and a remote "main" is refused although its label matches.
  const Case cases[] = {
      {"plugin:dialog|open", "main", true, "plugin", "dialog", "open", 1},
      {"plugin:dialog|open", "chat", true, "plugin", "dialog", "open", 1},
      {"plugin:dialog|open", "about", true, "refused", "Command plugin:dialog|open not allowed by ACL", "", 0},
      {"plugin:dialog|open", "main", false, "refused", "Command plugin:dialog|open not allowed by ACL", "", 0},
      {"plugin:event|listen", "serial-monitor::_dev_ttyUSB0", true, "plugin", "event", "listen", 1},
      {"plugin:event|listen", "serial-monitor::", true, "plugin", "event", "listen", 1},
      {"plugin:event|listen", "serial-monitor:x", true, "refused", "Command plugin:event|listen not allowed by ACL", "", 0},
      {"plugin:event|listen", "Main", true, "refused", "Command plugin:event|listen not allowed by ACL", "", 0},
      {"plugin:event|listen", "chat2", true, "refused", "Command plugin:event|listen not allowed by ACL", "", 0},
      {"plugin:dialog|save", "main", true, "refused", "Command plugin:dialog|save not allowed by ACL", "", 0},
      {"plugin:nosuch|thing", "main", true, "refused", "Command plugin:nosuch|thing not allowed by ACL", "", 0},
      // The text as sent is the key; the command name stops at a second "|".
      {"plugin:dialog|open|x", "main", true, "refused", "Command plugin:dialog|open|x not allowed by ACL", "", 0},
      {"plugin:multi|cmd|tail", "main", true, "plugin", "multi", "cmd", 1},
      {"plugin:foo", "main", true, "refused", "Command plugin:foo not allowed by ACL", "", 0},
      {"plugin:solo", "main", true, "plugin", "solo", "", 1},
      {"plugin:", "main", true, "refused", "Command plugin: not allowed by ACL", "", 0},
      {"plugin:about|only", "about", true, "plugin", "about", "only", 1},
      {"plugin:about|only", "main", true, "refused", "Command plugin:about|only not allowed by ACL", "", 0},
      // Application commands: unchecked from local pages, refused from remote ones.
      {"chat_send", "main", true, "app", "chat_send", "", 0},
      {"chat_send", "about", true, "app", "chat_send", "", 0},
      {"chat_send", "main", false, "refused", "Command chat_send not allowed by ACL", "", 0},
      {"plugin", "main", true, "app", "plugin", "", 0},  // too short to be a plugin call
      {"Plugin:dialog|open", "main", true, "app", "Plugin:dialog|open", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.command << " from " << c.label << (c.local ? " (local)" : " (remote)"));
    // The variant needs a name because the get_if pointers below point into it.
    auto decision = cap.check_call(c.command, c.label, c.local);
    if (c.kind == "plugin") {
      auto* call = std::get_if<PluginCall>(&decision);
      // ASSERT leaves the whole test, as the pointer is read next; the remaining rows are then not
      // run.
      ASSERT_NE(call, nullptr);
      EXPECT_EQ(call->plugin, c.first);
      EXPECT_EQ(call->command, c.second);
      EXPECT_EQ(call->grants.size(), c.grants);
    } else if (c.kind == "app") {
      auto* call = std::get_if<AppCall>(&decision);
      ASSERT_NE(call, nullptr);
      EXPECT_EQ(call->name, c.first);
    } else {
      auto* refused = std::get_if<Refused>(&decision);
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(refused->message, c.first);
    }
  }
}

TEST(Capability, CheckedOwnCommandsNeedAGrantToo) {
  Capability cap = sample();
  cap.own_commands_checked = true;
  // Application commands are looked up by their bare name, without a "plugin:" prefix.
  cap.grants["granted_cmd"] = {Grant{{"main"}, std::nullopt}};

  auto refused = cap.check_call("chat_send", "main", true);
  ASSERT_TRUE(std::holds_alternative<Refused>(refused));
  EXPECT_EQ(std::get<Refused>(refused).message, "Command chat_send not allowed by ACL");

  // A grant lets the call through but does not change its kind: it still goes to the application,
  // without the grants.
  auto passed = cap.check_call("granted_cmd", "main", true);
  ASSERT_TRUE(std::holds_alternative<AppCall>(passed));
  EXPECT_EQ(std::get<AppCall>(passed).name, "granted_cmd");
  EXPECT_TRUE(std::holds_alternative<Refused>(cap.check_call("granted_cmd", "chat", true)));
}

TEST(Capability, ScopeComesFromTheMatchedGrantsOnly) {
  Capability cap = sample();
  for (std::string label : {"main", "chat", "serial-monitor::_dev_ttyACM0"}) {
    SCOPED_TRACE(label);
    auto execute = cap.match_grants("plugin:shell|execute", label, true);
    ASSERT_TRUE(execute.has_value());
    ASSERT_EQ(execute->size(), 2u);
    EXPECT_FALSE((*execute)[0].scope.has_value());  // table order: unscoped first
    // An empty optional never equals a value, so this also proves that the scope is present.
    EXPECT_EQ((*execute)[1].scope, 1u);
    auto scope = cap.scope_for_call(*execute);
    EXPECT_EQ(scope.allowed, std::vector<nlohmann::json>{kSidecar});
    EXPECT_TRUE(scope.denied.empty());

    auto spawn = cap.match_grants("plugin:shell|spawn", label, true);
    ASSERT_TRUE(spawn.has_value());
    EXPECT_EQ(spawn->size(), 1u);
    // Grants without a scope give two empty lists, not an error.
    EXPECT_EQ(cap.scope_for_call(*spawn), vorel::Scope{});
  }
}

TEST(Capability, ScopesOfSeveralGrantsAreJoinedInGrantOrderAndUnknownIdsIgnored) {
  Capability cap;
  cap.scopes[1] = vorel::Scope{{"a1"}, {"d1"}};
  cap.scopes[2] = vorel::Scope{{"a2", "a3"}, {}};
  // The ids run 2, none, 9, 1. Id 9 has no table entry and the second grant names no scope, so
  // neither may add anything.
  std::vector<Grant> matched{Grant{{"*"}, 2}, Grant{{"*"}, std::nullopt}, Grant{{"*"}, 9}, Grant{{"*"}, 1}};
  auto scope = cap.scope_for_call(matched);
  // Scope 2 comes first because its grant does, although the table sorts id 1 before it.
  EXPECT_EQ(scope.allowed, (std::vector<nlohmann::json>{"a2", "a3", "a1"}));
  EXPECT_EQ(scope.denied, (std::vector<nlohmann::json>{"d1"}));
}

TEST(Capability, MatchGrantsKeepsOnlyGrantsWhosePatternsMatch) {
  Capability cap;
  Grant for_main{{"main"}, std::nullopt}, for_monitors{{"serial-monitor::*"}, 3};
  // The repeated grant shows that matching filters in table order and does not merge equal
  // entries.
  cap.grants["plugin:x|y"] = {for_main, for_monitors, for_main};

  EXPECT_EQ(cap.match_grants("plugin:x|y", "main", true), (std::vector<Grant>{for_main, for_main}));
  // Scope 3 is not in the table; matching hands the id on without looking it up.
  EXPECT_EQ(cap.match_grants("plugin:x|y", "serial-monitor::a", true), std::vector<Grant>{for_monitors});
  // A call without a match yields nullopt, not an empty list, whether the cause is the label, the
  // origin or the key.
  EXPECT_EQ(cap.match_grants("plugin:x|y", "chat", true), std::nullopt);
  EXPECT_EQ(cap.match_grants("plugin:x|y", "main", false), std::nullopt);
  EXPECT_EQ(cap.match_grants("plugin:x|z", "main", true), std::nullopt);
}

TEST(Capability, DuplicateGrantsChangeNothing) {
  Capability cap = sample();
  auto twice = cap.check_call("plugin:window|is_visible", "chat", true);
  ASSERT_TRUE(std::holds_alternative<PluginCall>(twice));
  const auto& call = std::get<PluginCall>(twice);
  EXPECT_EQ(call.plugin, "window");
  EXPECT_EQ(call.command, "is_visible");
  // Both copies are handed on, yet the decision and the scope come out as they would for one.
  ASSERT_EQ(call.grants.size(), 2u);
  EXPECT_EQ(call.grants[0], call.grants[1]);
  EXPECT_EQ(cap.scope_for_call(call.grants), vorel::Scope{});
  EXPECT_TRUE(std::holds_alternative<Refused>(cap.check_call("plugin:window|is_visible", "about", true)));
}

}  // namespace
