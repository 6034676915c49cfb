// The package add to a project's lunaric.yaml, without the file: the input
// is the file's text, or, when it holds a NUL byte, the package name before
// it and the text after. The add is tried at every place the text offers
// (the sdk section, each runtime, each extension), as write_add would make
// it after reading the file.
//
// What must hold for every add: every old byte is kept around the inserted
// ones; a text that read as YAML still does; adding the same package again
// to the new text adds nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/base/text.hpp"
#include "core/packages/extension_edit/edit.hpp"
#include "core/packages/extension_edit/targets.hpp"
#include "core/packages/extension_edit/yaml_check.hpp"

using namespace core::extension_edit;

namespace {

void add(std::string_view text, bool was_yaml, std::string_view top_key, const std::optional<std::string>& entry,
         std::string_view package, bool check_source) {
  Outcome outcome;
  try {
    outcome = edit_text(text, top_key, entry, package, "1.0", check_source);
  } catch (const ExtensionEditError&) {
    return;
  }
  if (!outcome.result.added) {
    if (!outcome.bytes.empty()) std::abort();
    return;
  }
  if (outcome.offset > text.size() || outcome.bytes.empty()) std::abort();
  const std::string after = outcome.apply(text);
  if (after.size() != text.size() + outcome.bytes.size() ||
      std::string_view(after).substr(0, outcome.offset) != text.substr(0, outcome.offset) ||
      std::string_view(after).substr(outcome.offset + outcome.bytes.size()) != text.substr(outcome.offset))
    std::abort();
  if (outcome.result.start_line == 0 || outcome.result.start_line > outcome.result.end_line) std::abort();
  if (was_yaml && !parses_as_yaml(after)) std::abort();
  try {
    if (edit_text(after, top_key, entry, package, "1.0", check_source).result.added) std::abort();
  } catch (const ExtensionEditError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view package = "curl";
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    package = text.substr(0, nul);
    text.remove_prefix(nul + 1);
    try {
      check_package_name(package);
    } catch (const ExtensionEditError&) {
      return 0;
    }
  }
  // write_add reads only UTF-8 text.
  if (!core::text::is_utf8(text)) return 0;
  const bool was_yaml = parses_as_yaml(text);

  if (sdk_target(text)) add(text, was_yaml, "sdk", std::nullopt, package, false);
  int tries = 0;
  for (const auto& runtime : collect_runtimes(text)) {
    if (++tries > 4) break;
    add(text, was_yaml, "runtimes", runtime.name, package, false);
  }
  for (const auto& extension : collect_addable(text)) {
    if (++tries > 8) break;
    add(text, was_yaml, "extensions", extension.name, package, true);
  }
  // Places that are not there are refused, never more.
  add(text, was_yaml, "runtimes", std::string("missing"), package, false);
  return 0;
}
