#include "core/services/cli/captured_run.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace core::cli {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How long a child's streams may stay open after its exit (held by
// something it left behind) before the run counts as ended.
constexpr rt::Duration kStreamGrace = 250ms;
constexpr std::size_t kChunk = 64 * 1024;

// One stream's bytes. Only the tasks of one strand touch it.
struct Stream {
  const char* name;
  std::size_t max_bytes;
  bool keeps_tail = false;  // past the cap: drop the oldest bytes instead
  std::string bytes;
  bool over = false;  // past the cap: bytes dropped, group killed
  bool cut = false;   // past the cap with keeps_tail: older bytes dropped
};

struct Finished {
  Stream out;
  Stream err;
  rt::ExitStatus status;
};

// Keeps the last `stream.max_bytes` bytes of a tail-keeping stream. Called
// only when it holds twice that, so the cost per byte stays constant.
void drop_front(Stream& stream) {
  stream.bytes.erase(0, stream.bytes.size() - stream.max_bytes);
  stream.cut = true;
}

// Reads `fd` to its end. Past the stream's cap the child's group is killed
// and the rest is read and dropped (the kill brings the end soon), or, for a
// tail-keeping stream, the oldest bytes are dropped.
rt::Task<void> pump(rt::UniqueFd fd, Stream& stream, const rt::Child& child) {
  if (!fd) co_return;
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd.release());
  auto chunk = std::make_unique<char[]>(kChunk);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await pipe.async_read_some(asio::buffer(chunk.get(), kChunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (n > 0 && stream.keeps_tail) {
      stream.bytes.append(chunk.get(), n);
      if (stream.bytes.size() > 2 * stream.max_bytes) drop_front(stream);
    } else if (n > 0 && !stream.over) {
      if (stream.bytes.size() + n > stream.max_bytes) {
        stream.over = true;
        stream.bytes.clear();
        stream.bytes.shrink_to_fit();
        child.signal_group(SIGKILL);
      } else {
        stream.bytes.append(chunk.get(), n);
      }
    }
    if (ec) co_return;  // the end of the stream, or a read error
  }
}

// Writes `input` whole into the child's standard input, then closes it. A
// reader that has gone ends the writing early; that is the child's choice.
rt::Task<void> feed(rt::UniqueFd fd, const std::string* input) {
  if (!fd || !input) co_return;
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd.release());
  boost::system::error_code ec;
  co_await asio::async_write(pipe, asio::buffer(*input), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

rt::Task<void> exit_then_grace(rt::Child& child) {
  co_await child.wait();
  co_await rt::sleep_for(kStreamGrace);
}

// Reads both streams until they end (or the grace after the exit passes),
// then takes the exit status. Runs on a strand: the pumps share `Finished`.
rt::Task<Finished> collect(rt::Child& child, CaptureCaps caps, const std::string* input) {
  using namespace asio::experimental::awaitable_operators;
  Finished f{.out = {.name = "standard output", .max_bytes = caps.out_max, .keeps_tail = caps.out_keeps_tail, .bytes = {}},
             .err = {.name = "standard error", .max_bytes = caps.err_max, .keeps_tail = caps.err_keeps_tail, .bytes = {}},
             .status = {}};
  rt::UniqueFd out = child.take_stdout();
  rt::UniqueFd err = child.take_stderr();
  rt::UniqueFd in = child.take_stdin();
  co_await ((pump(std::move(out), f.out, child) && pump(std::move(err), f.err, child) && feed(std::move(in), input)) ||
            exit_then_grace(child));
  f.status = co_await child.wait();
  for (Stream* s : {&f.out, &f.err})
    if (s->keeps_tail && s->bytes.size() > s->max_bytes) drop_front(*s);
  co_return f;
}

// The errno of a failed wait, whichever library threw it.
int error_number(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    return e.code().value();
  } catch (const boost::system::system_error& e) {
    return e.code().value();
  } catch (...) {
    return EIO;
  }
}

rt::Task<CapturedRun> run_with(rt::ChildSpec command, rt::Duration limit, CaptureCaps caps,
                               std::optional<std::string> input) {
  using Kind = CapturedRunError::Kind;
  command.out = rt::Stdio::Pipe;
  command.err = rt::Stdio::Pipe;
  command.own_process_group = true;
  std::optional<rt::Child> child;
  try {
    child.emplace(rt::Child::spawn(command));
  } catch (const std::system_error& e) {
    const int code = e.code().value();
    throw CapturedRunError(Kind::SpawnFailed, "spawn: " + os_error_text(code), code);
  }

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::optional<Finished> done;
  std::exception_ptr failure;
  try {
    done = co_await rt::with_timeout(limit, asio::co_spawn(strand, collect(*child, caps, input ? &*input : nullptr), asio::use_awaitable));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!done) {
    // The limit, or a failed wait: nothing of the group may outlive the call.
    child->signal_group(SIGKILL);
    try {
      co_await child->wait();
    } catch (const std::exception&) {
      // The first failure (if any) is the one reported.
    }
  }
  if (failure) {
    const int code = error_number(failure);
    throw CapturedRunError(Kind::WaitFailed, "wait: " + os_error_text(code), code);
  }
  if (!done) throw CapturedRunError(Kind::TimedOut, fmt::format("timed out after {} s", seconds_text(limit)));
  for (const Stream* s : {&done->out, &done->err})
    if (s->over)
      throw CapturedRunError(Kind::OutputTooLong, fmt::format("{} longer than {} bytes", s->name, s->max_bytes), 0,
                             s->name);
  co_return CapturedRun{std::move(done->out.bytes), std::move(done->err.bytes), done->status, done->err.cut,
                        done->out.cut};
}


}  // namespace

std::string seconds_text(rt::Duration limit) { return fmt::format("{}", std::chrono::duration<double>(limit).count()); }

rt::Task<CapturedRun> run_captured(rt::ChildSpec command, rt::Duration limit, std::size_t max_bytes) {
  return run_captured(std::move(command), limit, CaptureCaps{.out_max = max_bytes, .err_max = max_bytes});
}

rt::Task<CapturedRun> run_captured(rt::ChildSpec command, rt::Duration limit, CaptureCaps caps) {
  return run_with(std::move(command), limit, caps, std::nullopt);
}

rt::Task<CapturedRun> run_captured(rt::ChildSpec command, rt::Duration limit, CaptureCaps caps, std::string input) {
  rt::ignore_sigpipe();
  command.in = rt::Stdio::Pipe;
  return run_with(std::move(command), limit, caps, std::move(input));
}


}  // namespace core::cli
