// Fresh random identifiers (UUID version 4) in their 36-character
// lower-case hyphenated form, e.g. "0f8fad5b-d9cb-469f-a165-70867728950e".
// Safe to call from any thread.
#pragma once

#include <string>

namespace core::uuid {

std::string new_v4();

}  // namespace core::uuid
