// The scenario's settings: named values that vary what the built-in commands
// do. Each command family declares the settings it reads beside its commands
// (see dispatch.hpp); a scenario may set only declared names.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_lunaric {

enum class SettingKind {
  Flag,    // `set NAME`: on when present
  Text,    // `set NAME TEXT`: TEXT verbatim to the end of the line (may be empty)
  Number,  // `set NAME N`: a whole non-negative decimal number
};

struct Setting {
  std::string name;
  SettingKind kind;
};

class Settings {
 public:
  // Applies "NAME" or "NAME VALUE" (one space between) against `known`.
  // Throws UsageError for an unknown name, a value that does not fit the
  // kind, or a name set twice.
  void apply(std::string_view arg, const std::vector<Setting>& known);

  bool flag(std::string_view name) const;
  std::optional<std::string> text(std::string_view name) const;
  long long number(std::string_view name, long long fallback) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace fake_lunaric
