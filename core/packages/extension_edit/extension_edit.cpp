/*
 * Turns the file edit and the add-target listings into tasks whose disk work runs on the blocking
 * pool, so an awaiting coroutine never holds a runtime thread on file access. The three add
 * functions choose a top key, an optional entry and the source check, then share one helper that
 * runs the write. The listings share a read helper and parse the returned text after the await,
 * back in the coroutine.
 */
#include "core/packages/extension_edit/extension_edit.hpp"

#include <utility>

namespace core::extension_edit {

namespace fs = std::filesystem;

namespace {

rt::Task<AddPackageResult> add(fs::path directory, std::string top_key, std::optional<std::string> entry,
                               std::string package, std::optional<std::string> version, bool check_source) {
  // The closure owns moved copies of the arguments, so the blocking job refers to nothing in this
  // coroutine's frame.
  auto job = [directory = std::move(directory), top_key = std::move(top_key), entry = std::move(entry),
              package = std::move(package), version = std::move(version), check_source] {
    return write_add(directory, top_key, entry, package, version, check_source);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<std::string> read_text(fs::path directory) {
  // The path is built here, before the hop; just the read itself runs as the blocking job.
  auto job = [path = config_path(directory)] { return read_project_file(path); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace

rt::Task<AddPackageResult> add_package_to_sdk(fs::path directory, std::string package,
                                              std::optional<std::string> version) {
  std::string top_key = "sdk";
  // Left empty because the sdk section itself takes the packages; runtimes and extensions name an
  // entry below their top key.
  std::optional<std::string> entry;
  auto task = add(std::move(directory), std::move(top_key), std::move(entry), std::move(package), std::move(version),
                  false);
  co_return co_await std::move(task);
}

rt::Task<AddPackageResult> add_package_to_runtime(fs::path directory, std::string runtime_name, std::string package,
                                                  std::optional<std::string> version) {
  std::string top_key = "runtimes";
  std::optional<std::string> entry = std::move(runtime_name);
  auto task = add(std::move(directory), std::move(top_key), std::move(entry), std::move(package), std::move(version),
                  false);
  co_return co_await std::move(task);
}

rt::Task<AddPackageResult> add_package_to_extension(fs::path directory, std::string ext_name, std::string package,
                                                    std::optional<std::string> version) {
  std::string top_key = "extensions";
  std::optional<std::string> entry = std::move(ext_name);
  auto task = add(std::move(directory), std::move(top_key), std::move(entry), std::move(package), std::move(version),
                  true);
  co_return co_await std::move(task);
}

rt::Task<std::optional<SdkTarget>> get_sdk_add_target(fs::path directory) {
  auto read = read_text(std::move(directory));
  // The text needs a named local: the parser works through views into it, and the result it
  // returns owns its data.
  const std::string text = co_await std::move(read);
  co_return sdk_target(text);
}

rt::Task<std::vector<AddableRuntime>> list_addable_runtimes(fs::path directory) {
  auto read = read_text(std::move(directory));
  const std::string text = co_await std::move(read);
  co_return collect_runtimes(text);
}

rt::Task<std::vector<AddableExtension>> list_addable_extensions(fs::path directory) {
  auto read = read_text(std::move(directory));
  const std::string text = co_await std::move(read);
  co_return collect_addable(text);
}

}  // namespace core::extension_edit
