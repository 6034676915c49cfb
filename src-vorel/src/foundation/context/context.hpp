// The application's built-in context: identity, package information, the
// windows "main" and "chat", the default window icon, the update channel, the
// front-end files of dist/ and the window capability. Assembled in code at
// start-up; nothing is read from a file.
//
//   int main() {
//     vorel::Context context = app::context::build_on_context_thread();
//     ...  // build the shell with it
//   }
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorel/context.hpp"

namespace app::context {

inline constexpr std::string_view kIdentifier = "com.corvane.lunaricdesktop";
inline constexpr std::string_view kProductName = "Lunaric";
inline constexpr std::string_view kVersion = "1.0.0-rc.7";

// Path of the update manifest on the release host.
inline constexpr std::string_view kUpdateManifestPath = "/releases/desktop-vorel/latest.json";

// What packaging installs: the icons (relative to src-vorel/) and the two
// sidecar programs placed beside the executable (from src-vorel/binaries/).
inline constexpr std::array<std::string_view, 5> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
inline constexpr std::array<std::string_view, 2> kExternalBinaries = {"binaries/lunaric", "binaries/lunaric-node"};

// The thread that builds the context, and its stack.
inline constexpr std::string_view kContextThreadName = "generated vorel context creation";
inline constexpr std::size_t kContextThreadStackSize = 8 * 1024 * 1024;

// The files of dist/, packed at build time.
vorel::AssetTable dist_assets();
// 32 x 32 RGBA pixels made at build time from icons/32x32.png.
vorel::Icon default_window_icon();
// The application icon: 128 x 128 RGBA pixels made at build time from
// icons/128x128.png, the main window's icon.
vorel::Icon app_icon();

// The "updater" plugin section: {"active", "endpoints", "pubkey"}, from the
// release host and public key chosen when the program was configured.
nlohmann::ordered_json updater_settings();

// Grants of the shell's built-in operations to the windows "chat", "main" and
// every "serial-monitor::" window, with the sidecar allowance on
// "plugin:shell|execute" (scope 1).
vorel::Capability window_capability();

// A semantic version ("1.0.0-rc.7"); throws std::invalid_argument when the
// text is not one.
vorel::SemVer parse_semver(std::string_view text);

// The whole context over `assets`. Throws when a built-in value does not parse.
vorel::Context generate_context(vorel::AssetTable assets);
vorel::Context generate_context();  // over dist_assets()

// Runs `make` on a thread named after kContextThreadName (cut to the 15
// bytes a thread name holds) with an 8 MiB stack, waits for it and returns
// its context. When the thread cannot be started, writes "unable to create
// thread with 8MiB stack: " and the system's error on standard error; when
// `make` throws, writes "the generated Vorel `Context` panicked during
// creation"; either way the process exits with status 101.
vorel::Context build_on_context_thread(const std::function<vorel::Context()>& make);
// The same for generate_context, with dist_assets() taken on the calling thread.
vorel::Context build_on_context_thread();

}  // namespace app::context
