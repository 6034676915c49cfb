/*
 * Compares the context that generate_context produces with fixed expected values and with the icon
 * and front-end files on disk. Most tests read one shared context, while app_icon, kBundleIcons
 * and parse_semver are exercised directly. Icon pixels are decoded again through gdk-pixbuf, so
 * the embedded bytes are compared with a separate reading of the same PNG. The capability tests
 * look first at the stored grants, then at the decisions and scopes that come out of them.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "foundation/context/context.hpp"
#include "core/devices/serial/window_label.hpp"

namespace {

namespace fs = std::filesystem;
using app::context::generate_context;

// The static local is built by the first test that asks for it and lives until the process ends,
// so references taken from it stay valid and the tests can run in any order.
const vorel::Context& context() {
  static const vorel::Context c = generate_context();
  return c;
}

// Binary mode keeps the bytes exact for comparison with embedded data. A file that cannot be
// opened gives an empty string, not an error, so callers that care must check for that.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base64_decode(const std::string& text) {
  gsize len = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &len);
  // The length is passed explicitly because decoded data may contain zero bytes, at which a plain
  // C string would stop. The copy is made before g_free releases GLib's buffer.
  std::string out(reinterpret_cast<char*>(bytes), len);
  g_free(bytes);
  return out;
}

TEST(GeneratedContext, IdentityAndPackageInformation) {
  const auto& c = context();
  EXPECT_EQ(c.identity.product_name, "Lunaric");
  EXPECT_EQ(c.identity.version, "1.0.0-rc.7");
  EXPECT_EQ(c.identity.identifier, "com.corvane.lunaricdesktop");

  EXPECT_EQ(c.package.name, "Lunaric");
  EXPECT_EQ(c.package.version.major, 1u);
  EXPECT_EQ(c.package.version.minor, 0u);
  EXPECT_EQ(c.package.version.patch, 0u);
  EXPECT_EQ(c.package.version.pre, "rc.7");
  EXPECT_EQ(c.package.version.build, "");
  EXPECT_EQ(c.package.authors, "");
  EXPECT_EQ(c.package.description, "Vorel 2 host process for lunaric-desktop. Cross-platform port; macOS-first.");
  EXPECT_EQ(c.package.description.size(), 75u);
  EXPECT_EQ(c.package.package_name, "lunaric-desktop");
}

TEST(GeneratedContext, TwoWindowsMainFirst) {
  const auto& w = context().windows;
  // Fatal on purpose: the checks below index w[0] and w[1], which must exist.
  ASSERT_EQ(w.size(), 2u);

  EXPECT_EQ(w[0].label, "main");
  EXPECT_EQ(w[0].url, "index.html");
  EXPECT_EQ(w[0].title, "");
  EXPECT_EQ(w[0].width, 1440);
  EXPECT_EQ(w[0].height, 900);
  EXPECT_EQ(w[0].min_width, 1200);
  EXPECT_EQ(w[0].min_height, 720);
  EXPECT_TRUE(w[0].visible);

  EXPECT_EQ(w[1].label, "chat");
  EXPECT_EQ(w[1].url, "chat.html");
  EXPECT_EQ(w[1].title, "Lunaric \xe2\x80\x94 Agent");
  // size() counts bytes, not characters. The dash is the three UTF-8 bytes e2 80 94, so the title
  // is 7 + 1 + 3 + 1 + 5 = 17 bytes long.
  EXPECT_EQ(w[1].title.size(), 17u);
  EXPECT_EQ(w[1].width, 460);
  EXPECT_EQ(w[1].height, 720);
  // A window without a minimum size holds no value at all, which differs from a minimum of 0.
  EXPECT_EQ(w[1].min_width, std::nullopt);
  EXPECT_EQ(w[1].min_height, std::nullopt);
  EXPECT_FALSE(w[1].visible);

  for (const auto& win : w) {
    SCOPED_TRACE(win.label);
    EXPECT_EQ(win.max_width, std::nullopt);
    EXPECT_EQ(win.max_height, std::nullopt);
    EXPECT_TRUE(win.create);
    EXPECT_TRUE(win.decorations);
    EXPECT_TRUE(win.resizable);
    EXPECT_TRUE(win.focus);
  }
}

TEST(GeneratedContext, UpdaterSectionPointsAtOneSignedHttpsManifest) {
  const auto& plugins = context().plugins;
  ASSERT_EQ(plugins.size(), 1u);
  const auto& updater = plugins.at("updater");
  std::vector<std::string> keys;
  for (auto it = updater.begin(); it != updater.end(); ++it) keys.push_back(it.key());
  // Comparing the whole key list makes an extra setting fail as well as a missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "endpoints", "pubkey"}));
  EXPECT_EQ(updater["active"], true);

  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string url = updater["endpoints"][0];
  const std::string scheme = "https://", path = "/releases/desktop-vorel/latest.json";
  ASSERT_TRUE(url.starts_with(scheme) && url.ends_with(path)) << url;
  // What is left after the 8 bytes of the scheme and the 35 of the path is the host: a URL of 50
  // bytes leaves 7.
  std::string host = url.substr(scheme.size(), url.size() - scheme.size() - path.size());
  EXPECT_FALSE(host.empty());
  // A slash here would mean extra path segments before the fixed manifest path, and ? or # would
  // turn that path into a query or fragment. A port is accepted, as the colon is not in the set.
  EXPECT_EQ(host.find_first_of("/?#{} "), std::string::npos) << host;

  // A minisign public key file: "untrusted comment: ...<key id>" and a key
  // line whose 42 bytes are "Ed", the key id (little-endian) and 32 bytes.
  std::string pub = base64_decode(updater["pubkey"]);
  auto nl = pub.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The decoded file must be exactly a comment line and a key line. The key line has to end in a
  // newline, which is removed before the second decoding.
  std::string comment = pub.substr(0, nl), key_line = pub.substr(nl + 1);
  ASSERT_TRUE(key_line.ends_with("\n"));
  key_line.pop_back();
  EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;
  // Base64 is used twice: the setting encodes the whole key file, and the key line inside it is
  // base64 again. The result is 2 + 8 + 32 = 42 bytes.
  std::string key = base64_decode(key_line);
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  std::string id;
  // The id occupies bytes 2 to 9 with the lowest byte first, so walking from 9 down to 2 prints it
  // as a normal hexadecimal number: bytes 01 02 03 04 05 06 07 08 become 0807060504030201. The
  // cast keeps bytes from 0x80 up from being formatted as negative numbers.
  for (int i = 9; i >= 2; --i) id += fmt::format("{:02X}", static_cast<unsigned char>(key[i]));
  EXPECT_TRUE(comment.ends_with(id)) << comment << " vs key id " << id;
}

TEST(GeneratedContext, DefaultWindowIconIsTheSmallAppIconAsRawRgba) {
  const auto& icon = context().default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 x 32 pixels of 4 bytes each make 4096, with no padding between rows.
  ASSERT_EQ(icon.rgba.size(), 4096u);

  std::set<std::uint8_t> alphas;
  int transparent = 0, partial = 0, opaque = 0;
  // Alpha is the fourth byte of each pixel, hence the start at 3 and the step of 4.
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) {
    auto a = icon.rgba[i];
    (a == 0 ? transparent : a == 255 ? opaque : partial)++;
  }
  // Finding all three kinds of pixel shows that real transparency reached the icon. A decoder that
  // dropped alpha and filled in 255 would leave the first two counts at 0.
  EXPECT_GT(transparent, 0);
  EXPECT_GT(partial, 0);
  EXPECT_GT(opaque, 0);

  // The same pixels as the PNG the build decoded.
  GError* error = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(LUNARIC_ICONS_DIR "/32x32.png", &error);
  ASSERT_NE(pb, nullptr) << (error ? error->message : "");
  // The row comparison below takes 4 bytes for each pixel, so an image without alpha has to stop
  // the test here.
  ASSERT_EQ(gdk_pixbuf_get_n_channels(pb), 4);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  // GdkPixbuf may pad its rows, so the stride can be larger than the 128 bytes of pixels in a row.
  // The embedded icon is packed, which is why rows are compared one by one with different offsets
  // on each side.
  int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < 32; ++y)
    ASSERT_EQ(0, std::memcmp(px + y * stride, icon.rgba.data() + y * 128, 128)) << "row " << y;
  // The pixel pointer belongs to the pixbuf, so the reference is released only after the last
  // comparison.
  g_object_unref(pb);
}

// The main window's icon: the large application icon, decoded whole.
TEST(GeneratedContext, AppIconIsTheLargeIconAsRawRgba) {
  const vorel::Icon icon = app::context::app_icon();
  ASSERT_EQ(icon.width, 128u);
  ASSERT_EQ(icon.height, 128u);
  // 128 x 128 x 4 is 65536 bytes, and one packed row is 512 bytes, the step used in the comparison
  // below.
  ASSERT_EQ(icon.rgba.size(), 128u * 128u * 4u);
  GError* error = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(LUNARIC_ICONS_DIR "/128x128.png", &error);
  ASSERT_NE(pb, nullptr) << (error ? error->message : "");
  ASSERT_EQ(gdk_pixbuf_get_n_channels(pb), 4);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < 128; ++y)
    ASSERT_EQ(0, std::memcmp(px + y * stride, icon.rgba.data() + y * 512, 512)) << "row " << y;
  g_object_unref(pb);
}

TEST(GeneratedContext, AssetTableHoldsEveryFileOfDist) {
  const auto& assets = context().assets;
  std::map<std::string, std::string> files;
  fs::path dist = LUNARIC_DIST_DIR;
  // Without a front-end folder the expected map stays empty, and the asset table must then be
  // empty too.
  if (fs::exists(dist)) {
    for (auto& e : fs::recursive_directory_iterator(dist)) {
      if (!e.is_regular_file() || e.path().filename() == ".DS_Store") continue;
      files["/" + e.path().lexically_relative(dist).generic_string()] = read_file(e.path());
    }
  }
  // std::map yields its keys in sorted order, so the comparison also requires assets.keys() to be
  // sorted, besides having no key missing or left over.
  std::vector<std::string> keys;
  for (auto& [key, bytes] : files) keys.push_back(key);
  EXPECT_EQ(assets.keys(), keys);
  for (auto& [key, bytes] : files) EXPECT_EQ(assets.get(key), bytes) << key;
}

// The pages' images and the analytics SDK are served under their own keys.
TEST(GeneratedContext, TheNamedAssetsAreServedUnderTheirKeys) {
  const auto& assets = context().assets;
  for (const char* key : {"/assets/app-icon.png", "/assets/brandmark.png", "/assets/textlogo.png"}) {
    ASSERT_TRUE(assets.contains(key)) << key;
    // The eight bytes are the PNG signature. A missing asset would compare as an empty string and
    // fail.
    EXPECT_EQ(assets.get(key).value_or("").substr(0, 8), "\x89PNG\r\n\x1a\n") << key;
  }
  // The page icon must be the same file, byte for byte, as the large icon in the icons folder, not
  // a re-encoded copy.
  EXPECT_EQ(assets.get("/assets/app-icon.png"), read_file(fs::path(LUNARIC_ICONS_DIR) / "128x128.png"));
  // The skip comes after the image checks so that those still run when only the SDK is absent.
  if (!fs::exists(fs::path(LUNARIC_DIST_DIR) / "assets/posthog/posthog.js")) GTEST_SKIP() << "posthog-js not installed";
  // The SDK sits in a folder of its own, and no copy may remain under the shorter key.
  EXPECT_FALSE(assets.contains("/assets/posthog.js"));
  EXPECT_NE(assets.get("/assets/posthog/VENDOR.md").value_or("").find("posthog-js"), std::string::npos);
  EXPECT_NE(assets.get("/assets/posthog/posthog.js").value_or("").find("posthog"), std::string::npos);
}

// What packaging installs beside the program: each icon is there, of its kind.
TEST(GeneratedContext, EveryBundleIconIsInTheIconsFolder) {
  // The listed paths are resolved from the parent of the icons folder, so each includes the
  // folder's own name.
  const fs::path base = fs::path(LUNARIC_ICONS_DIR).parent_path();
  for (std::string_view rel : app::context::kBundleIcons) {
    const std::string bytes = read_file(base / rel);
    ASSERT_FALSE(bytes.empty()) << rel;
    if (rel.ends_with(".png")) {
      GError* error = nullptr;
      GdkPixbuf* pb = gdk_pixbuf_new_from_file((base / rel).c_str(), &error);
      ASSERT_NE(pb, nullptr) << rel << ": " << (error ? error->message : "");
      const int want = rel.find("32x32") != std::string_view::npos ? 32 : rel.find("@2x") != std::string_view::npos ? 256 : 128;
      EXPECT_EQ(gdk_pixbuf_get_width(pb), want) << rel;
      EXPECT_EQ(gdk_pixbuf_get_height(pb), want) << rel;
      g_object_unref(pb);
    } else if (rel.ends_with(".ico")) {
      // The explicit length is needed because the header begins with zero bytes; without it the
      // expected string would be empty.
      EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\1\0", 4)) << rel;
    } else {
      EXPECT_EQ(bytes.substr(0, 4), "icns") << rel;
      // An icns file stores its own total length big-endian in bytes 4 to 7, so this catches a
      // truncated file. Bytes 00 01 02 03 give 66051. Casting to an unsigned byte first prevents
      // sign extension from spoiling the upper bits.
      EXPECT_EQ(bytes.size(), (std::size_t(std::uint8_t(bytes[4])) << 24 | std::size_t(std::uint8_t(bytes[5])) << 16 |
                               std::size_t(std::uint8_t(bytes[6])) << 8 | std::size_t(std::uint8_t(bytes[7]))))
          << rel;
    }
  }
}

TEST(GeneratedContext, EveryWindowPageIsInTheAssetTable) {
  if (!fs::exists(LUNARIC_DIST_DIR)) GTEST_SKIP() << "no front end at " << LUNARIC_DIST_DIR;
  // Windows name their page without a leading slash ("index.html"), while the table's keys have
  // one, so the lookup has to accept the shorter form.
  for (const auto& w : context().windows) EXPECT_TRUE(context().assets.contains(w.url)) << w.url;
}

TEST(WindowCapability, GrantsTheShellCommandsOfEachPlugin) {
  const auto& cap = context().capability;
  EXPECT_FALSE(cap.own_commands_checked);
  // The number of distinct keys, equal to the sum of the per-plugin counts below. Grants are
  // counted separately, because one key can hold several: 108 keys and 3 repeats give 111.
  ASSERT_EQ(cap.grants.size(), 108u);

  std::map<std::string, std::size_t> keys_per_plugin;
  std::size_t grants = 0, scoped = 0;
  for (const auto& [key, list] : cap.grants) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    auto bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    // The plugin name lies between the 7 characters of "plugin:" and the bar. In
    // "plugin:shell|execute" the bar is at 12, so 5 characters are taken: "shell".
    ++keys_per_plugin[key.substr(7, bar - 7)];
    for (const auto& g : list) {
      ++grants;
      EXPECT_EQ(g.windows, (std::vector<std::string>{"chat", "main", "serial-monitor::*"})) << key;
      if (g.scope) ++scoped;
    }
  }
  EXPECT_EQ(grants, 111u);
  EXPECT_EQ(scoped, 1u);
  EXPECT_EQ(keys_per_plugin, (std::map<std::string, std::size_t>{{"app", 8},
                                                                  {"dialog", 1},
                                                                  {"event", 4},
                                                                  {"image", 5},
                                                                  {"menu", 22},
                                                                  {"path", 8},
                                                                  {"resources", 1},
                                                                  {"shell", 4},
                                                                  {"tray", 12},
                                                                  {"updater", 4},
                                                                  {"webview", 4},
                                                                  {"window", 35}}));

  // The three keys granted twice, in granting order.
  std::vector<std::string> twice;
  for (const auto& [key, list] : cap.grants)
    if (list.size() > 1) twice.push_back(key);
  EXPECT_EQ(twice, (std::vector<std::string>{"plugin:shell|execute", "plugin:window|internal_toggle_maximize",
                                             "plugin:window|is_visible"}));
  const auto& execute = cap.grants.at("plugin:shell|execute");
  // The first grant allows the command without a scope; the second carries id 1, which is the key
  // into cap.scopes.
  EXPECT_EQ(execute[0].scope, std::nullopt);
  EXPECT_EQ(execute[1].scope, 1u);

  ASSERT_EQ(cap.scopes.size(), 1u);
  const auto& sidecar = cap.scopes.at(1);
  EXPECT_EQ(sidecar.allowed,
            std::vector<nlohmann::json>{nlohmann::json::parse(R"({"args":true,"name":"binaries/lunaric","sidecar":true})")});
  EXPECT_TRUE(sidecar.denied.empty());
}

TEST(WindowCapability, ThePagesCallsPassAndEverythingElseIsRefused) {
  const auto& cap = context().capability;
  const std::string monitor = core::serial::window_label("/dev/ttyUSB0");
  struct Case {
    std::string command, label;
    bool local;
    std::string refusal;  // empty: accepted
  };
  // The star may match nothing, so "serial-monitor::" passes while a single colon does not. Other
  // labels must match exactly, including case. A remote caller is refused even under a granted
  // label. chat_send has no grant and passes for local pages because own commands are not checked,
  // yet it is still refused to remote ones.
  const Case cases[] = {
      {"plugin:dialog|open", "main", true, ""},
      {"plugin:dialog|open", "about", true, "Command plugin:dialog|open not allowed by ACL"},
      {"plugin:event|listen", monitor, true, ""},
      {"plugin:event|listen", "serial-monitor::", true, ""},
      {"plugin:event|listen", "chat", true, ""},
      {"plugin:event|unlisten", "main", true, ""},
      {"plugin:window|close", "main", true, ""},
      {"plugin:window|minimize", "main", true, ""},
      {"plugin:window|toggle_maximize", "main", true, ""},
      {"plugin:event|listen", "serial-monitor:x", true, "Command plugin:event|listen not allowed by ACL"},
      {"plugin:event|listen", "Main", true, "Command plugin:event|listen not allowed by ACL"},
      {"plugin:event|listen", "chat2", true, "Command plugin:event|listen not allowed by ACL"},
      {"plugin:event|listen", "main", false, "Command plugin:event|listen not allowed by ACL"},
      {"plugin:dialog|save", "main", true, "Command plugin:dialog|save not allowed by ACL"},
      {"plugin:dialog|message", "main", true, "Command plugin:dialog|message not allowed by ACL"},
      {"plugin:shell|open", "main", true, "Command plugin:shell|open not allowed by ACL"},
      {"plugin:window|maximize", "main", true, "Command plugin:window|maximize not allowed by ACL"},
      {"plugin:window|set_title", "main", true, "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:webview|webview_close", "main", true, "Command plugin:webview|webview_close not allowed by ACL"},
      {"plugin:fs|read_file", "main", true, "Command plugin:fs|read_file not allowed by ACL"},
      {"plugin:dialog", "main", true, "Command plugin:dialog not allowed by ACL"},
      {"chat_send", "main", true, ""},
      {"chat_send", "main", false, "Command chat_send not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " from " + c.label + (c.local ? "" : " (remote)"));
    auto decision = cap.check_call(c.command, c.label, c.local);
    if (c.refusal.empty()) {
      EXPECT_FALSE(std::holds_alternative<vorel::Refused>(decision));
    } else {
      // Fatal, because std::get throws when the decision holds another alternative.
      ASSERT_TRUE(std::holds_alternative<vorel::Refused>(decision));
      EXPECT_EQ(std::get<vorel::Refused>(decision).message, c.refusal);
    }
  }
}

TEST(WindowCapability, OnlyExecuteCarriesTheSidecarAllowance) {
  const auto& cap = context().capability;
  const vorel::Scope sidecar = cap.scopes.at(1);
  for (const std::string& label : std::vector<std::string>{"main", "chat", core::serial::window_label("/dev/ttyACM1")}) {
    SCOPED_TRACE(label);
    auto execute = cap.match_grants("plugin:shell|execute", label, true);
    ASSERT_TRUE(execute.has_value());
    // Both execute grants match, and the unscoped one adds nothing to the combined scope, which
    // therefore equals the sidecar entry alone.
    EXPECT_EQ(execute->size(), 2u);
    EXPECT_EQ(cap.scope_for_call(*execute), sidecar);
    for (const auto& [key, list] : cap.grants) {
      if (key == "plugin:shell|execute") continue;
      auto matched = cap.match_grants(key, label, true);
      // Each key covers the same windows, so all of them match for these labels, and any scope
      // found here would have leaked from execute.
      ASSERT_TRUE(matched.has_value()) << key;
      EXPECT_EQ(cap.scope_for_call(*matched), vorel::Scope{}) << key;
    }
  }
}

TEST(SemVer, ParsesStrictSemanticVersions) {
  struct Valid {
    std::string_view text;
    std::uint64_t major, minor, patch;
    std::string_view pre, build;
  };
  // These sit at the edges of the grammar: hyphens inside identifiers, "0a" allowed because it is
  // not purely numeric, leading zeros allowed in build data, and the largest 64-bit number as a
  // major version.
  const Valid valid[] = {
      {"1.0.0-rc.7", 1, 0, 0, "rc.7", ""},
      {"0.0.0", 0, 0, 0, "", ""},
      {"10.20.30+build.5", 10, 20, 30, "", "build.5"},
      {"1.2.3-alpha-1.0a+001.x-y", 1, 2, 3, "alpha-1.0a", "001.x-y"},
      {"18446744073709551615.0.1", 18446744073709551615ull, 0, 1, "", ""},
  };
  for (const auto& v : valid) {
    SCOPED_TRACE(v.text);
    auto s = app::context::parse_semver(v.text);
    EXPECT_EQ(s.major, v.major);
    EXPECT_EQ(s.minor, v.minor);
    EXPECT_EQ(s.patch, v.patch);
    EXPECT_EQ(s.pre, v.pre);
    EXPECT_EQ(s.build, v.build);
  }
  // Counterparts of the accepted cases: "01" is refused as a core number and as a numeric
  // pre-release identifier, and 18446744073709551616 is one more than 64 bits can hold.
  // Surrounding spaces are not trimmed.
  for (std::string_view bad : {"", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "1..0", "v1.0.0", "1.0.0-", "1.0.0-01",
                               "1.0.0-rc..7", "1.0.0+", "1.0.0+a_b", "1.0.0-rc.7 ", " 1.0.0", "-1.0.0",
                               "18446744073709551616.0.0", "1.0.x"}) {
    EXPECT_THROW(app::context::parse_semver(bad), std::invalid_argument) << "'" << bad << "'";
  }
}

}  // namespace
