// The package edit and the add-target listings as tasks of the runtime: each
// call reads the project's `lunaric.yaml` afresh on the blocking pool and
// keeps nothing between calls.
//
//   AddPackageResult r = co_await add_package_to_runtime(dir, "base", "curl", std::nullopt);
//   std::vector<AddableExtension> exts = co_await list_addable_extensions(dir);
//
// Failures are ExtensionEditError with the texts of edit.hpp; the listings
// fail only with "read {}: {}".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/packages/extension_edit/edit.hpp"
#include "core/packages/extension_edit/targets.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::extension_edit {

// write_add with top key "sdk", no entry, no source check.
rt::Task<AddPackageResult> add_package_to_sdk(std::filesystem::path directory, std::string package,
                                              std::optional<std::string> version);

// write_add with top key "runtimes" and the runtime, no source check.
rt::Task<AddPackageResult> add_package_to_runtime(std::filesystem::path directory, std::string runtime_name,
                                                  std::string package, std::optional<std::string> version);

// write_add with top key "extensions" and the extension, source check on.
rt::Task<AddPackageResult> add_package_to_extension(std::filesystem::path directory, std::string ext_name,
                                                    std::string package, std::optional<std::string> version);

// sdk_target of the file's text.
rt::Task<std::optional<SdkTarget>> get_sdk_add_target(std::filesystem::path directory);

// collect_runtimes of the file's text.
rt::Task<std::vector<AddableRuntime>> list_addable_runtimes(std::filesystem::path directory);

// collect_addable of the file's text.
rt::Task<std::vector<AddableExtension>> list_addable_extensions(std::filesystem::path directory);

}  // namespace core::extension_edit
