// The pages' commands over the cloud sign-ins of the product CLI: the active
// profile, the profile list and the switch of the active profile, each on the
// credentials file that core::connect_credentials::default_credentials_path
// gives at the time of the call. Failures are the module's texts, unchanged.
//
//   static const CommandTable table({connect::profile_commands(), ...});
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "foundation/commands/command.hpp"
#include "core/connect/connect_credentials/connect_credentials.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace app::connect {

// The event that carries the active profile (or null) to the pages.
inline constexpr const char* kProfileChangedEvent = "connect-profile-changed";

// The active profile as the pages get it: the profile's JSON, or null.
nlohmann::ordered_json profile_payload(const std::optional<core::connect_credentials::ConnectProfile>& profile);

// Command `get_connect_profile`: the ConnectProfile, or null when there is
// no active profile. Fails with "read {}: {}" or "parse {}: {}".
core::rt::Task<nlohmann::ordered_json> get_connect_profile(commands::Call call);

// Command `get_connect_profiles`: array of ProfileSummary, the default first
// (possibly empty). Fails as get_connect_profile.
core::rt::Task<nlohmann::ordered_json> get_connect_profiles(commands::Call call);

// Command `connect_switch_profile` {profileName}: null once the file names
// the profile as default; then emits "connect-profile-changed" with the
// reloaded profile. Fails with switch_profile's texts, or with
// "reload profile: {}" (and no event) when the rewritten file cannot be read.
core::rt::Task<nlohmann::ordered_json> connect_switch_profile(commands::Call call);

// The three commands.
commands::CommandList profile_commands();

}  // namespace app::connect
