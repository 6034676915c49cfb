// What a local adapter's standard error says after a failure: whether npx's
// cache is corrupted (and which entry), an explanation for the user, or the
// last lines worth showing.
//
//   if (is_corrupt_npx_cache_failure(lines)) remove(home / ".npm/_npx" / *npx_corrupt_hash(lines));
//   auto why = distill_local_failure(lines);
//   if (!why) why = stderr_tail_for_display(lines, 3);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace core::tessarine {

// True when a line holds "ENOTEMPTY" and npx_corrupt_hash finds an entry.
bool is_corrupt_npx_cache_failure(const std::vector<std::string>& lines);

// The npx cache entry a line names: after the first "/_npx/" of a line, the
// text up to the next "/" or the line's end. The first such text that is not
// empty and only ASCII letters and digits; none when no line has one.
std::optional<std::string> npx_corrupt_hash(const std::vector<std::string>& lines);

// A fixed explanation when the lines, joined, hold both "ENOTEMPTY" and
// "_npx" (on any lines); none otherwise.
std::optional<std::string> distill_local_failure(const std::vector<std::string>& lines);

// The last `count` lines that are not blank and not npm's pointer to its own
// log file, each trimmed, joined with "\n"; none when no line is left.
std::optional<std::string> stderr_tail_for_display(const std::vector<std::string>& lines, std::size_t count);

}  // namespace core::tessarine
