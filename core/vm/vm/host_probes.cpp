/*
 * Answers questions about the host for code that supervises a QEMU process: whether a pid is
 * alive, which pid a file names, when that file was written, which one line sums up a failed
 * command, and what arguments and search path to run with. read_live_pid builds on pid_alive,
 * which combines a signal probe with a look at /proc. The functions keep no state between calls
 * and need no order; unreadable or malformed input gives a fallback such as nullopt, false or the
 * current time instead of an error.
 */
#include "core/vm/vm/host_probes.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "core/foundation/ansi/ansi.hpp"
#include "core/foundation/base/file.hpp"
#include "core/foundation/base/text.hpp"

namespace core::vm {

namespace {

// An unset variable and one that is not valid UTF-8 both give an empty string, so callers cannot
// tell them from a variable set to nothing.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::is_utf8(v)) return {};
  return v;
}

// Changes only the bytes A to Z, so the result does not depend on the locale and multi-byte UTF-8
// sequences stay intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The lines of a text: split at "\n", one trailing "\r" removed from each.
std::vector<std::string_view> text_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  // A final line feed adds no empty last line, because the rest is then empty: "a\n\nb\n" gives
  // "a", "" and "b".
  while (!s.empty()) {
    auto nl = s.find('\n');
    auto line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

namespace {

// A pid file holds one decimal number and a line feed.
constexpr std::size_t kPidFileMax = 64;
// /proc/PID/stat is one line of about fifty numbers after the name.
constexpr std::size_t kProcStatMax = 4096;

// A zombie (state Z or X in /proc/PID/stat) has exited; only its parent has
// not collected it yet. Where no process collects orphans, a stopped QEMU
// stays one forever.
bool is_zombie(std::int32_t pid) {
  auto stat = file::read_file(fmt::format("/proc/{}/stat", pid), kProcStatMax);
  // Without a readable stat entry the process does not count as a zombie, and pid_alive then rests
  // on kill alone.
  if (!stat) return false;
  // The name stands in parentheses and may itself contain ")", so only the last one ends it: in
  // "12 (a) b) Z 1" the state is two characters after the second.
  auto close_paren = stat->rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= stat->size()) return false;
  char state = (*stat)[close_paren + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

bool pid_alive(std::int32_t pid) {
  // kill gives 0 and negative numbers a meaning of their own (process groups), so they must not
  // reach it.
  if (pid < 1) return false;
  // Signal 0 delivers nothing and only checks the target; EPERM means that the process exists but
  // belongs to someone else.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  return !is_zombie(pid);
}

std::optional<std::int32_t> read_live_pid(const std::filesystem::path& pid_file) {
  auto content = file::read_file(pid_file, kPidFileMax);
  if (!content || !text::is_utf8(*content)) return std::nullopt;
  std::string_view t = text::trim_white_space(*content);
  // from_chars accepts a leading minus but no plus, so the plus is taken off by hand.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::int32_t pid = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  // The end check turns away trailing text such as "12ab", and a number too large for 32 bits
  // arrives here as an error code.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  if (pid <= 0 || !pid_alive(pid)) return std::nullopt;
  return pid;
}

time::UtcTime pidfile_mtime_or_now(const std::filesystem::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return time::now();
  auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return time::UtcTime(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch));
}

std::string extract_banner_line(std::string_view output, std::int32_t exit_code, std::string_view label) {
  std::vector<std::string> cleaned;
  for (auto line : text_lines(output)) cleaned.emplace_back(text::trim_white_space(ansi::strip_ansi(line)));
  // Walks backwards so that the last error line wins over earlier ones.
  for (auto it = cleaned.rbegin(); it != cleaned.rend(); ++it) {
    // Too short to hold either prefix; a bare "error" has five characters and is treated as a
    // plain line.
    if (it->size() < 6) continue;
    auto head = ascii_lower(std::string_view(*it).substr(0, 6));
    if (head == "error:" || head == "error ") return *it;
  }
  for (auto& line : cleaned)
    if (!line.empty() && !line.starts_with("---") && !line.starts_with("[")) return line;
  return fmt::format("lunaric {} exit={}", label, exit_code);
}

std::vector<std::string> vm_ssh_identity_args(std::uint16_t port, const std::filesystem::path& key_file) {
  return {"-p", std::to_string(port), "-i", text::utf8_lossy(key_file.native()), "-o", "StrictHostKeyChecking=no", "-o",
          "UserKnownHostsFile=/dev/null"};
}

std::string augmented_search_path() {
  std::vector<std::string> entries;
  std::string path = env_text("PATH");
  std::string_view rest = path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    auto piece = rest.substr(0, colon);
    // In a PATH an empty piece stands for the current directory, which is thus not carried over.
    if (!piece.empty()) entries.emplace_back(piece);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  std::string home = env_text("HOME");
  // Additions go to the end, so the directories already on PATH keep precedence.
  for (std::string candidate :
       {home + "/.cargo/bin", home + "/.local/bin", std::string("/opt/homebrew/bin"), std::string("/usr/local/bin")})
    if (std::find(entries.begin(), entries.end(), candidate) == entries.end()) entries.push_back(candidate);
  std::string out;
  for (auto& e : entries) {
    if (!out.empty()) out += ':';
    out += e;
  }
  return out;
}

}  // namespace core::vm
