/*
 * Turns type information into readable names for the error thrown when a state is missing.
 */
#include "vorel/app/state_map.hpp"

#include <cstdlib>

#include <cxxabi.h>

namespace vorel {

std::string demangled_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // A name that cannot be demangled is returned in its raw form.
  if (status != 0 || !name) return type.name();
  std::string out(name);
  // The demangler allocates its result with malloc.
  std::free(name);
  return out;
}

StateNotManaged::StateNotManaged(const std::type_info& type)
    : std::runtime_error("state not managed: " + demangled_name(type) + " was never registered with manage()"),
      type_name_(demangled_name(type)) {}

}  // namespace vorel
