#include "core/foundation/base/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace core {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, err);
}

}  // namespace core
