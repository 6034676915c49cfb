// `lunaric vm start` and `lunaric vm stop`: a real QEMU without a guest (and,
// when installed, a host-side guest agent) started in the background with its
// files in $HOME/.lunaric/vm, shaped by the scenario's `vm.` settings for the
// error cases (see main.cpp). `lunaric vm reset --yes` replaces the VM's
// /var image there with a fresh one (`reset.` settings).
#pragma once

#include "dispatch.hpp"

namespace fake_lunaric {

Family vm_family();

}  // namespace fake_lunaric
