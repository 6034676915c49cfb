// The pages' side of the package edit: three commands that add a package to
// the sdk, a runtime or an extension of a project's `lunaric.yaml`, and three
// that list which of these the file offers. Each forwards to the task of the
// same name in core/extension_edit; nothing is kept between calls.
//
//   command_table({..., extension_edit::commands()});
//
// Arguments are passed on unchanged; `version` is a string, null or missing
// (then "*"). A failure rejects with the core's one-line text.
#pragma once

#include <nlohmann/json.hpp>

#include "foundation/commands/command.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace app::extension_edit {

// `add_package_to_sdk` {directory, package, version}: AddPackageResult.
core::rt::Task<nlohmann::ordered_json> add_package_to_sdk(commands::Call call);

// `add_package_to_runtime` {directory, runtimeName, package, version}: AddPackageResult.
core::rt::Task<nlohmann::ordered_json> add_package_to_runtime(commands::Call call);

// `add_package_to_extension` {directory, extName, package, version}: AddPackageResult.
core::rt::Task<nlohmann::ordered_json> add_package_to_extension(commands::Call call);

// `get_sdk_add_target` {directory}: SdkTarget or null.
core::rt::Task<nlohmann::ordered_json> get_sdk_add_target(commands::Call call);

// `list_addable_runtimes` {directory}: array of AddableRuntime.
core::rt::Task<nlohmann::ordered_json> list_addable_runtimes(commands::Call call);

// `list_addable_extensions` {directory}: array of AddableExtension.
core::rt::Task<nlohmann::ordered_json> list_addable_extensions(commands::Call call);

// The six commands above.
commands::CommandList commands();

}  // namespace app::extension_edit
