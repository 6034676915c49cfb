// What a project's `lunaric.yaml` offers as places to add a package: the
// `sdk` section, the runtimes under `runtimes` and the locally defined
// extensions under `extensions`, each with whether its `packages:` block
// exists. Pure functions of the file text, by the line rules of lines.hpp; a
// missing section gives nothing, never an error.
//
//   auto sdk = sdk_target(text);          // nullopt without a top-level `sdk:`
//   auto runtimes = collect_runtimes(text);
//   auto extensions = collect_addable(text);   // externally sourced ones left out
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/packages/extension_edit/lines.hpp"

namespace core::extension_edit {

struct SdkTarget {
  bool has_packages_block = false;
  bool operator==(const SdkTarget&) const = default;
};

struct AddableRuntime {
  std::string name;
  bool has_packages_block = false;
  bool operator==(const AddableRuntime&) const = default;
};

struct AddableExtension {
  std::string name;
  bool has_packages_block = false;
  std::vector<std::string> types;  // declared types in file order
  bool operator==(const AddableExtension&) const = default;
};

// {"has_packages_block"}, {"name","has_packages_block"}, {"name","has_packages_block","types"}
void to_json(nlohmann::ordered_json& j, const SdkTarget& t);
void to_json(nlohmann::ordered_json& j, const AddableRuntime& r);
void to_json(nlohmann::ordered_json& j, const AddableExtension& e);

// The `sdk` section, or nullopt without one. Its inline value is not looked
// at (the add refuses it).
std::optional<SdkTarget> sdk_target(std::string_view text);

// Every entry under `runtimes:` in file order (a `source` child is no
// matter).
std::vector<AddableRuntime> collect_runtimes(std::string_view text);

// Every entry under `extensions:` without a `source` child, in file order.
std::vector<AddableExtension> collect_addable(std::string_view text);

// The types the extension at `entry` declares under its first `types` key:
// a flow list on the key line, else the "-" items below it; each item
// comment stripped, trimmed and unquoted, empty ones dropped.
std::vector<std::string> extension_types(LineSpan lines, std::size_t entry, std::size_t end, std::size_t entry_indent);

}  // namespace core::extension_edit
