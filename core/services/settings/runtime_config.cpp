/*
 * Reads and writes one integer of the runtime configuration by running the CLI as a child process.
 * Both directions spawn the child in its own process group and hand it to run_limited, which puts
 * a time limit on finish and sees that the child is killed and reaped when that does not complete.
 * They differ in how they report trouble: a read that gets no usable answer gives nullopt, while a
 * write throws SettingsError with a text that says which step failed.
 */
#include "core/services/settings/runtime_config.hpp"

#include <signal.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include "core/foundation/base/error.hpp"
#include "core/foundation/json/error.hpp"
#include "core/foundation/json/parse.hpp"
#include "core/foundation/rt/child.hpp"

namespace core::settings {

namespace asio = boost::asio;

namespace {

// ASCII digits with at most one leading "+", in range.
std::optional<std::uint32_t> decimal_u32(std::string_view text) {
  // std::from_chars accepts no leading plus, so one is taken off here; in "++4" the second plus
  // then fails the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still be out of range: 4294967295 reads, 4294967296 gives nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Everything the pipe gives until its end; nullopt once it passes `cap`.
rt::Task<std::optional<std::string>> read_capped(rt::UniqueFd fd, std::size_t cap) {
  // The stream takes over the descriptor and closes it when this coroutine ends, whichever way it
  // ends.
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  std::string out;
  std::array<char, 16384> buf;
  for (;;) {
    boost::system::error_code ec;
    // The end of the pipe arrives as an error code; redirecting it keeps the normal end from being
    // thrown as an exception.
    std::size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return out;
    if (ec) throw boost::system::system_error(ec);
    // `out` never grows past `cap`, so the subtraction cannot wrap. With a cap of 10 and 8 bytes
    // held, 2 more fit and 3 give up.
    if (n > cap - out.size()) co_return std::nullopt;
    out.append(buf.data(), n);
  }
}

struct Finished {
  std::optional<std::string> out;  // nullopt: not captured, or over the cap
  rt::ExitStatus status;
};

// Reads the child's output (when piped) to its end, then waits for its exit.
// Output past the cap ends the group at once: nobody would read the rest.
rt::Task<Finished> finish(rt::Child& child, bool capture) {
  Finished f;
  if (capture) {
    // The pipe is emptied before the exit is awaited, since a child blocked on a full pipe would
    // never exit.
    f.out = co_await read_capped(child.take_stdout(), kRuntimeReplyMax);
    if (!f.out) child.signal_group(SIGKILL);
  }
  f.status = co_await child.wait();
  co_return f;
}

// The child's end within `limit`. At the limit, or when waiting fails, its
// process group is killed and the child reaped before this returns; the
// limit gives nothing, a failure is passed on.
rt::Task<std::optional<Finished>> run_limited(rt::Child& child, bool capture, rt::Duration limit) {
  std::optional<Finished> done;
  std::exception_ptr failure;
  try {
    done = co_await rt::with_timeout(limit, finish(child, capture));
  } catch (...) {
    // co_await is not allowed inside a catch handler, so the exception is kept until the clean-up
    // below is done.
    failure = std::current_exception();
  }
  // Still empty after a timeout and after a failure alike, so both take the same path of kill and
  // reap.
  if (!done) {
    child.signal_group(SIGKILL);
    try {
      co_await child.wait();
    } catch (const std::exception&) {
      // The failure of the first wait (if any) is the one reported.
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return done;
}

// The errno of a failed wait or read, whichever library threw it.
int error_number(const std::exception& e) {
  // The two exception types are unrelated: the pipe read throws the Boost one, so a single cast
  // would miss it. Anything else is reported as a general I/O error.
  if (const auto* s = dynamic_cast<const std::system_error*>(&e)) return s->code().value();
  if (const auto* b = dynamic_cast<const boost::system::system_error*>(&e)) return b->code().value();
  return EIO;
}

// Counting in fractional seconds keeps short limits exact: 1500 ms reads as 1.5.
std::string seconds_text(rt::Duration limit) {
  return fmt::format("{}", std::chrono::duration<double>(limit).count());
}

}  // namespace

// Takes the member "value" as a number or as decimal text, so {"value": 8} and {"value": "+8"}
// both give 8. Fractions, negative numbers and numbers over 32 bits give nothing.
std::optional<std::uint32_t> parse_runtime_int_reply(std::string_view reply) {
  nlohmann::json doc;
  try {
    doc = json::parse(reply);
  } catch (const json::Error&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("value");
  if (it == doc.end()) return std::nullopt;
  // is_number_integer is true for unsigned numbers too, so this case comes first; otherwise a
  // number above the signed 64-bit range would be converted wrongly before its range check.
  if (it->is_number_unsigned()) {
    auto n = it->get<std::uint64_t>();
    if (!std::in_range<std::uint32_t>(n)) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  if (it->is_number_integer()) {
    auto n = it->get<std::int64_t>();
    if (!std::in_range<std::uint32_t>(n)) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  if (it->is_string()) return decimal_u32(it->get_ref<const std::string&>());
  return std::nullopt;
}

// The binary and the key are taken by value so that the coroutine owns them while it is suspended.
rt::Task<std::optional<std::uint32_t>> read_runtime_int(std::optional<std::filesystem::path> binary, std::string key,
                                                        rt::Duration limit) {
  if (!binary) co_return std::nullopt;
  rt::ChildSpec command{
      .program = std::move(*binary),
      .args = {"vm", "config", "get", key, "--output", "json"},
      .in = rt::Stdio::Null,
      .out = rt::Stdio::Pipe,
      .err = rt::Stdio::Null,
      .own_process_group = true,
  };
  // The optional lets the child be created inside the try block and outlive it, because
  // run_limited holds it by reference.
  std::optional<rt::Child> child;
  try {
    child.emplace(rt::Child::spawn(command));
  } catch (const std::system_error&) {
    co_return std::nullopt;
  }
  std::optional<Finished> done;
  try {
    done = co_await run_limited(*child, true, limit);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  // In order: the limit was reached, the CLI reported failure, or its output went over the cap.
  if (!done || !done->status.success() || !done->out) co_return std::nullopt;
  co_return parse_runtime_int_reply(*done->out);
}

rt::Task<void> write_runtime_int(std::optional<std::filesystem::path> binary, std::string key, std::uint32_t value,
                                 rt::Duration limit) {
  if (!binary)
    throw SettingsError(
        "`lunaric` CLI not found on PATH \u2014 install via Homebrew or run `cargo install lunaric-cli`");
  // Output is discarded here, so the exit status is the one sign of success.
  rt::ChildSpec command{
      .program = std::move(*binary),
      .args = {"vm", "config", "set", key, std::to_string(value)},
      .in = rt::Stdio::Null,
      .out = rt::Stdio::Null,
      .err = rt::Stdio::Null,
      .own_process_group = true,
  };
  std::optional<rt::Child> child;
  try {
    child.emplace(rt::Child::spawn(command));
  } catch (const std::system_error& e) {
    throw SettingsError(fmt::format("spawn lunaric vm config set: {}", os_error_text(e.code().value())));
  }
  std::optional<Finished> done;
  try {
    // No capture, to match the null output above: there is no pipe to take.
    done = co_await run_limited(*child, false, limit);
  } catch (const std::exception& e) {
    throw SettingsError(fmt::format("wait for lunaric vm config set: {}", os_error_text(error_number(e))));
  }
  // A timeout does not tell whether the value was stored, since the kill may come before or after
  // the CLI saved it.
  if (!done)
    throw SettingsError(
        fmt::format("lunaric vm config set {} {} timed out after {} s", key, value, seconds_text(limit)));
  if (!done->status.success()) {
    // An exit code of 2 reads "exited Some(2)"; a child that ended without a code reads "exited
    // None".
    const auto& code = done->status.code;
    throw SettingsError(fmt::format("lunaric vm config set {} {} exited {}", key, value,
                                    code ? fmt::format("Some({})", *code) : std::string("None")));
  }
}

}  // namespace core::settings
