/*
 * Assembles the context from the built-in constants, the packed assets and icon, the updater
 * settings and the window capability. The version text goes through a strict semantic version
 * parser, whose exception leaves generate_context, so a malformed constant stops the build of the
 * context. The parser cuts the text from the back, build part first, then pre-release, and checks
 * each piece before storing it.
 */
#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/context/context.hpp"

namespace app::context {

namespace {

// Empty text is refused explicitly, since all_of is true for an empty range.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric identifier: digits without a leading zero, within 64 bits.
std::uint64_t numeric_identifier(std::string_view s, std::string_view whole) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // "0" passes and "07" does not. 18446744073709551616, one above the 64-bit maximum, has only
  // digits but sets `ec`, so it is refused too.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0') || ec != std::errc() || end != s.data() + s.size())
    throw std::invalid_argument("not a semantic version: " + std::string(whole));
  return n;
}

// Dot-separated, non-empty identifiers of ASCII letters, digits and "-";
// in a pre-release a numeric identifier has no leading zero.
void check_identifiers(std::string_view s, bool pre_release, std::string_view whole) {
  for (;;) {
    auto dot = s.find('.');
    // Without a dot, substr takes all that is left. After a trailing dot, as in "rc.", the next
    // round sees an empty identifier and throws.
    auto id = s.substr(0, dot);
    bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
    // "rc.07" fails as a pre-release but passes as build text; "0a" passes in both, as it is not
    // numeric.
    if (ok && pre_release && is_digits(id) && id.size() > 1 && id[0] == '0') ok = false;
    if (!ok) throw std::invalid_argument("not a semantic version: " + std::string(whole));
    if (dot == std::string_view::npos) return;
    s.remove_prefix(dot + 1);
  }
}

std::vector<vorel::WindowConfig> windows() {
  vorel::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "";  // the page draws its own title bar
  main.width = 1440;
  main.height = 900;
  main.min_width = 1200;
  main.min_height = 720;
  main.visible = true;

  vorel::WindowConfig chat;
  chat.label = "chat";
  chat.url = "chat.html";
  chat.title = "Lunaric \u2014 Agent";
  chat.width = 460;
  chat.height = 720;
  chat.visible = false;  // shown on request
  chat.share_web_process_with = "main";  // hidden most of the time: no web process of its own

  return {std::move(main), std::move(chat)};
}

}  // namespace

vorel::SemVer parse_semver(std::string_view text) {
  vorel::SemVer v;
  std::string_view rest = text;
  // The plus is looked for first because build text may itself contain "-": in "1.0.0+a-b" a
  // search for the dash first would cut in the wrong place.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    check_identifiers(rest.substr(plus + 1), false, text);
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  // The first dash ends the numbers; later ones belong to the pre-release. "1.0.0-rc.7" gives
  // `pre` "rc.7" and leaves "1.0.0" for the three numbers.
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    check_identifiers(rest.substr(dash + 1), true, text);
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
  }
  auto first = rest.find('.');
  auto second = first == std::string_view::npos ? first : rest.find('.', first + 1);
  if (second == std::string_view::npos) throw std::invalid_argument("not a semantic version: " + std::string(text));
  v.major = numeric_identifier(rest.substr(0, first), text);
  v.minor = numeric_identifier(rest.substr(first + 1, second - first - 1), text);
  v.patch = numeric_identifier(rest.substr(second + 1), text);
  return v;
}

vorel::Context generate_context(vorel::AssetTable assets) {
  vorel::Context c;
  c.identity.product_name = kProductName;
  c.identity.version = kVersion;
  c.identity.identifier = kIdentifier;

  c.package.name = kProductName;
  // The identity above keeps the version as text; this parsed copy is the step that rejects a
  // malformed one.
  c.package.version = parse_semver(kVersion);
  c.package.authors = "";
  c.package.description = "Vorel 2 host process for lunaric-desktop. Cross-platform port; macOS-first.";
  c.package.package_name = "lunaric-desktop";

  c.windows = windows();
  c.default_window_icon = default_window_icon();
  c.plugins = nlohmann::ordered_json::object();
  c.plugins["updater"] = updater_settings();
  c.assets = std::move(assets);
  c.capability = window_capability();
  return c;
}

vorel::Context generate_context() { return generate_context(dist_assets()); }

}  // namespace app::context
