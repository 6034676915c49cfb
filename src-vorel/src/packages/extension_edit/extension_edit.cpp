/*
 * Adapts page calls to the package edit tasks of the core. A handler takes its arguments out of
 * the call by their wire names, moves them into the core task, awaits it and converts the result
 * to JSON. Checks on the values and the work on the file are left to the core, whose failures pass
 * through the await to the caller unchanged.
 */
#include "packages/extension_edit/extension_edit.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/packages/extension_edit/extension_edit.hpp"

namespace app::extension_edit {

namespace ce = core::extension_edit;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The names are what the pages send, so renaming one here breaks its callers even though the code
// still builds.
constexpr commands::Command kCommands[] = {
    {.name = "add_package_to_sdk", .task = add_package_to_sdk},
    {.name = "add_package_to_runtime", .task = add_package_to_runtime},
    {.name = "add_package_to_extension", .task = add_package_to_extension},
    {.name = "get_sdk_add_target", .task = get_sdk_add_target},
    {.name = "list_addable_runtimes", .task = list_addable_runtimes},
    {.name = "list_addable_extensions", .task = list_addable_extensions},
};

// A missing "directory" fails here, before a core task is created. The handlers call this first,
// so it is also the argument reported when several are missing.
fs::path directory_of(const commands::Call& call) { return fs::path(call.args.required<std::string>("directory")); }

}  // namespace

commands::CommandList commands() { return kCommands; }

core::rt::Task<ordered_json> add_package_to_sdk(commands::Call call) {
  fs::path directory = directory_of(call);
  auto package = call.args.required<std::string>("package");
  // Null and missing both arrive as an empty optional, which is passed on as it is; the default
  // "*" is not filled in here.
  auto version = call.args.optional<std::string>("version");
  auto task = ce::add_package_to_sdk(std::move(directory), std::move(package), std::move(version));
  const ce::AddPackageResult result = co_await std::move(task);
  // A package that is already present is an ordinary result with "added" false, not a failure.
  co_return ordered_json(result);
}

core::rt::Task<ordered_json> add_package_to_runtime(commands::Call call) {
  fs::path directory = directory_of(call);
  // The wire name is "runtimeName"; error texts quote that key, not the local variable.
  auto runtime = call.args.required<std::string>("runtimeName");
  auto package = call.args.required<std::string>("package");
  auto version = call.args.optional<std::string>("version");
  auto task =
      ce::add_package_to_runtime(std::move(directory), std::move(runtime), std::move(package), std::move(version));
  const ce::AddPackageResult result = co_await std::move(task);
  co_return ordered_json(result);
}

core::rt::Task<ordered_json> add_package_to_extension(commands::Call call) {
  fs::path directory = directory_of(call);
  // The key is shortened to "extName" here, unlike "runtimeName" above.
  auto extension = call.args.required<std::string>("extName");
  auto package = call.args.required<std::string>("package");
  auto version = call.args.optional<std::string>("version");
  auto task =
      ce::add_package_to_extension(std::move(directory), std::move(extension), std::move(package), std::move(version));
  const ce::AddPackageResult result = co_await std::move(task);
  co_return ordered_json(result);
}

core::rt::Task<ordered_json> get_sdk_add_target(commands::Call call) {
  auto task = ce::get_sdk_add_target(directory_of(call));
  const std::optional<ce::SdkTarget> target = co_await std::move(task);
  // Both branches are spelled as ordered_json to give the conditional one type; a file without an
  // sdk section answers null.
  co_return target ? ordered_json(*target) : ordered_json(nullptr);
}

core::rt::Task<ordered_json> list_addable_runtimes(commands::Call call) {
  auto task = ce::list_addable_runtimes(directory_of(call));
  const auto runtimes = co_await std::move(task);
  // No runtimes gives an empty array, not null, so pages can loop over the answer without a check.
  co_return ordered_json(runtimes);
}

core::rt::Task<ordered_json> list_addable_extensions(commands::Call call) {
  auto task = ce::list_addable_extensions(directory_of(call));
  const auto extensions = co_await std::move(task);
  co_return ordered_json(extensions);
}

}  // namespace app::extension_edit
