/*
 * Lists the places a package can go by walking one top-level section and testing each entry for
 * child blocks. Runtimes and extensions share a walker that splits the text and hands each entry
 * to a callback, while the sdk section is treated as a single entry of its own. Names and types
 * are copied into strings, so the results outlive the text and its line views. The type reader
 * accepts an inline list or dashed items and never mixes the two.
 */
#include "core/packages/extension_edit/targets.hpp"

#include "core/foundation/base/text.hpp"

namespace core::extension_edit {

namespace {

std::string clean_item(std::string_view item) {
  // The comment goes first so that the closing quote is the last character when quotes are
  // stripped: "sysext"  # first becomes sysext. The second trim removes padding that stood inside
  // the quotes.
  auto t = text::trim_white_space(strip_comment(item));
  t = strip_char(strip_char(t, '"'), '\'');
  return std::string(text::trim_white_space(t));
}

template <typename F>
void each_entry(std::string_view text, std::string_view top_key, F f) {
  // The line list lives only for this call, so the callback must not keep the span it is given.
  const auto lines = split_lines(text);
  const LineSpan view = lines;
  const auto top = find_top_level_key(view, top_key);
  if (!top) return;
  for (const Entry& e : section_entries(view, *top)) f(view, e);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const SdkTarget& t) {
  j = nlohmann::ordered_json{{"has_packages_block", t.has_packages_block}};
}

void to_json(nlohmann::ordered_json& j, const AddableRuntime& r) {
  j = nlohmann::ordered_json{{"name", r.name}, {"has_packages_block", r.has_packages_block}};
}

void to_json(nlohmann::ordered_json& j, const AddableExtension& e) {
  j = nlohmann::ordered_json{{"name", e.name}, {"has_packages_block", e.has_packages_block}, {"types", e.types}};
}

std::optional<SdkTarget> sdk_target(std::string_view text) {
  const auto lines = split_lines(text);
  const LineSpan view = lines;
  const auto top = find_top_level_key(view, "sdk");
  if (!top) return std::nullopt;
  // A top-level key is matched only at column 0, hence the fixed zero for the entry's indentation
  // in both calls.
  return SdkTarget{find_packages_block(view, *top, block_end(view, *top, 0), 0).has_value()};
}

std::vector<AddableRuntime> collect_runtimes(std::string_view text) {
  std::vector<AddableRuntime> out;
  each_entry(text, "runtimes", [&](LineSpan lines, const Entry& e) {
    const std::size_t indent = indentation(lines[e.line]);
    // The dereference cannot fail: section_entries yields only lines for which a key was
    // extracted.
    out.push_back({std::string(*extract_yaml_key(lines[e.line])),
                   find_packages_block(lines, e.line, e.end, indent).has_value()});
  });
  return out;
}

std::vector<AddableExtension> collect_addable(std::string_view text) {
  std::vector<AddableExtension> out;
  each_entry(text, "extensions", [&](LineSpan lines, const Entry& e) {
    const std::size_t indent = indentation(lines[e.line]);
    if (has_source_block(lines, e.line, e.end, indent)) return;
    out.push_back({std::string(*extract_yaml_key(lines[e.line])),
                   find_packages_block(lines, e.line, e.end, indent).has_value(),
                   extension_types(lines, e.line, e.end, indent)});
  });
  return out;
}

std::vector<std::string> extension_types(LineSpan lines, std::size_t entry, std::size_t end,
                                         std::size_t entry_indent) {
  std::vector<std::string> types;
  const std::size_t key_indent = entry_indent + 2;
  std::optional<std::size_t> at;
  for (std::size_t j = entry + 1; j < end; ++j) {
    if (is_content(lines[j]) && indentation(lines[j]) == key_indent && extract_yaml_key(lines[j]) == "types") {
      at = j;
      break;
    }
  }
  if (!at) return types;

  const auto trimmed = text::trim_white_space(lines[*at]);
  // The key test above also accepts a quoted key or a space before the colon, but the inline list
  // is read only after the exact text "types:". For "types : [a]" the list is passed over and only
  // dashed items below count.
  if (trimmed.starts_with("types:")) {
    const auto rest = text::trim_white_space(trimmed.substr(6));
    if (rest.starts_with('[')) {
      auto inner = rest.substr(1);
      // Without a closing bracket find gives npos and the rest of the line is kept, so "[a, , b"
      // yields a and b, the blank middle item being dropped.
      inner = inner.substr(0, inner.find(']'));
      while (true) {
        const std::size_t comma = inner.find(',');
        // On the last item comma is npos, which makes substr take all that is left.
        auto item = clean_item(inner.substr(0, comma));
        if (!item.empty()) types.push_back(std::move(item));
        if (comma == std::string_view::npos) break;
        inner.remove_prefix(comma + 1);
      }
      return types;
    }
  }

  // Also reached by a scalar such as "types: sysext", which yields nothing unless dashed items
  // follow.
  for (std::size_t j = *at + 1; j < end; ++j) {
    const auto line = lines[j];
    if (!is_content(line)) continue;
    if (indentation(line) <= key_indent) break;
    const auto t = text::trim_white_space(line);
    // A deeper line that is no item is skipped without ending the list, so items after it still
    // count.
    if (!t.starts_with('-')) continue;
    auto item = clean_item(t.substr(1));
    if (!item.empty()) types.push_back(std::move(item));
  }
  return types;
}

}  // namespace core::extension_edit
