// Whether a text reads as YAML at all: the package edit works on lines, and
// a line that looks like a key may be inside a scalar. An edit that turns a
// readable lunaric.yaml into an unreadable one is refused (edit.hpp).
#pragma once

#include <string_view>

namespace core::extension_edit {

// True when every document of `text` parses (nothing is built; nesting
// deeper than the parser's guard, or a parser that stops reading on, counts
// as not parsing).
bool parses_as_yaml(std::string_view text);

}  // namespace core::extension_edit
