// The stand-in's registries: each command family contributes commands that
// match the leading words of the argument list (the longest match wins) and
// the scenario settings those commands read.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "settings.hpp"

namespace fake_lunaric {

// The arguments after the program name.
using Args = std::vector<std::string>;

struct Command {
  std::vector<std::string> words;  // e.g. {"vm", "start"} or {"--version"}
  // Gets the arguments after `words` and the scenario's settings.
  std::function<int(const Args& rest, const Settings& settings)> run;
};

struct Family {
  std::vector<Command> commands;
  std::vector<Setting> settings;
};

// True when `args` begins with `words`.
bool starts_with_words(const Args& args, const std::vector<std::string>& words);

// Runs the command whose words are the longest prefix of `args` and returns
// its exit code; with none, says so on stderr and returns 2 as the real
// program does for a usage error.
int dispatch(const std::vector<Command>& table, const Args& args, const Settings& settings);

}  // namespace fake_lunaric
