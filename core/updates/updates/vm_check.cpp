#include "core/updates/updates/vm_check.hpp"

#include <signal.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include "core/foundation/base/error.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/updates/updates/responses.hpp"

namespace core::updates {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kCommand = "`lunaric vm update --check`";

// One output stream, kept up to the cap; what came beyond it was read and
// dropped.
struct Captured {
  std::string bytes;
  bool over_cap = false;
};

// Reads `fd` to its end (or a read error), keeping at most `cap` bytes, so a
// child that prints without end is neither blocked nor kept in memory. A
// cancelled read (the time limit) throws.
rt::Task<Captured> read_capped(rt::UniqueFd fd, std::size_t cap) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  Captured out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t keep = std::min(n, cap - out.bytes.size());
    out.bytes.append(buf.data(), keep);
    if (keep < n) out.over_cap = true;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) break;  // the end of the stream, or a read error: what came is what there is
  }
  co_return out;
}

struct Finished {
  Captured out;
  Captured err;
  rt::ExitStatus status;
};

// Both streams drained together while the exit is awaited: a child that
// fills one pipe while we read the other is never left blocked.
rt::Task<Finished> collect_check(rt::Child& child) {
  using namespace asio::experimental::awaitable_operators;
  auto [out, err, status] = co_await (read_capped(child.take_stdout(), kVmCheckOutputMax) &&
                                      read_capped(child.take_stderr(), kVmCheckOutputMax) && child.wait());
  co_return Finished{std::move(out), std::move(err), status};
}

rt::Task<void> reap_check(rt::Child child) { co_await child.wait(); }

std::string check_limit_text(rt::Duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

std::string decoded_trimmed(std::string_view bytes) {
  const std::string text = text::utf8_lossy(bytes);
  return std::string(text::trim_white_space(text));
}

UpdateStatus over_cap(std::string_view stream) {
  return UpdateStatus::error(fmt::format("{} wrote more than 1 MiB to {}", kCommand, stream));
}

}  // namespace

UpdateStatus vm_status_from_output(std::string_view stdout_bytes) {
  VmCheckResponse r;
  try {
    r = read_vm_check_response(decoded_trimmed(stdout_bytes));
  } catch (const std::exception& e) {
    return UpdateStatus::error(fmt::format("unparseable VM check response: {}", e.what()));
  }
  if (r.update_available)
    return UpdateStatus::update_available(std::move(r.installed), r.remote.value_or("(unknown)"), r.released_at);
  if (r.installed) return UpdateStatus::up_to_date(std::move(*r.installed));
  return UpdateStatus::unknown();
}

rt::Task<UpdateStatus> run_vm_check(std::filesystem::path cli, rt::Duration limit) {
  rt::ChildSpec command;
  command.program = std::move(cli);
  command.args = {"vm", "update", "--check", "--output", "json"};
  command.in = rt::Stdio::Inherit;
  command.out = rt::Stdio::Pipe;
  command.err = rt::Stdio::Pipe;
  // Its own group, so that the limit ends whatever it started as well.
  command.own_process_group = true;
  std::optional<rt::Child> child;
  try {
    child.emplace(rt::Child::spawn(command));
  } catch (const std::system_error& e) {
    co_return UpdateStatus::error(fmt::format("{} failed to spawn: {}", kCommand, os_error_text(e.code().value())));
  }

  std::optional<Finished> finished;
  std::optional<std::string> failure;
  try {
    finished = co_await rt::with_timeout(limit, collect_check(*child));
  } catch (const std::system_error& e) {
    failure = fmt::format("{} failed: {}", kCommand, os_error_text(e.code().value()));
  } catch (const std::exception& e) {
    failure = fmt::format("{} failed: {}", kCommand, e.what());
  }
  if (!finished) {
    child->signal_group(SIGKILL);
    rt::spawn(reap_check(std::move(*child)));
    co_return UpdateStatus::error(failure ? *failure
                                          : fmt::format("{} timed out after {}", kCommand, check_limit_text(limit)));
  }

  if (!finished->status.success()) {
    if (finished->err.over_cap) co_return over_cap("standard error");
    co_return UpdateStatus::error(decoded_trimmed(finished->err.bytes));
  }
  if (finished->out.over_cap) co_return over_cap("standard output");
  co_return vm_status_from_output(finished->out.bytes);
}

}  // namespace core::updates
