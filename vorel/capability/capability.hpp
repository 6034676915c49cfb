// The window capability: which of the shell's built-in operations each window
// may call, and the rule the command channel applies to every call of a page.
//
// A call names either an application command ("chat_send") or a built-in
// operation by its key "plugin:<plugin>|<command>". Built-in operations need
// a grant whose window patterns match the calling window's label; application
// commands from the application's own (local) pages pass unchecked unless
// `own_commands_checked` is set. Nothing from a remote page is ever granted.
//
//   auto d = capability.check_call("plugin:dialog|open", "main", true);
//   if (auto* call = std::get_if<vorel::PluginCall>(&d)) ...  // run it
//   if (auto* r = std::get_if<vorel::Refused>(&d)) reject(r->message);
//
// Read-only once built: checks from several threads need no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorel {

// One granting permission of a command.
struct Grant {
  std::vector<std::string> windows;  // label patterns, "*" matching any run
  std::optional<std::uint64_t> scope;  // an id of the scope table

  bool operator==(const Grant&) const = default;
};

// An execution allowance: values the operation permits and refuses, each
// interpreted by the operation that reads it.
struct Scope {
  std::vector<nlohmann::json> allowed;
  std::vector<nlohmann::json> denied;

  bool operator==(const Scope&) const = default;
};

// Decisions of `check_call`.
struct PluginCall {   // run `command` of `plugin`, handing it the grants
  std::string plugin;
  std::string command;
  std::vector<Grant> grants;
};
struct AppCall {      // hand the call to the application's command dispatcher
  std::string name;
};
struct Refused {      // reject the page's promise with `message`
  std::string message;
};
using CallDecision = std::variant<PluginCall, AppCall, Refused>;

// Whether `pattern` matches the whole `label`, case-sensitively; "*" matches
// any run of characters, the empty one included; every other character stands
// for itself.
bool window_pattern_matches(std::string_view pattern, std::string_view label);

struct Capability {
  // Command key -> its grants in granting order; keys in ascending byte order.
  std::map<std::string, std::vector<Grant>, std::less<>> grants;
  std::map<std::uint64_t, Scope> scopes;
  bool own_commands_checked = false;

  // The grants of `key` (in table order) whose patterns match `label`; nothing
  // when the key is absent, no grant matches, or the page is remote.
  std::optional<std::vector<Grant>> match_grants(std::string_view key, std::string_view label, bool local) const;

  // The scope-table entries named by `matched`, their lists concatenated in
  // grant order; empty lists when no grant names a scope.
  Scope scope_for_call(const std::vector<Grant>& matched) const;

  // The decision for `command` (the command text as the page sent it) from
  // window `label`; `local` when the page is one of the application's own.
  CallDecision check_call(std::string_view command, std::string_view label, bool local) const;
};

}  // namespace vorel
