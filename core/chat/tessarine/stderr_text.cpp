/*
 * Searches an adapter's error lines for fixed words and turns them into a cache entry name, a yes
 * or no, an explanation or a short tail. The functions keep no state and leave the lines as they
 * are. The corrupt cache check builds on the entry search, while the explanation is content with
 * looser evidence and needs no valid entry name.
 */
#include "core/chat/tessarine/stderr_text.hpp"

#include <algorithm>
#include <string_view>

#include "core/foundation/base/text.hpp"

namespace core::tessarine {

namespace {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::string> npx_corrupt_hash(const std::vector<std::string>& lines) {
  static constexpr std::string_view kMarker = "/_npx/";
  for (const auto& line : lines) {
    const auto at = line.find(kMarker);
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(line).substr(at + kMarker.size());
    // Without a further slash find gives npos, and substr then keeps everything up to the line's
    // end.
    rest = rest.substr(0, rest.find('/'));
    // all_of holds for an empty range, hence the separate empty check. A name that passes has no
    // dot or slash, so joined to the cache directory it stays one plain entry below it.
    if (!rest.empty() && std::all_of(rest.begin(), rest.end(), is_ascii_alnum)) return std::string(rest);
  }
  return std::nullopt;
}

bool is_corrupt_npx_cache_failure(const std::vector<std::string>& lines) {
  const bool enotempty =
      std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return contains(line, "ENOTEMPTY"); });
  return enotempty && npx_corrupt_hash(lines).has_value();
}

std::optional<std::string> distill_local_failure(const std::vector<std::string>& lines) {
  // A line feed between the lines keeps a word from spanning two of them.
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  if (!contains(joined, "ENOTEMPTY") || !contains(joined, "_npx")) return std::nullopt;
  return "npx couldn't install the agent adapter \u2014 its cache is corrupted (ENOTEMPTY). If this keeps happening, "
         "delete the npx cache directory (~/.npm/_npx) and reset the agent.";
}

std::optional<std::string> stderr_tail_for_display(const std::vector<std::string>& lines, std::size_t count) {
  std::vector<std::string_view> kept;
  for (const auto& line : lines) {
    const std::string_view trimmed = text::trim_white_space(line);
    if (trimmed.empty() || contains(trimmed, "A complete log of this run can be found in")) continue;
    kept.push_back(trimmed);
  }
  if (kept.empty()) return std::nullopt;
  std::string tail;
  // The min keeps the unsigned subtraction from wrapping: 5 kept lines and a count of 3 start at
  // index 2, 1 kept line starts at 0. A count of 0 gives an empty text, not nullopt.
  for (std::size_t i = kept.size() - std::min(count, kept.size()); i < kept.size(); ++i) {
    // Kept lines are never empty, so an empty tail means that this is the first one.
    if (!tail.empty()) tail += '\n';
    tail += kept[i];
  }
  return tail;
}

}  // namespace core::tessarine
