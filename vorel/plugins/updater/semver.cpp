/*
 * Parses version texts and orders the results. Parsing cuts from the right: first the build
 * metadata, then the pre-release, and what is left must be three numbers. Comparison splits the
 * stored pre-release at its dots again and uses the same number rule to tell numeric identifiers
 * from the others.
 */
#include "vorel/plugins/updater/semver.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace vorel::updater {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view s) {
  // "0" passes but "01" does not. Values beyond 64 bits are refused below, where from_chars
  // reports them as out of range.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = s.find('.');
    // There is one piece more than there are dots, and empty pieces are kept: "rc..1" gives "rc",
    // "" and "1", which lets the caller refuse the gap.
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones in a pre-release
// have no leading zero.
bool valid_identifiers(std::string_view s, bool pre) {
  for (auto id : split_dots(s)) {
    if (id.empty()) return false;
    if (!std::all_of(id.begin(), id.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        }))
      return false;
    // Refuses "rc.01", and also a number too large for 64 bits. Build metadata may have leading
    // zeros.
    if (pre && is_digits(id) && !number(id)) return false;
  }
  return true;
}

}  // namespace

std::optional<SemVer> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  SemVer v;
  // The build goes first because it may contain a dash: in "1.0.0+a-b" the dash starts no
  // pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(text.substr(plus + 1), false)) return std::nullopt;
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    if (!valid_identifiers(text.substr(dash + 1), true)) return std::nullopt;
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  auto parts = split_dots(text);
  if (parts.size() != 3) return std::nullopt;
  auto major = number(parts[0]), minor = number(parts[1]), patch = number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // true orders after false, so the side without a pre-release is the greater one; two releases
  // are equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  auto x = split_dots(a.pre), y = split_dots(b.pre);
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    // "rc.9" and "rc.10" compare as 9 and 10, where text order would put "10" first. Two
    // identifiers that are not numbers compare byte by byte, so upper case comes before lower
    // case.
    auto nx = number(x[i]), ny = number(y[i]);
    if (nx && ny) {
      if (auto c = *nx <=> *ny; c != 0) return c;
    } else if (nx || ny) {
      return nx ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x[i].compare(y[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // The shared identifiers are equal, so the longer list wins: "alpha" has one and "alpha.1" two.
  return x.size() <=> y.size();
}

}  // namespace vorel::updater
