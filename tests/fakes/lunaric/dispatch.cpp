/*
 * Picks a command by its leading words and hands its handler only the arguments after them.
 */
#include "dispatch.hpp"

#include "io.hpp"

namespace fake_lunaric {

bool starts_with_words(const Args& args, const std::vector<std::string>& words) {
  if (words.size() > args.size()) return false;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (args[i] != words[i]) return false;
  return true;
}

int dispatch(const std::vector<Command>& table, const Args& args, const Settings& settings) {
  const Command* best = nullptr;
  // Strictly longer wins, so of two entries with equal words the first stays. Given {"vm"} and
  // {"vm", "start"}, `vm start x` runs the second with {"x"}.
  for (const auto& c : table)
    if (starts_with_words(args, c.words) && (!best || c.words.size() > best->words.size())) best = &c;
  if (!best) {
    std::string what = args.empty() ? std::string("no command given") : "unrecognized subcommand '" + args[0] + "'";
    write_all(2, "error: " + what + "\n");
    return 2;
  }
  Args rest(args.begin() + static_cast<std::ptrdiff_t>(best->words.size()), args.end());
  return best->run(rest, settings);
}

}  // namespace fake_lunaric
