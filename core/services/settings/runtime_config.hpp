// The product CLI's VM configuration keys (`runtime.cpus`,
// `runtime.memory_mib`, `idle.hibernate_after_secs`), read and set by running
// `lunaric vm config get|set`. Each run is a child in its own process group
// with a time limit; at the limit the whole group is killed and reaped. No
// runtime thread is blocked.
//
//   auto cpus = co_await settings::read_runtime_int(binary, "runtime.cpus");  // nullopt: no value
//   co_await settings::write_runtime_int(binary, "runtime.cpus", 4);          // SettingsError
//
// `binary` is the CLI that the locator found (nullopt: none); the process's
// environment is inherited unchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/rt/runtime.hpp"
#include "core/services/settings/settings_file.hpp"

namespace core::settings {

inline constexpr rt::Duration kRuntimeConfigLimit = std::chrono::seconds(30);
// A reply longer than this is no reply.
inline constexpr std::size_t kRuntimeReplyMax = 64 * 1024;

// The value of a `vm config get ... --output json` reply: one JSON value
// (white space after it allowed) whose member `value` is an integer from 0 to
// 4294967295, or a string of ASCII digits with an optional leading "+" in
// that range. Anything else (negative, fractional, too large, another type,
// a missing member, text that is not one JSON value) gives nothing.
std::optional<std::uint32_t> parse_runtime_int_reply(std::string_view reply);

// Runs `<binary> vm config get <key> --output json` (stdin and stderr on
// /dev/null) and gives the reply's value. Nothing when `binary` is nullopt,
// the run cannot start, ends with any status but 0 (a signal included),
// prints more than kRuntimeReplyMax bytes or outlasts `limit`.
rt::Task<std::optional<std::uint32_t>> read_runtime_int(std::optional<std::filesystem::path> binary,
                                                        std::string key, rt::Duration limit = kRuntimeConfigLimit);

// Runs `<binary> vm config set <key> <value>` (all three streams on
// /dev/null). Throws SettingsError:
//   "`lunaric` CLI not found on PATH — install via Homebrew or run `cargo install lunaric-cli`"
//                                                       binary is nullopt
//   "spawn lunaric vm config set: {os error}"           the run cannot start
//   "lunaric vm config set {key} {value} exited Some(N)" (None for a signal)
//   "lunaric vm config set {key} {value} timed out after {seconds} s"
rt::Task<void> write_runtime_int(std::optional<std::filesystem::path> binary, std::string key, std::uint32_t value,
                                 rt::Duration limit = kRuntimeConfigLimit);

}  // namespace core::settings
