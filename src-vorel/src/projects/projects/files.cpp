/*
 * Implements the file commands as coroutines that read their arguments first and then leave the
 * slow work to the blocking pool or to a child process. Listing, reading and writing wrap one core
 * call each and let its exceptions carry the failure. The two openers instead turn failures into
 * command errors with fixed wording, which the pages receive as the answer. Commands with nothing
 * to return answer JSON null.
 */
#include "projects/projects/files.hpp"

#include <sys/stat.h>

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/base/error.hpp"
#include "core/projects/projects/project_files.hpp"
#include "core/foundation/rt/child.hpp"
#include "foundation/pal/url_opener.hpp"

namespace app::projects {

namespace cp = core::projects;
using nlohmann::ordered_json;

core::rt::Task<ordered_json> list_project_files(commands::Call call) {
  auto directory = call.args.required<std::string>("directory");
  auto job = [directory] { return ordered_json(cp::list_files(directory)); };
  co_return co_await core::rt::spawn_blocking(job);
}

core::rt::Task<ordered_json> read_project_file(commands::Call call) {
  auto path = call.args.required<std::string>("path");
  auto job = [path] { return ordered_json(cp::read_text_file(path)); };
  co_return co_await core::rt::spawn_blocking(job);
}

core::rt::Task<ordered_json> write_project_file(commands::Call call) {
  auto path = call.args.required<std::string>("path");
  auto content = call.args.required<std::string>("content");
  // The lambda owns its copies of path and content, so the job does not depend on the coroutine's
  // locals while it runs on another thread.
  auto job = [path, content = std::move(content)] { cp::write_text_file(path, content); };
  co_await core::rt::spawn_blocking(job);
  co_return ordered_json(nullptr);
}

core::rt::Task<ordered_json> open_in_finder(commands::Call call) {
  auto directory = call.args.required<std::string>("directory");
  // The opener's failure, or the text of anything else that went wrong.
  auto job = [directory]() -> std::optional<std::string> {
    try {
      pal::UrlOpener().open_url(directory);
      return std::nullopt;
    } catch (const pal::IoError& e) {
      return fmt::format("open `{}`: {}", directory, e.what());
    } catch (const std::exception& e) {
      return fmt::format("open thread panic: {}", e.what());
    }
  };
  // The job returns its failure as text, and an empty optional means success, so the error is
  // raised here, in the coroutine.
  if (auto failure = co_await core::rt::spawn_blocking(job)) throw commands::CommandError(*failure);
  co_return ordered_json(nullptr);
}

std::string vscode_start_failure(std::string_view directory, std::string_view reason) {
  return fmt::format(
      "couldn't run `code {}`: {}\n\nInstall the VSCode `code` command via the Command Palette \u2192 "
      "\"Shell Command: Install 'code' command in PATH\".",
      directory, reason);
}

core::rt::Task<ordered_json> open_in_vscode(commands::Call call) {
  auto directory = call.args.required<std::string>("directory");
  // Only a folder is handed over, and never as something `code` would read
  // as an option of its own.
  struct stat st {};
  // The NUL test comes first because c_str() ends at the first NUL: "/tmp\0x" would otherwise be
  // checked as "/tmp". An empty string fails in stat, and a link to a folder passes because stat
  // follows it.
  if (directory.find('\0') != std::string::npos || ::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw commands::CommandError("not a directory: " + directory);
  core::rt::ChildSpec command{.program = "code",
                              .args = {directory.starts_with('-') ? "./" + directory : directory},
                              .in = core::rt::Stdio::Null,
                              .out = core::rt::Stdio::Null,
                              .err = core::rt::Stdio::Null};
  // Declared outside the try so that only the spawn is covered; an error while waiting is not
  // reported as a failure to start.
  std::optional<core::rt::Child> child;
  try {
    child.emplace(core::rt::Child::spawn(command));
  } catch (const std::system_error& e) {
    throw commands::CommandError(vscode_start_failure(directory, core::os_error_text(e.code().value())));
  }
  const auto status = co_await child->wait();
  if (!status.success()) {
    // An exit with 3 gives "Some(3)"; a status without a code gives "None".
    const std::string code = status.code ? fmt::format("Some({})", *status.code) : "None";
    throw commands::CommandError("`code` exited " + code);
  }
  co_return ordered_json(nullptr);
}

}  // namespace app::projects
