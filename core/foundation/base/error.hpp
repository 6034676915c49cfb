// The base of every component's error type, and the one way an operating
// system error is written inside a message.
#pragma once

#include <stdexcept>
#include <string>

namespace core {

// Carries the text the user or the page sees, unchanged.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "{strerror} (os error {errno})", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace core
