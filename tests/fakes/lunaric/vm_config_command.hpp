// `lunaric vm config get KEY --output json` and `lunaric vm config set KEY N`:
// the VM configuration keys `runtime.cpus`, `runtime.memory_mib` and
// `idle.hibernate_after_secs`, kept in $HOME/.lunaric/fake-cli/vm-config.json
// and shaped by the scenario's `config.` settings (see main.cpp).
#pragma once

#include "dispatch.hpp"

namespace fake_lunaric {

Family vm_config_family();

}  // namespace fake_lunaric
