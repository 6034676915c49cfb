// The QEMU machine protocol (QMP) client of the VM supervisor. Each call opens
// its own connection to QEMU's monitor socket, reads the greeting, negotiates
// capabilities, sends one command, reads its reply and closes the connection:
// no persistent connection and no state between calls.
//
//   std::optional<bool> paused = co_await qemu::qmp_paused(dir.qmp_socket());
//   co_await qemu::qmp_send_oneshot(dir.qmp_socket(), "stop");  // throws QmpError
//   co_await qemu::qmp_cont(dir.qmp_socket());
//
// Asynchronous events (lines with an "event" member) that QEMU sends while
// the reply is awaited are skipped within the call's time limit, and a line
// longer than kQmpMaxLine bytes fails the exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/foundation/base/error.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::qemu {

// The error of a command; its text is the one the callers pass on.
class QmpError : public core::Error {
 public:
  using core::Error::Error;
};

// The overall limits of one exchange, connection included.
inline constexpr std::chrono::milliseconds kQueryTimeLimit{500};
inline constexpr std::chrono::milliseconds kCommandTimeLimit{2000};

// The longest line accepted from QEMU, line feed not counted.
inline constexpr std::size_t kQmpMaxLine = 1024 * 1024;

// The text of a line longer than kQmpMaxLine, as the E of the error texts.
std::string line_too_long_text();

// Whether the VM is paused ("query-status" reports status "paused"); nullopt
// when there is no answer: no socket file, a failed or timed-out exchange, or
// a reply without a string `return.status`. Never throws, logs nothing.
rt::Task<std::optional<bool>> qmp_paused(std::filesystem::path socket);

// Sends `command` (inserted into {"execute":"..."} unchanged) and succeeds
// unless the reply has a top-level "error" member. Throws QmpError with the
// texts "qmp connect: E", "qmp banner: E", "qmp negotiate: E",
// "qmp negotiate read: E", "qmp send C: E", "qmp C read: E", "qmp C parse: E",
// "qmp C returned error: <reply as compact JSON>", "qmp C timed out".
rt::Task<void> qmp_send_oneshot(std::filesystem::path socket, std::string command);

// qmp_send_oneshot with "cont" (wake a paused VM).
rt::Task<void> qmp_cont(std::filesystem::path socket);

}  // namespace core::qemu
