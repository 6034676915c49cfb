// Records one invocation as a JSON line so tests can check what the
// application passed: program, arguments, working directory, chosen
// environment variables and the process id.
#pragma once

#include "dispatch.hpp"

namespace fake_lunaric {

// Appends the record to the file named by FAKE_LUNARIC_RECORD, when set.
void record_invocation(const char* program, const Args& args);

}  // namespace fake_lunaric
