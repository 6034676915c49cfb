// Starting the installed program again after an update, as pieces a test can
// drive on their own:
//
//   release_instance_name(identifier);          // the single-instance bus name
//   spawn_detached(install_dir / "program", {"--flag"});   // UpdaterError
//
// The order matters: a new process that finds the name still owned hands its
// launch to the old owner and ends, and the old one is about to quit.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vorel::updater {

// Gives up `name` on the session bus connection of this process (the one the
// application's single-instance claim holds it on). False when there is no
// such connection or the name was not ours; never blocks more than 2 s.
bool release_instance_name(const std::string& name);

// Starts `program` with `args` (after the program name) in a session of its
// own, not a child of this process, with this process's environment,
// working directory and standard streams and no other descriptor. Returns
// once the program has been executed; fails with "cannot start {program}:
// {os error}" when it could not be.
void spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace vorel::updater
