/*
 * Each change first saves the variable's current state in a list, which the destructor undoes.
 */
#include "support/env.hpp"

#include <cstdlib>

namespace test_support {

void ScopedEnv::remember(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // Copied, since the coming change may invalidate getenv's pointer; nullopt means unset, not
  // empty.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

ScopedEnv::~ScopedEnv() {
  // Newest first: a variable taken from A to B to C returns to B, then A.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

}  // namespace test_support
