// The udev monitor: which USB devices are plugged into the Linux host, and
// when they come and go, for the USB tracker.
//
// Two halves joined by a queue of 64 events. A thread named "usb-pal-udev"
// (run_udev_loop) starts listening on udev's netlink socket, then enumerates
// the USB devices already present, then turns every hot-plug event into a
// PalEvent. A task on the runtime (consume) takes the events one at a time,
// in order, and awaits the sink's handling of each before taking the next.
// Listening starts before the enumeration so that a device plugged in
// between is seen (by both, at worst: the tracker takes a repeated arrival in
// its stride). When the queue is full the thread waits for room while the
// socket holds the later events, so no arrival or removal is ever dropped.
//
// A device is known by its location id, the FNV-1a 64 hash of its sysfs
// path: the same port gives the same id whatever is plugged into it.
//
//   usb_linux::start(usb_linux::UsbEventSink{
//       .appeared = [tracker](std::optional<std::string> product, std::uint64_t loc, std::uint16_t vid,
//                             std::uint16_t pid) { return tracker->handle_appeared(std::move(product), loc, vid, pid); },
//       .terminated = [tracker](std::uint64_t loc) { return tracker->handle_terminated(loc); }});
//
// Failures of libudev are written once to standard error with the prefix
// "[usb-pal/linux] " and end hot-plug detection; nothing reaches the pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/foundation/rt/runtime.hpp"
#include "foundation/pal/io_error.hpp"

struct udev_device;

namespace app::pal::usb_linux {

// The raw attributes of one udev device of type "usb_device". Every text is
// the device's bytes as UTF-8, invalid sequences replaced by U+FFFD.
struct RawUdevDevice {
  std::string syspath;
  std::optional<std::string> id_vendor;     // sysfs "idVendor"
  std::optional<std::string> id_product;    // sysfs "idProduct"
  std::optional<std::string> product;       // sysfs "product"
  std::optional<std::string> device_class;  // sysfs "bDeviceClass"
  bool operator==(const RawUdevDevice&) const = default;
};

// A device arrived (or was present at start).
struct Appeared {
  std::optional<std::string> product;
  std::uint64_t location_id = 0;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint8_t device_class = 0;
  bool operator==(const Appeared&) const = default;
};

// A device (or one of its interfaces) left.
struct Terminated {
  std::uint64_t location_id = 0;
  bool operator==(const Terminated&) const = default;
};

// One message from the thread to the consumer.
using PalEvent = std::variant<Appeared, Terminated>;

inline constexpr std::size_t kQueueCapacity = 64;
inline constexpr const char* kThreadName = "usb-pal-udev";

// A bounded queue of PalEvent from one thread to one task. The queue closes
// when its sender goes; a receiver that goes makes further sends fail.
class PalEventQueue {
  struct State;

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept;
    Sender(const Sender&) = delete;
    ~Sender();
    // Queues the event, blocking the calling thread while the queue is full.
    // False (the event dropped) only when the receiver is gone. Never call
    // it on a runtime thread.
    bool send(PalEvent event);

   private:
    void close();
    std::shared_ptr<State> st_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept;
    Receiver(const Receiver&) = delete;
    ~Receiver();
    // The next event in order; nullopt once the queue is closed and empty.
    core::rt::Task<std::optional<PalEvent>> recv();
    // Events waiting now.
    std::size_t size() const;

   private:
    void release();
    std::shared_ptr<State> st_;
  };

  // A queue with room for `capacity` events (at least 1).
  static std::pair<Sender, Receiver> channel(std::size_t capacity);
};

// Where consume hands the events: the tracker's appear and removal handling.
struct UsbEventSink {
  std::function<core::rt::Task<void>(std::optional<std::string> product, std::uint64_t location_id, std::uint16_t vid,
                                     std::uint16_t pid)>
      appeared;
  std::function<core::rt::Task<void>(std::uint64_t location_id)> terminated;
};

// Test seams of run_udev_loop.
struct UdevLoopHooks {
  // Called once on the thread between starting to listen and enumerating.
  std::function<void()> mid_start;
};

// FNV-1a, 64-bit, over the bytes of the sysfs path; "" gives the offset
// basis 0xcbf29ce484222325.
std::uint64_t location_id(std::string_view syspath);

// A hexadecimal id as sysfs writes it: white space around it, an optional
// leading "+", at least one digit 0-9, a-f or A-F, no "0x", at most 0xffff.
// Nothing for an absent text or anything else.
std::optional<std::uint16_t> parse_hex(const std::optional<std::string>& text);

// The attributes of `device` (not taken over).
RawUdevDevice raw_from_udev(udev_device* device);

// Filters one device and queues its Appeared event: ids that parse_hex does
// not read become 0, an unreadable class 0. A hub (class 0x09) and devices of
// the vendors 0x0451, 0x05ac, 0x05e3 and 0x2109 (hubs and built-in
// peripherals) send nothing. Waits for room in a full queue.
void emit_appeared(const RawUdevDevice& raw, PalEventQueue::Sender& tx);

// The thread's body: listen, enumerate, then turn hot-plug events into
// events for `tx` until the monitor fails (each failure written once to
// standard error). Returns only then; `tx` goes with it, closing the queue.
void run_udev_loop(PalEventQueue::Sender tx, UdevLoopHooks hooks = {});

// The consumer task: hands each event to the sink and awaits its handling
// before taking the next; ends when the queue is closed and drained.
core::rt::Task<void> consume(PalEventQueue::Receiver rx, UsbEventSink sink);

// Creates the queue, starts consume on the runtime, then the thread
// "usb-pal-udev". Throws IoError "spawn usb-pal-udev thread: {}" with the
// system's error when the thread cannot be created (the consumer then ends
// at once).
void spawn(UsbEventSink sink);

// spawn, writing a failure as "[usb-pal/linux] start failed: {}" to standard
// error; start-up goes on either way.
void start(UsbEventSink sink);

}  // namespace app::pal::usb_linux
