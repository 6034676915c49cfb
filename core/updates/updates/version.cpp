/*
 * Asks a CLI for its version, decides whether the answer is shaped like one, and orders versions
 * in two different ways. parse_cli_version runs the executable under a time limit and passes its
 * stdout to read_version_line, which yields either the bare version or an error quoting a
 * shortened copy of the line. compare_semver goes by the numbers and then by raw bytes, while
 * compare_precedence follows semantic-version precedence. Both read numbers through
 * numeric_segments, which counts an unreadable segment as 0, so is_version_shaped has to be asked
 * first where that matters.
 */
#include "core/updates/updates/version.hpp"

#include <signal.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <glib.h>

#include "core/foundation/base/error.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/line_reader.hpp"

namespace core::updates {

namespace {

namespace asio = boost::asio;

// Counted in code points, not bytes; the ellipsis that elide adds comes on top.
constexpr std::size_t kElideChars = 80;

void append_utf8(std::string& out, char32_t cp) {
  // GLib may write up to six bytes and adds no terminator, so the returned length decides how much
  // is appended.
  char buf[6];
  out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(static_cast<gunichar>(cp), buf)));
}

// Grapheme_Extend beyond the nonspacing and enclosing marks
// (Other_Grapheme_Extend of Unicode 15).
bool is_other_grapheme_extend(char32_t c) {
  // Both ends of a range belong to it.
  static constexpr std::pair<char32_t, char32_t> ranges[] = {
      {0x09BE, 0x09BE},   {0x09D7, 0x09D7},   {0x0B3E, 0x0B3E},   {0x0B57, 0x0B57},   {0x0BBE, 0x0BBE},
      {0x0BD7, 0x0BD7},   {0x0CC2, 0x0CC2},   {0x0CD5, 0x0CD6},   {0x0D3E, 0x0D3E},   {0x0D57, 0x0D57},
      {0x0DCF, 0x0DCF},   {0x0DDF, 0x0DDF},   {0x1B35, 0x1B35},   {0x200C, 0x200C},   {0x302E, 0x302F},
      {0xFF9E, 0xFF9F},   {0x1133E, 0x1133E}, {0x11357, 0x11357}, {0x114B0, 0x114B0}, {0x114BD, 0x114BD},
      {0x115AF, 0x115AF}, {0x11930, 0x11930}, {0x1D165, 0x1D165}, {0x1D16E, 0x1D172}, {0xE0020, 0xE007F},
  };
  for (auto [lo, hi] : ranges)
    if (c >= lo && c <= hi) return true;
  return false;
}

// Written as \u{..} inside quotes: characters that combine with the one
// before them, and those without a visible form of their own (controls,
// format characters, separators other than the space, private use,
// surrogates and unassigned code points).
bool needs_unicode_escape(char32_t c) {
  // The categories come from GLib's Unicode tables, so whether a recent code point counts as
  // unassigned depends on the GLib in use.
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return true;
    case G_UNICODE_SPACE_SEPARATOR:
      return c != U' ';
    default:
      return is_other_grapheme_extend(c);
  }
}

// "0.41.0-rc.1" gives "0.41.0"; text without a suffix comes back whole, and "-rc.1" gives an empty
// core.
std::string_view numeric_core(std::string_view text) { return text.substr(0, text.find_first_of("-+")); }

// A non-empty run of ASCII digits whose value fits in 64 bits.
std::optional<std::uint64_t> digits_value(std::string_view seg) {
  if (seg.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : seg) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which could wrap. At v = 1844674407370955161 a further 5
    // gives exactly the 64-bit maximum and passes, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Calls `f` with each piece between dots, empty ones included: "1..2" gives "1", "" and "2", and
// an empty text gives one empty piece. The pieces are views into the caller's text.
template <typename F>
void for_each_segment(std::string_view core, F f) {
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = core.find('.', start);
    f(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return;
    start = dot + 1;
  }
}

// Removes a single lower-case v: "vv1" becomes "v1", and a capital V stays.
std::string_view strip_one_v(std::string_view s) { return !s.empty() && s.front() == 'v' ? s.substr(1) : s; }

// The version in the CLI's answer, or the error that describes the answer.
CliVersionResult read_version_line(const std::string& stdout_bytes) {
  // Must live as long as the line and its words, which are views into it.
  std::string decoded = text::utf8_lossy(stdout_bytes);
  std::string_view line(decoded);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = text::trim_white_space(line);
  auto words = text::split_white_space(line);
  // "lunaric v0.41.0 extra" succeeds with "0.41.0", as later words are ignored. The name alone,
  // without a second word, falls through to the last error.
  if (words.size() >= 2 && words[0] == "lunaric") {
    std::string_view v = strip_one_v(words[1]);
    if (is_version_shaped(v)) return CliVersionResult::success(std::string(v));
    return CliVersionResult::failure("unrecognised --version output: " + quote(elide(line)));
  }
  return CliVersionResult::failure(quote("lunaric") + " did not report this version: " + quote(elide(line)));
}

// Whole seconds print as "10s", anything else in milliseconds, such as "1500ms"; fractions of a
// millisecond are dropped.
std::string limit_text(rt::Duration limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

// Takes the descriptor by value, so the coroutine owns it for as long as it reads.
rt::Task<std::string> drain(rt::UniqueFd fd) {
  rt::LineReader reader(co_await asio::this_coro::executor, std::move(fd));
  co_return co_await reader.read_to_end();
}

struct Answer {
  std::string out;
  rt::ExitStatus status;
};

// Reads both outputs to their end while waiting for the exit, so a child
// that fills its stderr pipe is never left blocked.
rt::Task<Answer> collect_answer(rt::Child& child) {
  using namespace asio::experimental::awaitable_operators;
  // Completes only when all three have. The exit alone is not enough: a process started by the CLI
  // that keeps a pipe open prolongs the wait, and the caller's limit then ends it.
  auto [out, err, status] = co_await (drain(child.take_stdout()) && drain(child.take_stderr()) && child.wait());
  co_return Answer{std::move(out), status};
}

// Owns the child, so the exit status can still be collected after the function that spawned it has
// returned.
rt::Task<void> reap(rt::Child child) { co_await child.wait(); }

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    // next_code_point also moves `i` past the character, which is what advances the loop.
    char32_t c = text::next_code_point(text, i);
    switch (c) {
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (needs_unicode_escape(c))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
          append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

std::string elide(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    // True at the first byte of the 81st character, so a text of exactly 80 comes back unchanged
    // and the cut never splits a character.
    if (chars++ == kElideChars) return std::string(text.substr(0, i)) + "\u2026";
  }
  return std::string(text);
}

// Looks only at the part before the first '-' or '+', with any number of segments: "1" and
// "0.41.0-x" pass, "1..2" and "v1.0" do not. Callers strip the v first.
bool is_version_shaped(std::string_view text) {
  std::string_view core = numeric_core(text);
  if (core.empty()) return false;
  bool shaped = true;
  for_each_segment(core, [&](std::string_view seg) { shaped = shaped && digits_value(seg).has_value(); });
  return shaped;
}

std::vector<std::uint64_t> numeric_segments(std::string_view core) {
  std::vector<std::uint64_t> out;
  // The 0 keeps later segments in their places: "1.x.3" becomes 1, 0, 3.
  for_each_segment(core, [&](std::string_view seg) { out.push_back(digits_value(seg).value_or(0)); });
  return out;
}

std::strong_ordering compare_semver(std::string_view a, std::string_view b) {
  a = strip_one_v(a);
  b = strip_one_v(b);
  auto na = numeric_segments(numeric_core(a));
  auto nb = numeric_segments(numeric_core(b));
  // Without padding, "1.2" is below "1.2.0", unlike in compare_precedence.
  auto by_numbers = std::lexicographical_compare_three_way(na.begin(), na.end(), nb.begin(), nb.end());
  if (by_numbers != 0) return by_numbers;
  // Equal therefore means the same text apart from the v. Here "1.0.0" sorts before "1.0.0-rc.1",
  // the reverse of semantic-version precedence.
  return a <=> b;  // byte by byte, unsigned; the shorter text first
}

namespace {

// Two runs of ASCII digits by value, whatever their length.
std::strong_ordering compare_digit_runs(std::string_view a, std::string_view b) {
  // Without leading zeros the longer run is the larger number, and runs of equal length compare by
  // bytes, so nothing can overflow: "007" is below "10", and "0" equals "00".
  auto significant = [](std::string_view s) {
    const auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
  };
  a = significant(a);
  b = significant(b);
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a <=> b;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for_each_segment(s, [&](std::string_view seg) { out.push_back(seg); });
  return out;
}

}  // namespace

std::weak_ordering compare_precedence(std::string_view a, std::string_view b) {
  a = strip_one_v(a);
  b = strip_one_v(b);
  // Build metadata goes before the search for '-', or the hyphen in "1.0.0+a-b" would pass for the
  // start of a pre-release.
  a = a.substr(0, a.find('+'));
  b = b.substr(0, b.find('+'));
  const auto dash_a = a.find('-');
  const auto dash_b = b.find('-');

  auto na = numeric_segments(a.substr(0, dash_a));
  auto nb = numeric_segments(b.substr(0, dash_b));
  // Padding with zeros makes "1.2" and "1.2.0" equivalent though their texts differ, hence the
  // weak ordering.
  const auto width = std::max(na.size(), nb.size());
  na.resize(width, 0);
  nb.resize(width, 0);
  if (auto by_numbers = na <=> nb; by_numbers != 0) return by_numbers;

  const bool pre_a = dash_a != std::string_view::npos;
  const bool pre_b = dash_b != std::string_view::npos;
  // The operands are swapped on purpose: for a release `a` and a pre-release `b` this is true <=>
  // false, which is greater. Two releases come out equal.
  if (!pre_a || !pre_b) return pre_b <=> pre_a;  // the release is above its pre-releases

  const auto ids_a = split_dots(a.substr(dash_a + 1));
  const auto ids_b = split_dots(b.substr(dash_b + 1));
  // The first differing identifier decides. For rc.9 against rc.10, "rc" ties and 9 is below 10 by
  // value; for rc.1 against rc.beta, the numeric identifier is the lower one.
  for (std::size_t i = 0; i < ids_a.size() && i < ids_b.size(); ++i) {
    const bool num_a = all_digits(ids_a[i]);
    const bool num_b = all_digits(ids_b[i]);
    std::strong_ordering by_id = std::strong_ordering::equal;
    if (num_a && num_b)
      by_id = compare_digit_runs(ids_a[i], ids_b[i]);
    else if (num_a != num_b)
      by_id = num_b <=> num_a;  // numeric identifiers are below alphanumeric ones
    else
      by_id = ids_a[i] <=> ids_b[i];
    if (by_id != 0) return by_id;
  }
  // Reached when all shared identifiers tie; the longer list is then higher, so "rc" is below
  // "rc.1".
  return ids_a.size() <=> ids_b.size();
}

rt::Task<CliVersionResult> parse_cli_version(std::filesystem::path executable) {
  co_return co_await parse_cli_version(std::move(executable), kVersionTimeLimit);
}

rt::Task<CliVersionResult> parse_cli_version(std::filesystem::path executable, rt::Duration limit) {
  rt::ChildSpec command;
  command.program = std::move(executable);
  command.args = {"--version"};
  command.in = rt::Stdio::Inherit;
  command.out = rt::Stdio::Pipe;
  command.err = rt::Stdio::Pipe;
  // In our own process group: a CLI that touches the terminal we were
  // started from must not be stopped as a background job.
  command.own_process_group = false;
  // Declared outside the try block because the child is needed after it, for the wait and for the
  // kill.
  std::optional<rt::Child> child;
  try {
    child.emplace(rt::Child::spawn(command));
  } catch (const std::system_error& e) {
    co_return CliVersionResult::failure(os_error_text(e.code().value()));
  }

  std::optional<Answer> answer;
  try {
    // collect_answer only borrows the child, which stays in this coroutine's frame. An empty
    // result means that the limit passed.
    answer = co_await rt::with_timeout(limit, collect_answer(*child));
  } catch (const std::system_error& e) {
    co_return CliVersionResult::failure(os_error_text(e.code().value()));
  }
  if (!answer) {
    // A CLI that hangs must not hold up its caller (at start-up, the whole
    // application): end it.
    child->signal(SIGKILL);
    // The killed child still has to be waited for, or it would remain a zombie; doing so in a task
    // of its own lets the caller have the error at once.
    rt::spawn(reap(std::move(*child)));
    co_return CliVersionResult::failure(fmt::format("timed out after {} waiting for --version", limit_text(limit)));
  }
  // Judged before the output, so a version printed by a failing CLI is not used. A child ended by
  // a signal has no code and gives "exit None".
  if (!answer->status.success()) {
    co_return CliVersionResult::failure(answer->status.code ? fmt::format("exit Some({})", *answer->status.code)
                                                            : std::string("exit None"));
  }
  co_return read_version_line(answer->out);
}

}  // namespace core::updates
