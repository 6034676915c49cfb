// Managed state of the VM module: the shared supervisor and the shared event
// log ring, registered once at start-up and looked up by the commands.
#pragma once

#include <memory>

#include "core/events_ring/events_ring.hpp"

namespace core::vm {
class VmSupervisor;
}  // namespace core::vm

namespace app::vm {

struct VmAppState {
  std::shared_ptr<core::vm::VmSupervisor> supervisor;
};

struct EventsAppState {
  std::shared_ptr<core::events_ring::EventsRing> ring;
};

}  // namespace app::vm
