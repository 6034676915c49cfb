/*
 * Gathers the facts for the About box and turns them into JSON. get_about_info takes the build
 * facts from macros and compile-time choices, and the host facts from os-release, the process's
 * own memory map and a `uname` child. Reading is kept apart from most of the parsing: os_name,
 * extract_webkit_version and render_backend work on text handed to them, so they can be run on
 * made-up input. A source that can't be read becomes nullopt, which the parsers turn into a plain
 * default.
 */
#include "services/about/about.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "services/about/build_info.hpp"
#include "core/foundation/base/file.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/line_reader.hpp"


namespace app::about {

namespace {

constexpr std::string_view kStack = "WebKitGTK 4.1 / GTK 3";

// Trimmed, then double quotes removed from both ends.
std::string clean_value(std::string_view v) {
  // White space goes first, or quotes followed by a stray blank would not be at the end. Blanks
  // inside the quotes stay, and so do single quotes; a lone `""` becomes an empty string.
  v = core::text::trim_white_space(v);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

// Text of a file, or nullopt when unreadable or not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& p, std::size_t max_bytes) {
  auto t = core::file::read_file(p, max_bytes);
  if (!t || !core::text::is_utf8(*t)) return std::nullopt;
  return t;
}

// The architecture this program was compiled for, not one asked of the host at run time.
const char* build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

}  // namespace

// ordered_json keeps insertion order, so the order of these pairs is the order of keys the page
// receives. The name and signature are what nlohmann::json looks for, which lets an AboutInfo be
// returned where JSON is expected.
void to_json(nlohmann::ordered_json& j, const AboutInfo& a) {
  j = nlohmann::ordered_json{{"version", a.version},       {"build_date", a.build_date},
                             {"git_hash", a.git_hash},     {"profile", a.profile},
                             {"vorel_version", a.vorel_version}, {"os", a.os},
                             {"kernel", a.kernel},         {"arch", a.arch},
                             {"render_backend", a.render_backend}};
}

std::string os_name(const std::optional<std::string>& os_release) {
  if (!os_release) return "linux";
  std::optional<std::string> name, version;
  std::string_view text = *os_release;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // With no newline left, nl is npos and substr takes the whole rest, so an unterminated last
    // line is still read.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 5) continue;
    // Returns at once, so it wins over NAME and VERSION lines met earlier. An empty value is
    // returned as it is, without falling back.
    if (line.starts_with("PRETTY_NAME=")) return clean_value(line.substr(12));
    // A repeated key overwrites the earlier value: NAME=a, NAME=b, VERSION=2 gives "b 2".
    if (line.starts_with("NAME=")) name = clean_value(line.substr(5));
    if (line.starts_with("VERSION=")) version = clean_value(line.substr(8));
  }
  if (name && version) return fmt::format("{} {}", *name, *version);
  if (name) return *name;
  return "linux";
}

std::string kernel_name() {
  try {
    auto child = core::rt::Child::spawn(
        {.program = "uname", .args = {"-sr"}, .in = core::rt::Stdio::Null, .err = core::rt::Stdio::Null});
    std::string out;
    core::rt::UniqueFd fd = child.take_stdout();
    char buf[512];
    // Reads to the end of the output before waiting, since a child blocked on a full pipe would
    // never exit. An interrupted read is retried.
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (!child.wait_blocking().success()) return "linux";
    std::string text = core::text::utf8_lossy(out);
    auto trimmed = core::text::trim_white_space(text);
    return trimmed.empty() ? "linux" : std::string(trimmed);
  } catch (const std::exception&) {
    return "linux";
  }
}

std::optional<std::string> extract_webkit_version(std::string_view maps) {
  constexpr std::string_view kLib = "libwebkit2gtk-4.1.so.";
  while (!maps.empty()) {
    auto nl = maps.find('\n');
    std::string_view line = maps.substr(0, nl);
    maps = nl == std::string_view::npos ? std::string_view() : maps.substr(nl + 1);
    auto at = line.find(kLib);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + kLib.size());
    std::size_t n = 0;
    while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.')) ++n;
    std::string_view version = rest.substr(0, n);
    while (!version.empty() && version.back() == '.') version.remove_suffix(1);
    // A line with the library's name but no digits after it doesn't end the search; a later
    // mapping may carry the version.
    if (!version.empty()) return std::string(version);
  }
  return std::nullopt;
}

std::string render_backend(const std::optional<std::string>& maps) {
  if (maps)
    if (auto v = extract_webkit_version(*maps)) return fmt::format("{} (libwebkit2gtk {})", kStack, *v);
  return std::string(kStack);
}

AboutInfo get_about_info() {
  // Blocks the calling thread until the `uname` child has ended.
  return AboutInfo{
      .version = LUNARIC_VERSION,
      .build_date = LUNARIC_BUILD_DATE,
      .git_hash = LUNARIC_GIT_HASH,
      .profile = "release",
      .vorel_version = VOREL_VERSION,
      .os = os_name(read_text("/etc/os-release", 64 * 1024)),
      .kernel = kernel_name(),
      .arch = build_arch(),
      .render_backend = render_backend(read_text("/proc/self/maps", 4 * 1024 * 1024)),
  };
}

}  // namespace app::about
