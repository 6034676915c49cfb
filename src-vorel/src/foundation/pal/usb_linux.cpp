/*
 * Carries USB arrivals and removals from libudev to the sink. The udev thread turns devices into
 * events and pushes them with a blocking send; a runtime task pulls them with recv and awaits the
 * sink. Both ends share one State under its mutex, but the thread sleeps on a condition variable
 * while the task parks in a wait list. Ownership drives the shutdown: an end that goes sets its
 * flag and wakes the other, so when the udev loop returns, the task handles what is still queued
 * and ends. Arrivals are filtered before they are queued, removals are not.
 */
#include "foundation/pal/usb_linux.hpp"

#include <libudev.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/foundation/base/error.hpp"
#include "core/foundation/base/log.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/rt/wait_list.hpp"

namespace app::pal::usb_linux {

namespace {

constexpr std::string_view kLog = "usb-pal/linux";

// poll's error, hang-up and invalid-descriptor bits.
constexpr short kFailureEvents = POLLERR | POLLHUP | POLLNVAL;

constexpr std::uint8_t kHubClass = 0x09;
constexpr std::array<std::uint16_t, 4> kSkippedVendors = {0x0451, 0x05ac, 0x05e3, 0x2109};

// One deleter with an overload for each libudev type lets UdevPtr serve them all; unique_ptr does
// not call it for null.
struct UdevUnref {
  void operator()(udev* p) const { udev_unref(p); }
  void operator()(udev_enumerate* p) const { udev_enumerate_unref(p); }
  void operator()(udev_monitor* p) const { udev_monitor_unref(p); }
  void operator()(udev_device* p) const { udev_device_unref(p); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevUnref>;

// Null means that udev has no such value, and stays distinct from an empty text.
std::optional<std::string> lossy(const char* bytes) {
  if (bytes == nullptr) return std::nullopt;
  return core::text::utf8_lossy(bytes);
}

// The "usb" subsystem also contains the interfaces of each device, which have another devtype and
// must not count as arrivals.
bool is_usb_device(udev_device* device) {
  const char* type = udev_device_get_devtype(device);
  return type != nullptr && std::strcmp(type, "usb_device") == 0;
}

// A hexadecimal number up to `max`, read as parse_hex reads ids.
std::optional<std::uint32_t> parse_hex_up_to(std::string_view text, std::uint32_t max) {
  text = core::text::trim_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    std::uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    else
      return std::nullopt;
    value = value * 16 + digit;
    // Checking after every digit also keeps the next step from overflowing: with a limit of
    // 0xffff, `value` * 16 + 15 is at most 0xfffff. "1d6b" grows through 0x1, 0x1d and 0x1d6 to
    // 0x1d6b; "12345" is refused at its fifth digit, while leading zeros do no harm.
    if (value > max) return std::nullopt;
  }
  return value;
}

// A netlink monitor of udev's processed events for the subsystem "usb",
// listening; null (after the line on standard error) when it cannot be set up.
UdevPtr<udev_monitor> listen(udev* ctx) {
  UdevPtr<udev_monitor> monitor(udev_monitor_new_from_netlink(ctx, "udev"));
  // Read at once, before another call can change errno; it counts only when the monitor is null.
  // The libudev calls below return negative error numbers instead, hence the minus signs.
  int err = errno;
  if (monitor) {
    err = -udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "usb", nullptr);
    if (err == 0) err = -udev_monitor_enable_receiving(monitor.get());
  }
  if (!monitor || err != 0) {
    core::log(kLog, "udev monitor listen failed: {}", core::os_error_text(err));
    return nullptr;
  }
  return monitor;
}

void enumerate(udev* ctx, udev_enumerate* enumerator, PalEventQueue::Sender& tx) {
  if (int r = udev_enumerate_scan_devices(enumerator); r < 0) {
    core::log(kLog, "scan_devices failed: {}", core::os_error_text(-r));
    return;
  }
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerator)) {
    // A device unplugged since the scan gives null here and is skipped.
    UdevPtr<udev_device> device(udev_device_new_from_syspath(ctx, udev_list_entry_get_name(entry)));
    if (device && is_usb_device(device.get())) emit_appeared(raw_from_udev(device.get()), tx);
  }
}

// Actions other than "add" and "remove" are ignored. Removals are not filtered, so interfaces,
// hubs and skipped vendors also send a Terminated, with an id for which no Appeared was queued.
void handle_event(udev_device* device, PalEventQueue::Sender& tx) {
  const char* action = udev_device_get_action(device);
  if (action == nullptr) return;
  if (std::strcmp(action, "add") == 0) {
    if (is_usb_device(device)) emit_appeared(raw_from_udev(device), tx);
  } else if (std::strcmp(action, "remove") == 0) {
    // The attributes are gone by now; the path is all there is.
    const auto syspath = lossy(udev_device_get_syspath(device)).value_or("");
    tx.send(Terminated{location_id(syspath)});
  }
}

// Blocks in poll until events arrive and drains them all each time; returns
// when the monitor fails.
void watch(udev_monitor* monitor, PalEventQueue::Sender& tx) {
  const int fd = udev_monitor_get_fd(monitor);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      // A signal interrupted the wait; the monitor is still good, so poll again.
      if (errno == EINTR) continue;
      core::log(kLog, "udev monitor poll failed: {}", core::os_error_text(errno));
      return;
    }
    if ((p.revents & kFailureEvents) != 0) {
      core::log(kLog, "udev monitor fd hangup/error (revents={}); stopping hotplug", static_cast<int>(p.revents));
      return;
    }
    while (UdevPtr<udev_device> device{udev_monitor_receive_device(monitor)}) handle_event(device.get(), tx);
  }
}

}  // namespace

// ---- the queue ----

struct PalEventQueue::State {
  // A capacity of 0 would leave send waiting for room that could never come.
  explicit State(std::size_t c) : capacity(std::max<std::size_t>(1, c)) {}
  // Guards the items, both flags and the wait list.
  std::mutex mu;
  std::condition_variable room;
  std::deque<PalEvent> items;
  const std::size_t capacity;
  bool sender_gone = false;
  bool receiver_gone = false;
  core::rt::detail::WaitList waiters;
};

std::pair<PalEventQueue::Sender, PalEventQueue::Receiver> PalEventQueue::channel(std::size_t capacity) {
  auto st = std::make_shared<State>(capacity);
  return {Sender(st), Receiver(st)};
}

PalEventQueue::Sender& PalEventQueue::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    // The queue held so far loses its sender here, so its receiver must be told before the pointer
    // is replaced.
    close();
    st_ = std::move(other.st_);
  }
  return *this;
}

PalEventQueue::Sender::~Sender() { close(); }

void PalEventQueue::Sender::close() {
  // A moved-from sender holds no state and has nothing to close.
  if (!st_) return;
  std::lock_guard lock(st_->mu);
  st_->sender_gone = true;
  // A parked recv must wake to see the flag; the events already queued stay for it to take.
  st_->waiters.wake_all();
}

bool PalEventQueue::Sender::send(PalEvent event) {
  if (!st_) return false;
  std::unique_lock lock(st_->mu);
  // A departing receiver also ends this wait; otherwise the thread would be stuck for good on a
  // full queue.
  st_->room.wait(lock, [this] { return st_->receiver_gone || st_->items.size() < st_->capacity; });
  if (st_->receiver_gone) return false;
  st_->items.push_back(std::move(event));
  st_->waiters.wake_all();
  return true;
}

PalEventQueue::Receiver& PalEventQueue::Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    release();
    st_ = std::move(other.st_);
  }
  return *this;
}

PalEventQueue::Receiver::~Receiver() { release(); }

void PalEventQueue::Receiver::release() {
  if (!st_) return;
  {
    // Setting the flag under the mutex means a send cannot miss it between testing its condition
    // and falling asleep.
    std::lock_guard lock(st_->mu);
    st_->receiver_gone = true;
  }
  st_->room.notify_all();
}

std::size_t PalEventQueue::Receiver::size() const {
  std::lock_guard lock(st_->mu);
  return st_->items.size();
}

core::rt::Task<std::optional<PalEvent>> PalEventQueue::Receiver::recv() {
  for (;;) {
    std::optional<PalEvent> next;
    bool closed = false;
    {
      // The lock ends with this block, so it is not held when the coroutine returns or suspends.
      std::lock_guard lock(st_->mu);
      if (!st_->items.empty()) {
        next = std::move(st_->items.front());
        st_->items.pop_front();
      } else {
        // Looked at only when no event is left, so events sent before the close are still
        // delivered.
        closed = st_->sender_gone;
      }
    }
    if (next) {
      st_->room.notify_one();
      co_return std::move(next);
    }
    if (closed) co_return std::nullopt;
    // Being woken only means looking again: the loop goes back and takes an event or finds the
    // queue closed.
    co_await core::rt::detail::WaitList::park(st_, st_->mu, st_->waiters,
                                              [this] { return !st_->items.empty() || st_->sender_gone; });
  }
}

// ---- the monitor ----

std::uint64_t location_id(std::string_view syspath) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The bytes must be unsigned: a negative char would be sign-extended and flip the upper bits
  // too. For "a" (0x61) the basis becomes 0xcbf29ce484222344 and, multiplied modulo 2^64,
  // 0xaf63dc4c8601ec8c.
  for (unsigned char byte : syspath) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::optional<std::uint16_t> parse_hex(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = parse_hex_up_to(*text, 0xffff);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// The texts are copies, so the result may outlive `device`; attributes that udev does not have
// stay nullopt.
RawUdevDevice raw_from_udev(udev_device* device) {
  RawUdevDevice raw;
  raw.syspath = lossy(udev_device_get_syspath(device)).value_or("");
  raw.id_vendor = lossy(udev_device_get_sysattr_value(device, "idVendor"));
  raw.id_product = lossy(udev_device_get_sysattr_value(device, "idProduct"));
  raw.product = lossy(udev_device_get_sysattr_value(device, "product"));
  raw.device_class = lossy(udev_device_get_sysattr_value(device, "bDeviceClass"));
  return raw;
}

void emit_appeared(const RawUdevDevice& raw, PalEventQueue::Sender& tx) {
  Appeared event;
  event.product = raw.product;
  // Hashes the same converted path as the removal does, so both events of a device carry the same
  // id.
  event.location_id = location_id(raw.syspath);
  event.vid = parse_hex(raw.id_vendor).value_or(0);
  event.pid = parse_hex(raw.id_product).value_or(0);
  // The limit keeps the cast lossless: "09" gives 9, while "100" exceeds 0xff and gives 0.
  if (raw.device_class) event.device_class = static_cast<std::uint8_t>(parse_hex_up_to(*raw.device_class, 0xff).value_or(0));
  if (event.device_class == kHubClass) return;
  if (std::find(kSkippedVendors.begin(), kSkippedVendors.end(), event.vid) != kSkippedVendors.end()) return;
  tx.send(std::move(event));
}

void run_udev_loop(PalEventQueue::Sender tx, UdevLoopHooks hooks) {
  UdevPtr<udev> ctx(udev_new());
  // A failed udev_new also leaves the enumerator null, so one check covers both.
  UdevPtr<udev_enumerate> enumerator(ctx ? udev_enumerate_new(ctx.get()) : nullptr);
  if (!enumerator) {
    core::log(kLog, "udev::Enumerator::new failed: {}", core::os_error_text(errno));
    return;
  }
  if (int r = udev_enumerate_add_match_subsystem(enumerator.get(), "usb"); r < 0) {
    core::log(kLog, "match_subsystem(usb) failed: {}", core::os_error_text(-r));
    return;
  }
  // Listening first: a device plugged in during the enumeration then shows up
  // as an event even when the scan missed it.
  auto monitor = listen(ctx.get());
  if (hooks.mid_start) hooks.mid_start();
  enumerate(ctx.get(), enumerator.get(), tx);
  // The scan is over, and watch may run for as long as the process does.
  enumerator.reset();
  // Without a monitor the devices already present have still been reported; returning now closes
  // the queue.
  if (!monitor) return;
  watch(monitor.get(), tx);
}

core::rt::Task<void> consume(PalEventQueue::Receiver rx, UsbEventSink sink) {
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) co_return;
    if (auto* appeared = std::get_if<Appeared>(&*next)) {
      // The device class is not handed on; it served only the hub filter.
      auto handled = sink.appeared(std::move(appeared->product), appeared->location_id, appeared->vid, appeared->pid);
      co_await std::move(handled);
    } else {
      auto handled = sink.terminated(std::get<Terminated>(*next).location_id);
      co_await std::move(handled);
    }
  }
}

void spawn(UsbEventSink sink) {
  auto [tx, rx] = PalEventQueue::channel(kQueueCapacity);
  // Runs before the thread exists. If creating the thread throws, the sender captured by the
  // lambda is destroyed, which closes the queue and ends this task.
  core::rt::spawn(consume(std::move(rx), std::move(sink)));
  try {
    // Needs `mutable` because the captured sender is moved on into the loop, which then owns it.
    std::thread thread([tx = std::move(tx)]() mutable {
      pthread_setname_np(pthread_self(), kThreadName);
      run_udev_loop(std::move(tx));
    });
    // Nothing joins the thread, and destroying a std::thread that is still joinable would
    // terminate the process.
    thread.detach();
  } catch (const std::system_error& e) {
    throw IoError(e.code(), fmt::format("spawn usb-pal-udev thread: {}", core::os_error_text(e.code().value())));
  }
}

void start(UsbEventSink sink) {
  try {
    spawn(std::move(sink));
  } catch (const std::exception& e) {
    core::log(kLog, "start failed: {}", e.what());
  }
}

}  // namespace app::pal::usb_linux
