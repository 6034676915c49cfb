// One serial device on the host (a USB serial adapter such as /dev/ttyUSB0),
// supervised: a SerialMonitor opens it raw at a baud rate, reads it without
// end, hands every chunk it receives to any number of subscribers, keeps the
// last 128 KiB as a capture for late readers, writes bytes on request and
// rides out unplugging by looking for the device again every 500 ms. Its
// state is a latest-value channel; what happens to the device is told as
// banner lines inside its own output, so every viewer sees it. A monitor
// whose device has not opened for 5 minutes, with nobody subscribed to its
// output and nobody reading its capture all that time, stops looking: it
// ends as close() ends it.
//
//   auto monitor = SerialMonitor::start("/dev/ttyUSB0", 115200);
//   auto out = monitor->subscribe_output();          // chunks from now on
//   co_await monitor->write("help\r");
//   auto text = co_await monitor->capture_tail(8192, false);
//   monitor->close();                                // disconnected until switch_device
//
// Handles are shared pointers; two handles are the same monitor when they
// point at the same object. The supervising task holds the monitor too, so a
// monitor lives until it is closed and every handle is gone; its channels
// close then.
//
// Banners (each "── {} ──" and CR LF, "─" being U+2500 and "—" U+2014):
//   "connected to {path} @ {baud} baud"                      device opened
//   "{path} not present ({reason}) — waiting for replug"      node missing, once per absence of a path
//   "open({path}) failed: {reason}"                           any other open failure, each attempt
//   "device disappeared — waiting for replug"                 reading ended without a stop
//   "async fd setup failed: {reason} — bailing"               the device could not be watched
//   "set baud {baud} failed: {reason}"                        a rate the open device refused
//   "no device and nobody reading for {n} s — stopped looking" unattended, see above
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/foundation/base/error.hpp"
#include "core/foundation/rt/async_mutex.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "core/foundation/rt/fd.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/task_handle.hpp"
#include "core/foundation/rt/watch.hpp"

namespace core::serial_monitor {

inline constexpr std::size_t kOutputCapacity = 1024;    // chunks per output receiver
inline constexpr std::size_t kCaptureLimit = 131072;    // bytes kept for replay
inline constexpr std::size_t kReadSize = 4096;          // largest chunk
inline constexpr std::chrono::milliseconds kRetryInterval{500};
// How long a monitor looks for a device that does not open while nobody
// subscribes to its output or reads its capture.
inline constexpr std::chrono::minutes kUnattendedLimit{5};

// A failure reported to the caller, with the text the user sees.
class SerialError : public core::Error {
 public:
  using core::Error::Error;
};

// JSON: {"kind":"disconnected"|"connecting"|"connected"|"waiting_for_replug"|"error"},
// with "message" after "kind" only for "error".
struct SerialState {
  struct Disconnected {
    bool operator==(const Disconnected&) const = default;
  };
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  struct Connected {
    bool operator==(const Connected&) const = default;
  };
  struct WaitingForReplug {
    bool operator==(const WaitingForReplug&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  std::variant<Disconnected, Connecting, Connected, WaitingForReplug, Error> value;

  static SerialState disconnected() { return {Disconnected{}}; }
  static SerialState connecting() { return {Connecting{}}; }
  static SerialState connected() { return {Connected{}}; }
  static SerialState waiting_for_replug() { return {WaitingForReplug{}}; }
  static SerialState error(std::string message) { return {Error{std::move(message)}}; }

  // The JSON `kind`.
  std::string_view kind() const;
  bool operator==(const SerialState&) const = default;
};

void to_json(nlohmann::ordered_json& j, const SerialState& state);
void to_json(nlohmann::json& j, const SerialState& state);

// One chunk of the output: the bytes of one read (1 to 4,096) or one banner.
struct SerialBytes {
  std::shared_ptr<const std::string> bytes;
};

inline std::string_view chunk_bytes(const SerialBytes& chunk) {
  return chunk.bytes ? std::string_view(*chunk.bytes) : std::string_view();
}

// The last `limit` bytes of a stream. Appending costs a copy of the bytes;
// the kept tail is moved to the front once per `limit` bytes appended.
class Capture {
 public:
  explicit Capture(std::size_t limit = kCaptureLimit);
  void append(std::string_view bytes);
  // The kept bytes, oldest first; valid until the next change.
  std::string_view view() const;
  void clear() { buf_.clear(); }

 private:
  std::size_t limit_;
  std::string buf_;
};

class SerialMonitor : public std::enable_shared_from_this<SerialMonitor> {
  struct Private {};

 public:
  // Starts supervising `path` at `baud` and returns at once; the state is
  // disconnected until the first attempt begins. Device failures never
  // throw: they show in the state and the banners.
  static std::shared_ptr<SerialMonitor> start(std::string path, std::uint32_t baud,
                                              rt::Duration unattended_limit = kUnattendedLimit);

  SerialMonitor(Private, std::string path, std::uint32_t baud, rt::Duration unattended_limit);
  ~SerialMonitor();
  SerialMonitor(const SerialMonitor&) = delete;
  SerialMonitor& operator=(const SerialMonitor&) = delete;

  rt::Task<std::string> path() const;
  rt::Task<std::uint32_t> baud() const;

  // Sets the rate: an open device is reconfigured at once, and every later
  // open uses it. A rate the open device refuses leaves device and stored
  // rate as they were, writes the set-baud banner and throws SerialError
  // "set baud {}: {}" (the rate, the configuration's text, e.g.
  // "set baud 0: invalid baud rate: 0"); rate 0 is refused always.
  rt::Task<void> set_baud(std::uint32_t baud);

  SerialState state() const;
  // Closed, or stopped looking for want of anyone reading: nothing runs
  // until switch_device.
  bool stopped() const;
  // Chunks sent from now on; a receiver 1,024 chunks behind loses the
  // oldest and is told how many.
  rt::Broadcast<SerialBytes>::Receiver subscribe_output();
  // The current state counts as seen.
  rt::Watch<SerialState>::Receiver subscribe_state();

  // True when every byte was written to the device (at once for no bytes).
  // False when no device is open, when the device is closed or replaced
  // before the last byte, or on a write error; bytes already written stay
  // written. Writes do not interleave: each waits for the one before it. A
  // device that takes no more is retried every 1 ms for as long as it stays
  // open. Nothing written is echoed into the output.
  rt::Task<bool> write(std::string bytes);

  // Moves the monitor to `path` (its own path reopens the device): the open
  // device is closed, the state goes connecting, and the device at `path`
  // is opened within 500 ms. A closed monitor comes back to life.
  rt::Task<void> switch_device(std::string path);

  // Stops the monitor: the device is closed, the state is disconnected and
  // the supervising task ends. switch_device revives it.
  void close();

  // The last `n` bytes of the capture cut to start at a line (aligned_tail),
  // or all of it when it holds no more than `n`; then empties the capture
  // when `clear`, with no byte arriving in between.
  rt::Task<std::string> capture_tail(std::size_t n, bool clear);
  // capture_tail without clearing; everything without `n`.
  rt::Task<std::string> capture_snapshot(std::optional<std::size_t> n);
  rt::Task<void> clear_capture();

  // The last `n` bytes of `capture`, without a partial first line: when the
  // byte before them is not a line feed, everything up to and including
  // their first line feed is dropped, unless they have none or it is their
  // last byte. n = 0 gives nothing; n at least the size gives all of it.
  static std::string aligned_tail(std::string_view capture, std::size_t n);

 private:
  struct Reader;
  enum class Standing { Current, Stale, Stopped };

  static rt::Task<std::string> path_of(std::shared_ptr<const SerialMonitor> self);
  static rt::Task<std::uint32_t> baud_of(std::shared_ptr<const SerialMonitor> self);
  static rt::Task<void> set_baud_of(std::shared_ptr<SerialMonitor> self, std::uint32_t baud);
  static rt::Task<bool> write_to(std::shared_ptr<SerialMonitor> self, std::string bytes);
  static rt::Task<std::string> capture_tail_of(std::shared_ptr<SerialMonitor> self, std::size_t n, bool clear);
  static rt::Task<void> clear_capture_of(std::shared_ptr<SerialMonitor> self);
  static rt::Task<void> run_supervisor(std::shared_ptr<SerialMonitor> self, rt::StopFlag stop);
  static rt::Task<void> read_loop(std::shared_ptr<SerialMonitor> self, std::uint64_t generation);

  void spawn_supervisor();
  // With mu_ held: whether the attempt begun at `epoch` still counts.
  Standing standing_locked(const rt::StopFlag& stop, std::uint64_t epoch) const;
  std::optional<std::string> apply_baud(std::uint32_t baud);
  void emit(std::string_view bytes);
  void emit_banner(std::string_view text);
  // For the supervisor after an attempt begun at `epoch` that did not open
  // the device: stops the monitor (true) when the device has not opened
  // since `unopened_since` and nobody has subscribed to the output or read
  // the capture, both for the unattended limit.
  bool stop_if_unattended(const rt::StopFlag& stop, std::uint64_t epoch,
                          std::chrono::steady_clock::time_point unopened_since);

  rt::Watch<SerialState> state_tx_;
  rt::Broadcast<SerialBytes>::Sender output_tx_;

  // The device and what the supervisor opens next. Held for short sections
  // only (a read, a write, a configuration), never across a wait.
  mutable std::mutex mu_;
  std::string path_;
  std::uint32_t baud_;
  bool stopped_ = false;
  std::uint64_t epoch_ = 0;       // raised when an attempt under way no longer counts
  rt::UniqueFd device_;           // the only owner of the open device
  std::uint64_t generation_ = 0;  // raised with every device stored
  std::shared_ptr<Reader> reader_;

  // The capture; also orders the output, so the capture and every receiver
  // see chunks and banners in the same order.
  std::mutex capture_mu_;
  Capture capture_;

  std::mutex supervisor_mu_;
  rt::TaskHandle supervisor_;

  rt::AsyncMutex write_lock_;

  const rt::Duration unattended_limit_;
  // When the output was last subscribed to or the capture read; guarded by
  // capture_mu_.
  std::chrono::steady_clock::time_point last_read_ = std::chrono::steady_clock::now();
};

}  // namespace core::serial_monitor
