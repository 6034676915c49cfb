// The one error type of the platform layer. Every operation of `pal` that can
// fail throws `IoError`: `what()` is the text the pages show unchanged (for
// example "no terminal emulator found", or "No such file or directory (os
// error 2)" when a program cannot be started) and `code()` its kind.
#pragma once

#include <string>
#include <system_error>

#include "core/foundation/base/error.hpp"

namespace app::pal {

class IoError : public core::Error {
 public:
  IoError(std::error_code code, const std::string& text) : core::Error(text), code_(code) {}
  IoError(std::errc kind, const std::string& text) : IoError(std::make_error_code(kind), text) {}

  std::error_code code() const { return code_; }

 private:
  std::error_code code_;
};

}  // namespace app::pal
