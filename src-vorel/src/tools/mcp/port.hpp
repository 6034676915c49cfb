// The tool server's port as the application's areas read it: the port in
// force (core/tools/mcp/port.hpp) is the one every address handed to an agent
// names.
#pragma once

#include "core/tools/mcp/port.hpp"

namespace app::mcp {

using core::mcp::kDefaultPort;
using core::mcp::port_from;
using core::mcp::port_in_force;
using core::mcp::resolve_port;

}  // namespace app::mcp
