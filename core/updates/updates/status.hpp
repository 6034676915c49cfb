// The update picture that the update watcher publishes: the state of each of
// the three things kept current (the product CLI, the VM image, the
// application itself), when the last refresh finished, and how the CLI was
// installed. Written to the pages as JSON, never read back.
//
//   UpdatesSnapshot s{.cli_install = CliInstallKind::Direct};
//   s.cli = UpdateStatus::update_available("0.40.1", "v0.41.0");
//   nlohmann::ordered_json j = s;
//   // {"cli":{"kind":"update_available","installed":"0.40.1","latest":"v0.41.0"},
//   //  "vm":{"kind":"unknown"},"desktop":{"kind":"unknown"},"cli_install":{"kind":"direct"}}
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/foundation/json/reader.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace core::updates {

// The state of one component: {"kind": ..., then the variant's fields}.
struct UpdateStatus {
  struct Unknown {  // "unknown": not yet known
    bool operator==(const Unknown&) const = default;
  };
  struct UpToDate {  // "up_to_date"
    std::string version;
    bool operator==(const UpToDate&) const = default;
  };
  struct UpdateAvailable {                     // "update_available"
    std::optional<std::string> installed;      // written as null when absent
    std::string latest;                        //
    std::optional<time::UtcTime> released_at;  // left out when absent
    bool operator==(const UpdateAvailable&) const = default;
  };
  struct Failed {  // "error": the check failed
    std::string message;
    bool operator==(const Failed&) const = default;
  };

  std::variant<Unknown, UpToDate, UpdateAvailable, Failed> value;

  static UpdateStatus unknown() { return {Unknown{}}; }
  static UpdateStatus up_to_date(std::string version) { return {UpToDate{std::move(version)}}; }
  static UpdateStatus update_available(std::optional<std::string> installed, std::string latest,
                                       std::optional<time::UtcTime> released_at = std::nullopt) {
    return {UpdateAvailable{std::move(installed), std::move(latest), released_at}};
  }
  static UpdateStatus error(std::string message) { return {Failed{std::move(message)}}; }

  // "unknown", "up_to_date", "update_available" or "error".
  std::string_view kind() const;

  bool operator==(const UpdateStatus&) const = default;
};

void to_json(nlohmann::ordered_json& j, const UpdateStatus& status);

// How the product CLI in use was installed: {"kind": "homebrew" | "direct" | "bundled"}.
enum class CliInstallKind { Homebrew, Direct, Bundled };

inline constexpr std::array<std::string_view, 3> kCliInstallKindNames = {"homebrew", "direct", "bundled"};

void to_json(nlohmann::ordered_json& j, CliInstallKind kind);

// The whole picture; keys in the order of the members, "last_checked_at"
// left out until a refresh has finished.
struct UpdatesSnapshot {
  UpdateStatus cli = UpdateStatus::unknown();
  UpdateStatus vm = UpdateStatus::unknown();
  UpdateStatus desktop = UpdateStatus::unknown();
  std::optional<time::UtcTime> last_checked_at = std::nullopt;
  CliInstallKind cli_install = CliInstallKind::Direct;

  bool operator==(const UpdatesSnapshot&) const = default;
};

void to_json(nlohmann::ordered_json& j, const UpdatesSnapshot& snapshot);

// One of the three components, for the apply flow; as a command argument
// "cli", "vm" or "desktop".
enum class Component { Cli, Vm, Desktop };

inline constexpr std::array<std::string_view, 3> kComponentNames = {"cli", "vm", "desktop"};

void to_json(nlohmann::ordered_json& j, Component component);

}  // namespace core::updates

namespace core::json {

template <>
struct Reader<updates::Component> {
  static updates::Component read(const nlohmann::json& v) {
    return read_enum<updates::Component>(v, updates::kComponentNames);
  }
};

}  // namespace core::json
