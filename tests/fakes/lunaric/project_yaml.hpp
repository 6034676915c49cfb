// The small subset of YAML that the stand-in reads from a project's
// `lunaric.yaml`: "key: value" lines nested by indentation (spaces); values
// are plain, "double-quoted" or 'single-quoted' scalars or flow lists
// [a, b]; "- item" lines make a list of scalars; "#" starts a comment.
// Mappings keep their keys in the file's order. Shared by the command
// families that read the project file.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace fake_lunaric {

// A line of lunaric.yaml the subset cannot read.
struct YamlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The file's top-level mapping (empty for an empty file). Throws YamlError
// naming the first line it cannot read.
nlohmann::ordered_json parse_yaml(const std::string& text);

// A list of texts: the member when it is a list (its texts), one text, or
// nothing.
nlohmann::ordered_json texts_at(const nlohmann::ordered_json& map, const char* key);

}  // namespace fake_lunaric
