// `lunaric vm update --check --output json`: the VM image's update check,
// answering by default that an update is on offer, shaped by the scenario's
// `vm.check.` settings (see main.cpp).
#pragma once

#include "dispatch.hpp"

namespace fake_lunaric {

Family vm_update_family();

}  // namespace fake_lunaric
