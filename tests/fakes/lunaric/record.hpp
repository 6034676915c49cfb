// Records one invocation as a JSON line so tests can check what the
// application passed: program, arguments, working directory, chosen
// environment variables and the process id.
#pragma once

#include "dispatch.hpp"

namespace fake_lunaric {

// The settings `record FILE` and `record.env A,B` (see main.cpp).
Family record_family();

// Appends the record to the file the `record` setting names, when set.
void record_invocation(const char* program, const Args& args, const Settings& settings);

}  // namespace fake_lunaric
