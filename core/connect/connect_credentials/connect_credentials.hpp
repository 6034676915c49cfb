// The cloud service's sign-ins as the product CLI keeps them: the file
// `credentials.json` of named profiles, one of them the default (the active
// account). The CLI writes the file when the user signs in or out; this
// module finds it, reads the active profile and the profile list from it, and
// switches the active profile, the one write the program makes to it.
//
//   auto path = default_credentials_path();          // computed afresh each call
//   std::optional<ConnectProfile> p = load_profile(path);
//   std::vector<ProfileSummary> all = load_all_profiles(path);  // default first
//   switch_profile(path, "work");                    // keeps every other key
//
// Every failure is a CredentialsError whose text the pages show:
//   "read {path}: {os error}"     the file cannot be read (a missing file is no
//                                 error for the two readers)
//   "parse {path}: {reader}"      not JSON, or a known key missing ("missing
//                                 field `api_url`"), repeated ("duplicate
//                                 field `user`") or of the wrong type
//                                 ("invalid type: string \"x\", expected
//                                 struct PersistedConfig")
// Files over 4 MiB are refused with the system's text for EFBIG.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/base/error.hpp"

namespace core::connect_credentials {

class CredentialsError : public core::Error {
 public:
  using core::Error::Error;
};

// The name of the credentials file inside its directory.
inline constexpr std::string_view kCredentialsFileName = "credentials.json";

// The active profile. As JSON: profile_name, user_name, user_email, api_url,
// organization_id (left out when there is none), initial, in this order.
struct ConnectProfile {
  std::string profile_name;  // the file's default_profile
  std::string user_name;     // may be empty
  std::string user_email;    // may be empty
  std::string api_url;
  std::optional<std::string> organization_id;
  std::string initial;  // the avatar letter(s), see avatar_initial

  bool operator==(const ConnectProfile&) const = default;
};
void to_json(nlohmann::ordered_json& out, const ConnectProfile& profile);

// One profile of the list: {name, api_url}. No flag marks the default; the
// pages compare `name` with the active profile's `profile_name`.
struct ProfileSummary {
  std::string name;
  std::string api_url;

  bool operator==(const ProfileSummary&) const = default;
};
void to_json(nlohmann::ordered_json& out, const ProfileSummary& summary);

// "credentials.json" in "lunaric-connect" under the user's configuration
// directory: $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config (the account's home directory when HOME is unset or empty).
// With no home directory at all: $HOME (or "/") joined with
// ".config/lunaric-connect/credentials.json". Never fails.
std::filesystem::path default_credentials_path();

// The default profile, or nullopt when the file does not exist, `profiles`
// is empty or `default_profile` names no profile. Throws CredentialsError.
std::optional<ConnectProfile> load_profile(const std::filesystem::path& path);

// Every profile: the default first, then the others by name in byte order.
// A missing file gives an empty list. Throws CredentialsError, with the same
// texts as load_profile (a file without `default_profile` cannot be listed).
std::vector<ProfileSummary> load_all_profiles(const std::filesystem::path& path);

// The avatar letter: the full Unicode upper-case mapping of the first
// character of `name`, or of `email` when the name is empty ("ß" gives "SS");
// "?" when both are empty. Nothing is trimmed. Independent of the locale.
std::string avatar_initial(std::string_view name, std::string_view email);

// How many times switch_profile starts over when the file changes under it.
inline constexpr int kSwitchAttempts = 5;

// Test seams of switch_profile; production calls leave them empty.
struct SwitchHooks {
  // Right after the temporary file is created, before its first byte.
  std::function<void(const std::filesystem::path& temporary)> created;
  // After the temporary file is written and flushed, before the file is read
  // again to see whether someone else rewrote it.
  std::function<void()> before_rename;
  int attempts = kSwitchAttempts;
};

// Makes `name` the default profile. The file is read and edited as a generic
// JSON document, so every key, known or not, survives; it is written back
// with sorted keys and two-space indentation through a new temporary file
// beside it (mode 0600 from its creation, a unique name, flushed to disk)
// renamed over it. Just before the rename the file is read again: when
// someone else (the CLI signing in or out) rewrote it meanwhile, the switch
// starts over on the new content. A temporary file never outlives a failure.
// Throws CredentialsError:
//   "read {path}: {}" (a missing file included), "parse {path}: {}",
//   "credentials.json is not an object", "profile '{name}' not found",
//   "serialize: {}", "write tmp: {}", "chmod tmp: {}", "rename: {}",
//   "credentials.json kept changing while switching to profile '{name}'; try again"
void switch_profile(const std::filesystem::path& path, std::string_view name, const SwitchHooks& hooks = {});

}  // namespace core::connect_credentials
