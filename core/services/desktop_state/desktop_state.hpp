// The few facts about the desktop application itself that survive a restart:
// whether the first-run guidance was finished or dismissed, for which cloud
// accounts, whether without a VM, and the answers to permission prompts. Kept
// in desktop_state.json as pretty JSON with all six keys in declaration order.
//
//   auto state = desktop_state::load(path);  // never fails: defaults instead
//   state.record_completion(account, vm_present);
//   desktop_state::save(path, state);        // throws desktop_state::Error
//
// Reading is strict: a key given twice at any depth, a value of the wrong
// type (null for a boolean, a status other than the three), or anything after
// the object makes the whole file invalid, which loads as the default state.
// Missing keys take their defaults; unknown keys are ignored and dropped at
// the next save. Nothing is cached and there is no lock: callers serialize
// their load-change-save cycles.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/base/error.hpp"
#include "core/foundation/json/reader.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace core::desktop_state {

// A failed save, worded "{strerror} (os error {errno})".
class Error : public core::Error {
 public:
  using core::Error::Error;
};

enum class PermissionStatus { NotRequested, Granted, Denied };
inline constexpr std::array<std::string_view, 3> kPermissionStatusNames = {"not_requested", "granted", "denied"};

struct DesktopState {
  bool onboarding_dismissed = false;
  // Set by nothing in the application; a stored value is carried over.
  std::optional<time::UtcTime> last_update_check_at;
  bool first_run_completed = false;
  // Insertion order, no duplicates.
  std::vector<std::string> onboarded_accounts;
  bool onboarded_without_vm = false;
  std::map<std::string, PermissionStatus> permissions;

  // Sets first_run_completed; appends the account unless already listed.
  void mark_onboarded(std::optional<std::string_view> account);
  // Clears first_run_completed; removes the account, or every account when
  // none is given.
  void reset_onboarded(std::optional<std::string_view> account);
  // mark_onboarded, then onboarded_without_vm = !vm_present.
  void record_completion(std::optional<std::string_view> account, bool vm_present);
  // Whether the first run counts as done for the account (or, without one,
  // at all), given whether the VM is installed now.
  bool first_run_satisfied(std::optional<std::string_view> account, bool vm_present) const;

  bool operator==(const DesktopState&) const = default;
};

// The state in `path`, or the default state when the file is missing,
// unreadable or invalid.
DesktopState load(const std::filesystem::path& path);

// Creates the parent directories, writes the file format to the sibling
// with the extension "json.tmp", flushes it to the disk, renames it over
// `path` and flushes the directory, so that neither a crash nor a power loss
// leaves an empty or partial file. Throws Error with the first failing
// step's OS error; a failure before the rename leaves the target as it was,
// a failure to flush the directory after it is reported all the same.
void save(const std::filesystem::path& path, const DesktopState& state);

void to_json(nlohmann::ordered_json& j, PermissionStatus status);
void to_json(nlohmann::json& j, PermissionStatus status);
void to_json(nlohmann::ordered_json& j, const DesktopState& state);
void to_json(nlohmann::json& j, const DesktopState& state);

}  // namespace core::desktop_state

namespace core::json {

template <>
struct Reader<desktop_state::PermissionStatus> {
  static desktop_state::PermissionStatus read(const nlohmann::json& v) {
    return read_enum<desktop_state::PermissionStatus>(v, desktop_state::kPermissionStatusNames);
  }
};

template <>
struct Reader<desktop_state::DesktopState> {
  static desktop_state::DesktopState read(const nlohmann::json& v);
};

}  // namespace core::json
