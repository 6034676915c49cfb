/*
 * Joins the home directory with the fixed state subdirectory, purely lexically.
 */
#include "core/vm/vm/state_paths.hpp"

namespace core::vm {

StatePaths StatePaths::default_for_home(const std::filesystem::path& home) { return StatePaths(home / ".lunaric" / "vm"); }

}  // namespace core::vm
