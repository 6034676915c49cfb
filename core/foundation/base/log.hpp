// Diagnostic lines on standard error with the component's bracketed prefix,
// e.g. log_line("containers", "...") writes "[containers] ...". One write per
// line, so lines from several threads never interleave.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace core {

void log_line(std::string_view component, std::string_view message);

template <typename... Args>
void log(std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  log_line(component, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace core
