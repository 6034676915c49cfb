// Small I/O and text helpers shared by the stand-in's commands.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fake_lunaric {

// A mistake in the test's instructions (a bad scenario line or value).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes every byte to `fd`, retrying short writes; gives up silently when
// the reader has gone.
void write_all(int fd, std::string_view bytes);

// The value of an environment variable, or nullopt when unset.
std::optional<std::string> env(const char* name);

// Decodes \\ \n \r \t \0 \e and \xHH; any other backslash sequence is a
// UsageError.
std::string decode_escapes(std::string_view text);

// Pairs of hexadecimal digits to bytes; spaces between pairs are allowed.
std::string decode_hex(std::string_view hex);

// A whole non-negative decimal number, or a UsageError naming `what`.
long long parse_number(std::string_view text, std::string_view what);

// Replaces `path` with `content` through a temporary sibling and a rename,
// so a reader sees the old file or the whole new one.
void write_file_whole(const std::string& path, std::string_view content);

// Sleeps `ms` milliseconds (nothing for 0), resuming after signals that
// return.
void pause_ms(long long ms);

// Whether process `pid` runs: it exists (or is another user's) and is not a
// zombie nobody reaps (an orphaned daemon still answers kill(pid, 0)).
bool running(int pid);

// Ends process `pid`: SIGTERM, then SIGKILL once `grace` has passed, then
// waits up to 3 s more; true once it has ended. The process is held by a
// pidfd from the start, so a pid that goes to another process meanwhile is
// never signalled.
bool end_process(pid_t pid, std::chrono::milliseconds grace);

// From now on SIGINT writes `message` (kept by the callee) to stderr and
// ends the process with `code` at once, wherever it is.
void exit_on_sigint(std::string_view message, int code);

}  // namespace fake_lunaric
