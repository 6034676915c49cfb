// install() alone in its unit: it names the full tool table, which the
// area's tests leave out.
#include <string>

#include "foundation/context/context.hpp"
#include "core/tools/mcp/port.hpp"
#include "tools/mcp/mcp.hpp"

namespace app::mcp {

void install(Services& services) {
  start(services, core::mcp::TOOLS, std::string(context::kVersion), core::mcp::resolve_port());
}

}  // namespace app::mcp
