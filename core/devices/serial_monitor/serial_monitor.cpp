#include "core/devices/serial_monitor/serial_monitor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include "core/devices/serial_monitor/serial_port.hpp"

namespace core::serial_monitor {

namespace asio = boost::asio;

namespace {

// Reads in a row without a round through the reactor.
constexpr int kReadBurst = 32;

std::string banner(std::string_view text) { return fmt::format("\u2500\u2500 {} \u2500\u2500\r\n", text); }

// Closing a serial device may wait for its output to drain: never on a
// runtime worker.
void close_in_background(rt::UniqueFd fd) {
  if (!fd) return;
  asio::post(rt::Runtime::shared().blocking_executor(), [raw = fd.release()] { ::close(raw); });
}

}  // namespace

std::string_view SerialState::kind() const {
  static constexpr std::string_view kKinds[] = {"disconnected", "connecting", "connected", "waiting_for_replug",
                                                "error"};
  return kKinds[value.index()];
}

template <typename J>
static void write_state(J& j, const SerialState& state) {
  j = J::object();
  j["kind"] = state.kind();
  if (auto* e = std::get_if<SerialState::Error>(&state.value)) j["message"] = e->message;
}

void to_json(nlohmann::ordered_json& j, const SerialState& state) { write_state(j, state); }
void to_json(nlohmann::json& j, const SerialState& state) { write_state(j, state); }

Capture::Capture(std::size_t limit) : limit_(limit) { buf_.reserve(8192); }

void Capture::append(std::string_view bytes) {
  buf_.append(bytes);
  // Up to twice the limit is held, so the kept tail moves once per `limit`
  // bytes rather than on every append.
  if (buf_.size() > 2 * limit_) buf_.erase(0, buf_.size() - limit_);
}

std::string_view Capture::view() const {
  std::string_view all(buf_);
  return all.size() > limit_ ? all.substr(all.size() - limit_) : all;
}

// The running read loop's wake-up: cancels its read on the loop's own
// strand, where the loop looks at `woke` before every read.
struct SerialMonitor::Reader {
  asio::any_io_executor strand;
  std::shared_ptr<asio::posix::stream_descriptor> stream;
  std::shared_ptr<bool> woke;

  void wake() const {
    asio::post(strand, [stream = stream, woke = woke] {
      *woke = true;
      boost::system::error_code ignored;
      stream->cancel(ignored);
    });
  }
};

SerialMonitor::SerialMonitor(Private, std::string path, std::uint32_t baud, rt::Duration unattended_limit)
    : state_tx_(SerialState::disconnected()),
      output_tx_(rt::Broadcast<SerialBytes>::channel(kOutputCapacity)),
      path_(std::move(path)),
      baud_(baud),
      unattended_limit_(unattended_limit) {}

SerialMonitor::~SerialMonitor() { close_in_background(std::move(device_)); }

std::shared_ptr<SerialMonitor> SerialMonitor::start(std::string path, std::uint32_t baud,
                                                    rt::Duration unattended_limit) {
  auto monitor = std::make_shared<SerialMonitor>(Private{}, std::move(path), baud, unattended_limit);
  monitor->spawn_supervisor();
  return monitor;
}

void SerialMonitor::spawn_supervisor() {
  std::lock_guard lock(supervisor_mu_);
  if (!supervisor_.is_finished()) return;
  auto stop = rt::make_stop_flag();
  supervisor_ = rt::spawn_abortable(run_supervisor(shared_from_this(), stop), stop);
}

rt::Task<std::string> SerialMonitor::path() const { return path_of(shared_from_this()); }
rt::Task<std::uint32_t> SerialMonitor::baud() const { return baud_of(shared_from_this()); }
rt::Task<void> SerialMonitor::set_baud(std::uint32_t baud) { return set_baud_of(shared_from_this(), baud); }
rt::Task<bool> SerialMonitor::write(std::string bytes) { return write_to(shared_from_this(), std::move(bytes)); }
rt::Task<std::string> SerialMonitor::capture_tail(std::size_t n, bool clear) {
  return capture_tail_of(shared_from_this(), n, clear);
}
rt::Task<std::string> SerialMonitor::capture_snapshot(std::optional<std::size_t> n) {
  return capture_tail_of(shared_from_this(), n.value_or(std::numeric_limits<std::size_t>::max()), false);
}
rt::Task<void> SerialMonitor::clear_capture() { return clear_capture_of(shared_from_this()); }

rt::Task<std::string> SerialMonitor::path_of(std::shared_ptr<const SerialMonitor> self) {
  std::lock_guard lock(self->mu_);
  co_return self->path_;
}

rt::Task<std::uint32_t> SerialMonitor::baud_of(std::shared_ptr<const SerialMonitor> self) {
  std::lock_guard lock(self->mu_);
  co_return self->baud_;
}

SerialState SerialMonitor::state() const { return state_tx_.borrow(); }

bool SerialMonitor::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

rt::Broadcast<SerialBytes>::Receiver SerialMonitor::subscribe_output() {
  std::lock_guard lock(capture_mu_);
  last_read_ = std::chrono::steady_clock::now();
  return output_tx_.subscribe();
}

rt::Watch<SerialState>::Receiver SerialMonitor::subscribe_state() { return state_tx_.subscribe(); }

std::optional<std::string> SerialMonitor::apply_baud(std::uint32_t baud) {
  std::lock_guard lock(mu_);
  if (!device_) {
    baud_ = baud;
    // An open under way with the old rate is made again with this one.
    ++epoch_;
    return std::nullopt;
  }
  auto failure = configure_termios(device_.get(), baud);
  if (!failure) baud_ = baud;
  return failure;
}

rt::Task<void> SerialMonitor::set_baud_of(std::shared_ptr<SerialMonitor> self, std::uint32_t baud) {
  std::optional<std::string> failure;
  if (baud == 0) {
    failure = "invalid baud rate: 0";
  } else {
    auto job = [self, baud] { return self->apply_baud(baud); };
    failure = co_await rt::spawn_blocking(job);
  }
  if (failure) {
    self->emit_banner(fmt::format("set baud {} failed: {}", baud, *failure));
    throw SerialError(fmt::format("set baud {}: {}", baud, *failure));
  }
}

rt::Task<bool> SerialMonitor::write_to(std::shared_ptr<SerialMonitor> self, std::string bytes) {
  auto turn = co_await self->write_lock_.lock();
  std::size_t done = 0;
  std::optional<std::uint64_t> generation;
  while (done < bytes.size()) {
    ssize_t n = 0;
    int err = 0;
    {
      std::lock_guard lock(self->mu_);
      // The rest never goes to another device than the first part.
      if (!self->device_ || (generation && *generation != self->generation_)) co_return false;
      generation = self->generation_;
      n = ::write(self->device_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) err = errno;
    }
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && err == EINTR) {
      continue;
    } else if (n == 0 || err == EAGAIN || err == EWOULDBLOCK) {
      co_await rt::sleep_for(std::chrono::milliseconds(1));
    } else {
      co_return false;
    }
  }
  co_return true;
}

rt::Task<void> SerialMonitor::switch_device(std::string path) {
  rt::UniqueFd old;
  std::shared_ptr<Reader> reader;
  {
    std::lock_guard lock(mu_);
    path_ = std::move(path);
    stopped_ = false;
    ++epoch_;
    old = std::move(device_);
    reader = std::move(reader_);
    state_tx_.send(SerialState::connecting());
  }
  close_in_background(std::move(old));
  if (reader) reader->wake();
  spawn_supervisor();
  co_return;
}

void SerialMonitor::close() {
  rt::UniqueFd old;
  std::shared_ptr<Reader> reader;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ++epoch_;
    old = std::move(device_);
    reader = std::move(reader_);
    // Published under the lock that the supervisor publishes under, after
    // `stopped_`: nothing it does can come after this.
    state_tx_.send(SerialState::disconnected());
  }
  close_in_background(std::move(old));
  if (reader) reader->wake();
  rt::TaskHandle supervisor;
  {
    std::lock_guard lock(supervisor_mu_);
    supervisor = std::exchange(supervisor_, rt::TaskHandle());
  }
  supervisor.abort();
}

rt::Task<std::string> SerialMonitor::capture_tail_of(std::shared_ptr<SerialMonitor> self, std::size_t n, bool clear) {
  std::lock_guard lock(self->capture_mu_);
  self->last_read_ = std::chrono::steady_clock::now();
  std::string out = aligned_tail(self->capture_.view(), n);
  if (clear) self->capture_.clear();
  co_return out;
}

rt::Task<void> SerialMonitor::clear_capture_of(std::shared_ptr<SerialMonitor> self) {
  std::lock_guard lock(self->capture_mu_);
  self->capture_.clear();
  co_return;
}

std::string SerialMonitor::aligned_tail(std::string_view capture, std::size_t n) {
  if (n >= capture.size()) return std::string(capture);
  if (n == 0) return {};
  std::string_view tail = capture.substr(capture.size() - n);
  if (capture[capture.size() - n - 1] == '\n') return std::string(tail);
  auto lf = tail.find('\n');
  if (lf == std::string_view::npos || lf + 1 == tail.size()) return std::string(tail);
  return std::string(tail.substr(lf + 1));
}

void SerialMonitor::emit(std::string_view bytes) {
  SerialBytes chunk{std::make_shared<const std::string>(bytes)};
  std::lock_guard lock(capture_mu_);
  capture_.append(bytes);
  output_tx_.send(std::move(chunk));
}

void SerialMonitor::emit_banner(std::string_view text) { emit(banner(text)); }

bool SerialMonitor::stop_if_unattended(const rt::StopFlag& stop, std::uint64_t epoch,
                                       std::chrono::steady_clock::time_point unopened_since) {
  const auto now = std::chrono::steady_clock::now();
  if (now - unopened_since < unattended_limit_) return false;
  {
    std::lock_guard lock(capture_mu_);
    if (now - last_read_ < unattended_limit_ || output_tx_.receiver_count() > 0) return false;
  }
  // The supervisor's own handle is let go with the stop, under one hold of
  // both locks: a switch_device that comes before makes this attempt stale,
  // and one that comes after finds no supervisor and starts one.
  std::lock_guard supervisor_lock(supervisor_mu_);
  {
    std::lock_guard lock(mu_);
    if (standing_locked(stop, epoch) != Standing::Current) return false;
    stopped_ = true;
    ++epoch_;
    state_tx_.send(SerialState::disconnected());
  }
  supervisor_ = rt::TaskHandle();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(unattended_limit_).count();
  emit_banner(fmt::format("no device and nobody reading for {} s \u2014 stopped looking", seconds));
  return true;
}

SerialMonitor::Standing SerialMonitor::standing_locked(const rt::StopFlag& stop, std::uint64_t epoch) const {
  if (stopped_ || rt::stopped(stop)) return Standing::Stopped;
  return epoch == epoch_ ? Standing::Current : Standing::Stale;
}

rt::Task<void> SerialMonitor::run_supervisor(std::shared_ptr<SerialMonitor> self, rt::StopFlag stop) {
  // The path whose absence was told since a device was last open.
  std::optional<std::string> absence_told;
  // Since when no attempt has opened the device at the path last tried.
  auto unopened_since = std::chrono::steady_clock::now();
  std::string tried;
  for (;;) {
    std::string path;
    std::uint32_t baud = 0;
    std::uint64_t epoch = 0;
    {
      std::lock_guard lock(self->mu_);
      if (self->standing_locked(stop, self->epoch_) == Standing::Stopped) co_return;
      path = self->path_;
      baud = self->baud_;
      epoch = self->epoch_;
      self->state_tx_.send(SerialState::connecting());
    }
    if (path != tried) {
      tried = path;
      unopened_since = std::chrono::steady_clock::now();
    }
    auto attempt = [path, baud] { return open_tty(path, baud); };
    OpenOutcome outcome = co_await rt::spawn_blocking(attempt);

    // An attempt overtaken by switch_device or set_baud is made again at
    // once, with what they set.
    Standing standing;
    std::uint64_t generation = 0;
    rt::UniqueFd replaced;
    {
      std::lock_guard lock(self->mu_);
      standing = self->standing_locked(stop, epoch);
      if (standing == Standing::Current) {
        switch (outcome.kind) {
          case OpenOutcome::Absent:
            self->state_tx_.send(SerialState::waiting_for_replug());
            break;
          case OpenOutcome::Failed:
            break;  // the banner goes first
          case OpenOutcome::Opened:
            replaced = std::move(self->device_);
            self->device_ = std::move(outcome.fd);
            generation = ++self->generation_;
            break;  // connected once its banner is out
        }
      }
    }
    close_in_background(std::move(replaced));
    if (standing == Standing::Stopped) {
      close_in_background(std::move(outcome.fd));
      co_return;
    }
    if (standing == Standing::Stale) {
      close_in_background(std::move(outcome.fd));
      continue;
    }

    switch (outcome.kind) {
      case OpenOutcome::Absent:
        if (absence_told != path) {
          self->emit_banner(fmt::format("{} not present ({}) \u2014 waiting for replug", path, outcome.message));
          absence_told = path;
        }
        break;
      case OpenOutcome::Failed: {
        self->emit_banner(fmt::format("open({}) failed: {}", path, outcome.message));
        std::lock_guard lock(self->mu_);
        if (self->standing_locked(stop, epoch) != Standing::Current) continue;
        self->state_tx_.send(SerialState::error(outcome.message));
        break;
      }
      case OpenOutcome::Opened: {
        absence_told.reset();
        unopened_since = std::chrono::steady_clock::now();
        // The banner goes first: whoever sees the state connected finds it
        // in the capture.
        self->emit_banner(fmt::format("connected to {} @ {} baud", path, baud));
        {
          std::lock_guard lock(self->mu_);
          auto now = self->standing_locked(stop, epoch);
          if (now == Standing::Stopped) co_return;
          if (now == Standing::Current) self->state_tx_.send(SerialState::connected());
        }
        // Returns at once when the device was taken meanwhile.
        co_await read_loop(self, generation);
        rt::UniqueFd gone;
        {
          std::lock_guard lock(self->mu_);
          if (self->standing_locked(stop, self->epoch_) == Standing::Stopped) co_return;
          // The device that went away is closed now, so that writes and rate
          // changes meet no device until it is back.
          if (self->generation_ == generation) gone = std::move(self->device_);
          self->state_tx_.send(SerialState::waiting_for_replug());
        }
        close_in_background(std::move(gone));
        self->emit_banner("device disappeared \u2014 waiting for replug");
        unopened_since = std::chrono::steady_clock::now();
        break;
      }
    }
    if (outcome.kind != OpenOutcome::Opened && self->stop_if_unattended(stop, epoch, unopened_since)) co_return;
    co_await rt::sleep_for(kRetryInterval);
  }
}

rt::Task<void> SerialMonitor::read_loop(std::shared_ptr<SerialMonitor> self, std::uint64_t generation) {
  auto strand = co_await asio::this_coro::executor;
  auto stream = std::make_shared<asio::posix::stream_descriptor>(strand);
  auto woke = std::make_shared<bool>(false);
  std::string setup_failure;
  {
    std::lock_guard lock(self->mu_);
    if (!self->device_ || self->generation_ != generation) co_return;
    // The loop watches a copy of the descriptor of its own: whoever closes
    // the device closes the original at any time, and the copy leaves the
    // reactor before it is closed.
    int copy = ::fcntl(self->device_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      setup_failure = os_error_text(errno);
    } else {
      boost::system::error_code ec;
      stream->assign(copy, ec);
      if (ec) {
        close_in_background(rt::UniqueFd(copy));
        setup_failure = ec.message();
      } else {
        self->reader_ = std::make_shared<Reader>(Reader{strand, stream, woke});
      }
    }
  }
  if (!setup_failure.empty()) {
    self->emit_banner(fmt::format("async fd setup failed: {} \u2014 bailing", setup_failure));
    co_return;
  }

  // On every way out (an abort included): forget the wake-up, take the copy
  // out of the reactor and close it.
  struct Done {
    std::shared_ptr<SerialMonitor> self;
    std::shared_ptr<asio::posix::stream_descriptor> stream;
    ~Done() {
      {
        std::lock_guard lock(self->mu_);
        if (self->reader_ && self->reader_->stream == stream) self->reader_.reset();
      }
      boost::system::error_code ignored;
      stream->cancel(ignored);
      close_in_background(rt::UniqueFd(stream->release()));
    }
  } done{self, stream};

  char buf[kReadSize];
  for (;;) {
    if (*woke) co_return;
    boost::system::error_code ec;
    std::size_t n =
        co_await stream->async_read_some(asio::buffer(buf, sizeof buf), asio::redirect_error(asio::use_awaitable, ec));
    // End of file, EIO (the adapter was pulled), any other error or a
    // cancellation ends the loop.
    if (ec || n == 0) co_return;
    // Then read on while data is there, before waiting again; after a burst
    // of reads the next goes through the reactor, so a flood of input never
    // keeps a worker from other tasks.
    for (int burst = 0;; ++burst) {
      {
        std::lock_guard lock(self->mu_);
        if (!self->device_ || self->generation_ != generation) co_return;
      }
      self->emit(std::string_view(buf, n));
      if (burst == kReadBurst) break;
      ssize_t more;
      do {
        more = ::read(stream->native_handle(), buf, sizeof buf);
      } while (more < 0 && errno == EINTR);
      if (more > 0) {
        n = static_cast<std::size_t>(more);
      } else if (more < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        co_return;
      }
    }
  }
}

}  // namespace core::serial_monitor
