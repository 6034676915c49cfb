// One run of a child program to its end, with its standard output and
// standard error captured whole as bytes (nothing decoded, nothing split).
// For short question-and-answer commands of the product CLI whose reply is
// read only once the program has ended.
//
//   auto run = co_await cli::run_captured({.program = cli, .args = {...}, .cwd = dir,
//                                          .in = rt::Stdio::Null}, 60s);
//   if (run.status.success()) use(run.out);          // CapturedRunError on failure
//
// The child leads its own process group and both output streams are piped,
// whatever `command` says of them. No runtime thread is blocked. Every run has a
// time limit: at the limit the child's whole process group gets SIGKILL and
// the child is reaped before the failure is thrown. Each stream may bring at
// most `max_bytes`; one byte more kills the group in the same way, and the
// run fails once the child has been reaped. A child that has exited is read
// once both streams have ended, or 250 ms after its exit when something it
// left behind still holds them open.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "core/foundation/base/error.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::cli {

// More than any reply of the product CLI; keeps a runaway child from
// filling memory.
inline constexpr std::size_t kCapturedStreamMax = std::size_t{4} << 20;

struct CapturedRun {
  std::string out;  // standard output, as written
  std::string err;  // standard error, as written (its tail when err_cut)
  rt::ExitStatus status;
  bool err_cut = false;  // earlier bytes of standard error were dropped (CaptureCaps::err_keeps_tail)
  bool out_cut = false;  // the same for standard output (CaptureCaps::out_keeps_tail)
};

// How much of each stream a run may bring. Past `out_max` (or `err_max`) the
// group is killed and the run fails; with `out_keeps_tail` (or
// `err_keeps_tail`) the stream is read to its end instead, keeping only its
// last `out_max` (`err_max`) bytes.
struct CaptureCaps {
  std::size_t out_max = kCapturedStreamMax;
  std::size_t err_max = kCapturedStreamMax;
  bool err_keeps_tail = false;
  bool out_keeps_tail = false;
};

// Why a run gave no CapturedRun. what() is a plain description for logs;
// callers word their own texts from kind(), os_error() and stream().
class CapturedRunError : public core::Error {
 public:
  enum class Kind {
    SpawnFailed,    // the program could not be started; os_error() is the errno
    WaitFailed,     // waiting for its end failed; os_error() is the errno
    TimedOut,       // the time limit passed
    OutputTooLong,  // stream() brought more than the cap
  };

  CapturedRunError(Kind kind, std::string what, int os_error = 0, std::string stream = {})
      : core::Error(std::move(what)), kind_(kind), os_error_(os_error), stream_(std::move(stream)) {}

  Kind kind() const { return kind_; }
  int os_error() const { return os_error_; }
  // "standard output" or "standard error" for OutputTooLong, else empty.
  const std::string& stream() const { return stream_; }

 private:
  Kind kind_;
  int os_error_;
  std::string stream_;
};

// Runs `command` (its `out` and `err` are set to pipes and
// `own_process_group` to true) and gives both streams and the exit status.
// Throws CapturedRunError, what() being:
//   SpawnFailed    "spawn: {os error}"
//   WaitFailed     "wait: {os error}"
//   TimedOut       "timed out after {seconds_text(limit)} s"
//   OutputTooLong  "{stream} longer than {max_bytes} bytes"
rt::Task<CapturedRun> run_captured(rt::ChildSpec command, rt::Duration limit,
                                   std::size_t max_bytes = kCapturedStreamMax);
// The same with a cap of its own for each stream; OutputTooLong names the
// stream's own cap.
rt::Task<CapturedRun> run_captured(rt::ChildSpec command, rt::Duration limit, CaptureCaps caps);
// The same with `input` written to the child's standard input (a pipe),
// which is then closed. A child that does not read it all (or closes it
// early) is not a failure: its exit status tells. The input shares the
// time limit.
rt::Task<CapturedRun> run_captured(rt::ChildSpec command, rt::Duration limit, CaptureCaps caps, std::string input);

// A time limit in seconds as messages write it: "60", "0.3".
std::string seconds_text(rt::Duration limit);

}  // namespace core::cli
