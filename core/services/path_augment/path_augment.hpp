// The search path of the user's login shell, merged with the current one.
// A desktop application started from a menu inherits a short PATH; at start
// the application replaces PATH with `augmented_path()` when it yields a value.
//
// `augmented_path` starts $SHELL as an interactive login shell that prints its
// PATH ("-i", "-l", "-c", "printf %s \"$PATH\""), with standard input and
// error on /dev/null, as a plain child in the caller's process group (so a
// shell started from a terminal may use it), and gives up after 3 s (the
// shell gets SIGKILL and is reaped before the call returns). The result lists the
// shell's entries first, then those of the current PATH not yet listed;
// empty entries and repeats are dropped. Blocking; never fails: every problem
// (no SHELL, a shell that cannot start, exits unsuccessfully, runs too long or
// prints only white space) gives nothing.
#pragma once

#include <optional>
#include <string>

namespace core::path_augment {

std::optional<std::string> augmented_path();

}  // namespace core::path_augment
