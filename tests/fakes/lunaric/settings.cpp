/*
 * Checks each setting against the declared list as it is stored, then serves typed lookups. Values
 * stay as strings in one map: presence alone makes a flag true, and a number is parsed at load to
 * reject bad text and again on each read.
 */
#include "settings.hpp"

#include <algorithm>

#include "io.hpp"

namespace fake_lunaric {

void Settings::apply(std::string_view arg, const std::vector<Setting>& known) {
  auto space = arg.find(' ');
  std::string name(arg.substr(0, space));
  std::string value(space == std::string_view::npos ? std::string_view() : arg.substr(space + 1));
  if (name.empty()) throw UsageError("'set' needs a setting name");
  auto it = std::find_if(known.begin(), known.end(), [&](const Setting& s) { return s.name == name; });
  if (it == known.end()) throw UsageError("unknown setting '" + name + "'");
  switch (it->kind) {
    case SettingKind::Flag:
      // Tests for the space, not the value, so a flag followed by a lone space is refused too.
      if (space != std::string_view::npos) throw UsageError("'" + name + "' takes no value");
      break;
    case SettingKind::Number:
      parse_number(value, name);
      break;
    case SettingKind::Text:
      break;
  }
  // emplace keeps an existing entry and reports false, which exposes the repeat.
  if (!values_.emplace(name, value).second) throw UsageError("'" + name + "' is set twice");
}

bool Settings::flag(std::string_view name) const { return values_.find(name) != values_.end(); }

std::optional<std::string> Settings::text(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

long long Settings::number(std::string_view name, long long fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : parse_number(it->second, name);
}

}  // namespace fake_lunaric
