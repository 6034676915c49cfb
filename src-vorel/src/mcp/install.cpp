// install() alone in its unit: it names the full tool table, which the
// area's tests leave out.
#include <string>

#include "context/context.hpp"
#include "core/mcp/port.hpp"
#include "mcp/mcp.hpp"

namespace app::mcp {

void install(Services& services) {
  start(services, core::mcp::TOOLS, std::string(context::kVersion), core::mcp::resolve_port());
}

}  // namespace app::mcp
