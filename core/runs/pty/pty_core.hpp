// One child program on a pseudo-terminal, made observable: its state on a
// latest-value channel, every chunk of its output on a broadcast channel
// (16,384 chunks), input bytes and window-size changes in, and its process
// id for the owner's signals (always to the whole process group, -pid).
//
// The child leads a new session and process group whose controlling
// terminal is the PTY; its standard input, output and error are the PTY and
// it gets no other descriptor of this process. Its working directory is the
// command's directory when that is an existing directory, else the home
// directory. An absolute program path is used as it is, one starting with
// "./" or "../" is taken from the working directory, and any other name is
// searched on the PATH of the child's environment (relative entries taken
// from the working directory).
//
//   auto core = PtyCore<MyState, MyChunk>::spawn(cmd, 80, 24, MyState::Connecting, {}, true);
//   auto out = core.subscribe_output();     // starts a deferred reader
//   co_await core.write("ls\n");
//   auto r = co_await out.recv();          // MyChunk, Lagged or Closed
//
// The output is read without a thread of its own (a non-blocking read on
// the runtime); the end of output is end of file or EIO (the slave side is
// gone). The child is waited for through a pidfd. When it ends, the state
// becomes PtyState<S>::exited(code) (the exit status, 1 for a child ended
// by a signal, none when the status was not readable), pid() having turned
// 0 just before; 50 ms later the writer and the master are closed: write
// answers false (a write still waiting for room too) and resize does
// nothing from then on. The channels close when every handle is gone and
// the reader and the waiter have ended.
//
// A state type S specialises PtyState<S> (see below); a chunk type C is made
// by PtyChunk<C>::make from the bytes of one read (1 to 4,096 bytes, as read),
// by default C{std::shared_ptr<const std::string>}.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include "core/foundation/base/error.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "core/foundation/rt/fd.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"

namespace core::pty {

// What to run; terminal sessions keep it to start the child again.
struct PtyCommand {
  std::string program;
  std::vector<std::string> args = {};
  std::optional<std::filesystem::path> cwd = {};
  std::map<std::string, std::string> env = {};  // set over the application's environment
};

// A failed spawn. Texts: "openpty: {}", "spawn: {}", "clone PTY reader: {}",
// "take PTY writer: {}", each with the underlying error's text. The program
// lookup's texts (after "spawn: "):
//   "Unable to spawn {} because it is a directory" / "... it does not exist" /
//   "... it is not executable"                          for a path
//   "Unable to spawn {} because:\n{}"                   for a name: one note per
//     unusable candidate ("{} exists but is a directory", "{} exists but is
//     not executable"), then "No viable candidates found in PATH {}" (the
//     value quoted) or "Unable to resolve the PATH", joined with ".\n"
//   "failed to resolve home dir"                        no usable directory
class PtyError : public core::Error {
 public:
  using core::Error::Error;
};

// The rules of a state type:
//   static S exited(std::optional<int> code);   the state once the child ended
//   static bool on_first_output(S& s);          change at the first output;
//                                               true when it changed s
//   static bool is_finished(const S& s);        begin_closing never leaves it
template <typename S>
struct PtyState;

template <typename C>
struct PtyChunk {
  static C make(std::string_view bytes) { return C{std::make_shared<const std::string>(bytes)}; }
};

inline constexpr std::size_t kChunkCapacity = 16384;
inline constexpr std::size_t kReadSize = 4096;

namespace detail {

// The pieces of a core that do not depend on its types.

// The master end; resize and release under one lock.
class PtyMaster {
 public:
  explicit PtyMaster(rt::UniqueFd fd) : fd_(std::move(fd)) {}
  void resize(std::uint16_t cols, std::uint16_t rows);
  void close();

 private:
  std::mutex mu_;
  rt::UniqueFd fd_;
};

// The input side. A write (all bytes) holds the write lock until it is done,
// so two writes never interleave; close() ends a write still waiting for
// room with false.
class PtyWriter {
 public:
  PtyWriter(rt::asio::any_io_executor ex, rt::UniqueFd fd);
  rt::Task<bool> write(std::string bytes);
  rt::Task<void> close();

 private:
  struct State;
  static rt::Task<bool> write_on_strand(std::shared_ptr<State> st, std::string bytes);
  static rt::Task<void> close_on_strand(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

// The child as started: its id and a pidfd (empty when the kernel has none).
struct PtyChild {
  pid_t pid = 0;
  rt::UniqueFd pidfd;
};

// Everything spawn opens before the core is built.
struct SpawnedPty {
  rt::UniqueFd master;  // kept for resize
  rt::UniqueFd reader;  // non-blocking
  rt::UniqueFd writer;
  PtyChild child;
};

// Opens the PTY, makes the read and write handles and starts the child on
// the slave end. Throws PtyError with the texts above; on failure nothing
// stays open and no child runs.
SpawnedPty spawn_on_pty(const PtyCommand& command, std::uint16_t cols, std::uint16_t rows);

// Waits for the child's end without blocking a thread and reaps it: the
// exit status, 1 for a signal, nullopt when the status could not be read.
rt::Task<std::optional<int>> wait_for_exit(PtyChild child);

}  // namespace detail

template <typename S, typename C>
class PtyCore {
  struct Inner {
    Inner(S initial, rt::UniqueFd master, rt::UniqueFd writer)
        : state_tx(std::move(initial)),
          chunk_tx(rt::Broadcast<C>::channel(kChunkCapacity)),
          master(std::move(master)),
          writer(rt::executor(), std::move(writer)) {}

    rt::Watch<S> state_tx;
    typename rt::Broadcast<C>::Sender chunk_tx;
    detail::PtyMaster master;
    detail::PtyWriter writer;
    std::mutex pending_mu;
    // The read handle and the callback, until the reader starts.
    std::optional<std::pair<rt::UniqueFd, std::function<void(std::string_view)>>> pending_reader;
    std::atomic<std::uint32_t> pid{0};
  };

 public:
  // Opens the PTY (cols x rows), starts the child and the waiter and, unless
  // `defer_reader`, the reader. `on_chunk` (may be empty) sees every chunk
  // on the reader, before it is broadcast, whether or not anyone receives
  // it; it must not block for long. Throws PtyError.
  static PtyCore spawn(const PtyCommand& command, std::uint16_t cols, std::uint16_t rows, S initial,
                       std::function<void(std::string_view)> on_chunk, bool defer_reader) {
    auto opened = detail::spawn_on_pty(command, cols, rows);
    auto inner = std::make_shared<Inner>(std::move(initial), std::move(opened.master), std::move(opened.writer));
    inner->pid.store(static_cast<std::uint32_t>(opened.child.pid));
    inner->pending_reader.emplace(std::move(opened.reader), std::move(on_chunk));
    rt::spawn(run_waiter(inner, std::move(opened.child)));
    PtyCore core(std::move(inner));
    if (!defer_reader) core.ensure_reader_started();
    return core;
  }

  // Subscribes, then starts a deferred reader: the first subscriber of a
  // deferred reader gets everything from the first byte.
  typename rt::Broadcast<C>::Receiver subscribe_output() {
    auto rx = inner_->chunk_tx.subscribe();
    ensure_reader_started();
    return rx;
  }

  // Starts the pending reader; later calls do nothing.
  void ensure_reader_started() {
    std::optional<std::pair<rt::UniqueFd, std::function<void(std::string_view)>>> pending;
    {
      std::lock_guard lock(inner_->pending_mu);
      pending.swap(inner_->pending_reader);
    }
    if (!pending) return;
    rt::spawn(run_reader(inner_, std::move(pending->first), std::move(pending->second)));
  }

  // A receiver that has seen the current state.
  typename rt::Watch<S>::Receiver subscribe_state() { return inner_->state_tx.subscribe(); }

  S state() const { return inner_->state_tx.borrow(); }

  // True when every byte was written; false once the writer is closed or on
  // an error.
  rt::Task<bool> write(std::string bytes) { return write_to(inner_, std::move(bytes)); }

  // Sets the window size while the master is open; errors are ignored.
  void resize(std::uint16_t cols, std::uint16_t rows) { inner_->master.resize(cols, rows); }

  // Stores `closing` unless the state is finished or already `closing`;
  // true when it changed the state.
  bool begin_closing(S closing) {
    return inner_->state_tx.send_if_modified([&](S& s) {
      if (PtyState<S>::is_finished(s) || s == closing) return false;
      s = std::move(closing);
      return true;
    });
  }

  // The child's process id; 0 once it has been reaped.
  std::uint32_t pid() const { return inner_->pid.load(); }

 private:
  explicit PtyCore(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  static rt::Task<bool> write_to(std::shared_ptr<Inner> inner, std::string bytes) {
    try {
      co_return co_await inner->writer.write(std::move(bytes));
    } catch (const boost::system::system_error&) {
      co_return false;
    }
  }

  static rt::Task<void> run_reader(std::shared_ptr<Inner> inner, rt::UniqueFd fd,
                                   std::function<void(std::string_view)> on_chunk) {
    rt::asio::posix::stream_descriptor stream(co_await rt::asio::this_coro::executor, fd.release());
    char buf[kReadSize];
    bool first = true;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await stream.async_read_some(rt::asio::buffer(buf, sizeof buf),
                                                      rt::asio::redirect_error(rt::asio::use_awaitable, ec));
      // End of file, EIO (the slave side is gone) or any other error ends
      // the output.
      if (ec || n == 0) co_return;
      if (first) {
        first = false;
        inner->state_tx.send_if_modified([](S& s) { return PtyState<S>::on_first_output(s); });
      }
      std::string_view bytes(buf, n);
      if (on_chunk) on_chunk(bytes);
      inner->chunk_tx.send(PtyChunk<C>::make(bytes));
    }
  }

  static rt::Task<void> run_waiter(std::shared_ptr<Inner> inner, detail::PtyChild child) {
    std::optional<int> code = co_await detail::wait_for_exit(std::move(child));
    // pid 0 first: whoever sees the end sees no pid to signal.
    inner->pid.store(0);
    inner->state_tx.send(PtyState<S>::exited(code));
    co_await rt::sleep_for(std::chrono::milliseconds(50));
    co_await inner->writer.close();
    inner->master.close();
  }

  std::shared_ptr<Inner> inner_;
};

}  // namespace core::pty
