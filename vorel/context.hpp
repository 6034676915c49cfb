// The application context the shell runs from: identity, package
// information, window definitions, the default window icon, the plugin
// settings, the front-end asset table and the window capability. Built once
// before the shell starts, read-only afterwards (safe to read from any
// thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorel/assets/asset_table.hpp"
#include "vorel/capability/capability.hpp"

namespace vorel {

struct Identity {
  std::string product_name;  // "Lunaric"
  std::string version;       // "1.0.0-rc.7"
  std::string identifier;    // reverse-DNS application id; names the data directory and the D-Bus name
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // "rc.7"
  std::string build;  // build metadata
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// One window made at start-up. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  std::string url;  // a path of the asset table, "index.html"
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool create = true;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool focus = true;
  // The label of a window made earlier whose web process this window's page
  // runs in: one process less (a hidden window costs little), at the price of
  // sharing its fate. Empty, or no such window: a web process of its own.
  std::string share_web_process_with;
};

// 8-bit RGBA pixels, row by row.
struct Icon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

struct Context {
  Identity identity;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  Icon default_window_icon;
  // Plugin settings by plugin name, e.g. "updater" -> {"active", "endpoints", "pubkey"}.
  nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
  AssetTable assets;
  Capability capability;
};

}  // namespace vorel
