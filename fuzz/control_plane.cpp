// The passthrough agent's lines on the control socket: each line of the
// input, its line feed and one carriage return removed as the reader does,
// read as an inbound message or refused with a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/devices/control_plane/control_plane.hpp"

using namespace core::control_plane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > ControlPlane::kMaxLine) continue;
    auto parsed = parse_inbound(line);
    if (auto* error = std::get_if<std::string>(&parsed); error && error->empty()) std::abort();
  }
  return 0;
}
