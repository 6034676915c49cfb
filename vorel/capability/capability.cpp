/*
 * Decides whether a window may run a command. `check_call` looks the command up in the grants,
 * keeps those whose window patterns match the label, and returns an application call, a plugin
 * call with its matched grants, or a refusal. `scope_for_call` then merges the scopes that such
 * grants name.
 */
#include "vorel/capability/capability.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vorel {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

// With "a*bc" and "abbc", the star first absorbs nothing and "b" matches, then "c" fails on the
// second "b". The star takes one "b", and "bc" matches the rest.
bool window_pattern_matches(std::string_view pattern, std::string_view label) {
  // Greedy match with one backtrack point: the last "*" seen absorbs one more
  // character whenever the literal run after it fails.
  std::size_t p = 0, l = 0;
  std::size_t star = std::string_view::npos, star_label = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_label = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++star_label;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over after trailing stars means that the label was too short.
  return p == pattern.size();
}

std::optional<std::vector<Grant>> Capability::match_grants(std::string_view key, std::string_view label,
                                                           bool local) const {
  if (!local) return std::nullopt;
  auto it = grants.find(key);
  if (it == grants.end()) return std::nullopt;
  std::vector<Grant> matched;
  for (const Grant& g : it->second) {
    bool any = std::any_of(g.windows.begin(), g.windows.end(),
                           [&](const std::string& pattern) { return window_pattern_matches(pattern, label); });
    // Copied whole, since the scope is looked up later from the grant itself.
    if (any) matched.push_back(g);
  }
  if (matched.empty()) return std::nullopt;
  return matched;
}

Scope Capability::scope_for_call(const std::vector<Grant>& matched) const {
  Scope out;
  for (const Grant& g : matched) {
    if (!g.scope) continue;
    auto it = scopes.find(*g.scope);
    if (it == scopes.end()) continue;
    out.allowed.insert(out.allowed.end(), it->second.allowed.begin(), it->second.allowed.end());
    out.denied.insert(out.denied.end(), it->second.denied.begin(), it->second.denied.end());
  }
  return out;
}

CallDecision Capability::check_call(std::string_view command, std::string_view label, bool local) const {
  bool plugin_call = command.size() >= kPluginPrefix.size() && command.starts_with(kPluginPrefix);
  // The application's own commands skip the grants unless checking is on; a call that is not local
  // goes on to `match_grants`, which refuses it.
  if (!plugin_call && local && !own_commands_checked) return AppCall{std::string(command)};

  auto matched = match_grants(command, label, local);
  if (!matched) return Refused{fmt::format("Command {} not allowed by ACL", command)};
  if (!plugin_call) return AppCall{std::string(command)};

  auto rest = command.substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  std::string_view plugin = rest.substr(0, bar);
  std::string_view name;
  if (bar != std::string_view::npos) {
    name = rest.substr(bar + 1);
    // "plugin:a|b|c" gives plugin "a" and name "b", but the grant was looked up under the full
    // text. Without a bar the name stays empty.
    name = name.substr(0, name.find('|'));
  }
  return PluginCall{std::string(plugin), std::string(name), std::move(*matched)};
}

}  // namespace vorel
