/*
 * Answers the pages' questions about the stored sign-ins and switches the active one. The command
 * coroutines leave the file work to helpers on the blocking pool, so the runtime's threads do not
 * wait on the disk. A helper's exception passes through the await to the caller, and a switch
 * announces the reloaded profile only after its helper has succeeded.
 */
#include "connect/connect/profiles.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/bridges/emit.hpp"

namespace app::connect {

namespace cc = core::connect_credentials;
using nlohmann::ordered_json;

namespace {

ordered_json read_active_profile() { return profile_payload(cc::load_profile(cc::default_credentials_path())); }

ordered_json read_profile_list() {
  ordered_json out = ordered_json::array();
  for (const auto& summary : cc::load_all_profiles(cc::default_credentials_path())) out.push_back(summary);
  return out;
}

// The switch and the reload, on the blocking pool; the reloaded profile.
ordered_json switch_and_reload(const std::string& name) {
  // Looked up once, so the switch and the reload work on the same file.
  const auto path = cc::default_credentials_path();
  cc::switch_profile(path, name);
  try {
    return profile_payload(cc::load_profile(path));
  } catch (const cc::CredentialsError& e) {
    // The file already names the new profile here; the prefix tells this failure from one of the
    // switch itself.
    throw cc::CredentialsError(fmt::format("reload profile: {}", e.what()));
  }
}

constexpr commands::Command kProfileCommands[] = {
    {.name = "get_connect_profile", .task = get_connect_profile},
    {.name = "get_connect_profiles", .task = get_connect_profiles},
    {.name = "connect_switch_profile", .task = connect_switch_profile},
};

}  // namespace

ordered_json profile_payload(const std::optional<cc::ConnectProfile>& profile) {
  return profile ? ordered_json(*profile) : ordered_json(nullptr);
}

core::rt::Task<ordered_json> get_connect_profile(commands::Call call) {
  (void)call;
  co_return co_await core::rt::spawn_blocking(read_active_profile);
}

core::rt::Task<ordered_json> get_connect_profiles(commands::Call call) {
  (void)call;
  co_return co_await core::rt::spawn_blocking(read_profile_list);
}

core::rt::Task<ordered_json> connect_switch_profile(commands::Call call) {
  // A missing argument throws here, before the file is touched.
  auto name = call.args.required<std::string>("profileName");
  auto job = [name] { return switch_and_reload(name); };
  ordered_json profile = co_await core::rt::spawn_blocking(job);
  bridges::emit_quietly(bridges::emitter_of(call.app), kProfileChangedEvent, profile);
  co_return ordered_json(nullptr);
}

commands::CommandList profile_commands() { return kProfileCommands; }

}  // namespace app::connect
