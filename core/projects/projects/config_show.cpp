#include "core/projects/projects/config_show.hpp"

#include <signal.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/line_reader.hpp"

namespace core::projects {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How long a child's streams may stay open after its exit (held by
// something it left behind) before the run counts as ended.
constexpr rt::Duration kStreamGrace = 250ms;

// The lines of both streams, in the order they arrive. Only the tasks of one
// strand touch it.
struct Capture {
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  bool over = false;  // past kConfigOutputMax: lines dropped, group killed
};

struct Finished {
  Capture capture;
  rt::ExitStatus status;
};

rt::Task<void> pump(rt::UniqueFd fd, Capture& capture, const rt::Child& child) {
  if (!fd) co_return;
  rt::LineReader reader(co_await asio::this_coro::executor, std::move(fd), 64 * 1024, kConfigOutputMax);
  while (auto line = co_await reader.next_line()) {
    if (capture.over) continue;  // drained to the end, which the kill brings soon
    capture.bytes += line->size() + 1;
    if (capture.bytes > kConfigOutputMax) {
      capture.over = true;
      capture.lines.clear();
      child.signal_group(SIGKILL);
      continue;
    }
    capture.lines.push_back(text::utf8_lossy(*line));
  }
}

rt::Task<void> exit_then_grace(rt::Child& child) {
  co_await child.wait();
  co_await rt::sleep_for(kStreamGrace);
}

// Reads both streams until they end (or the grace after the exit passes),
// then takes the exit status. Runs on a strand: the pumps share `Capture`.
rt::Task<Finished> collect(rt::Child& child) {
  using namespace asio::experimental::awaitable_operators;
  Finished f;
  rt::UniqueFd out = child.take_stdout();
  rt::UniqueFd err = child.take_stderr();
  co_await ((pump(std::move(out), f.capture, child) && pump(std::move(err), f.capture, child)) ||
            exit_then_grace(child));
  f.status = co_await child.wait();
  co_return f;
}

// The errno of a failed wait or read, whichever library threw it.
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

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> config_show_args(const fs::path& directory) {
  return {"config", "show", "--config", text::utf8_lossy((directory / "lunaric.yaml").native()), "--output", "json"};
}

rt::Task<Project> run_config_show(fs::path binary, fs::path directory, std::map<std::string, std::string> env,
                                  rt::Duration limit) {
  rt::ChildSpec command{
      .program = std::move(binary),
      .args = config_show_args(directory),
      .cwd = directory,
      .env = {env.begin(), env.end()},
      .in = rt::Stdio::Null,
      .out = rt::Stdio::Pipe,
      .err = rt::Stdio::Pipe,
      .own_process_group = true,
  };
  std::optional<rt::Child> child;
  try {
    child.emplace(rt::Child::spawn(command));
  } catch (const std::system_error& e) {
    throw ConfigShowError(fmt::format("spawn `lunaric config show`: {}", os_error_text(e.code().value())));
  }

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::optional<Finished> done;
  std::exception_ptr failure;
  try {
    done = co_await rt::with_timeout(limit, asio::co_spawn(strand, collect(*child), asio::use_awaitable));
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
  if (failure)
    throw ConfigShowError(fmt::format("wait for `lunaric config show`: {}", os_error_text(error_number(failure))));
  if (!done)
    throw ConfigShowError(fmt::format("lunaric config show timed out after {} s",
                                      std::chrono::duration<double>(limit).count()));
  if (done->capture.over)
    throw ConfigShowError(fmt::format("lunaric config show printed more than {} bytes", kConfigOutputMax));
  if (!done->status.success()) {
    const auto& code = done->status.code;
    throw ConfigShowError(fmt::format("lunaric config show exited {}",
                                      code ? fmt::format("Some({})", *code) : std::string("None")));
  }
  co_return read_config_output(joined(done->capture.lines)).into_project(directory);
}

}  // namespace core::projects
