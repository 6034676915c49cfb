// Managed state of the VM area: the shared supervisor, registered once at
// start-up and looked up by the commands.
#pragma once

#include <memory>

namespace core::vm {
class VmSupervisor;
}  // namespace core::vm

namespace app::vm {

struct VmAppState {
  std::shared_ptr<core::vm::VmSupervisor> supervisor;
};

}  // namespace app::vm
