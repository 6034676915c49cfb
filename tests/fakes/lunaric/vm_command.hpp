// `lunaric vm start` and `lunaric vm stop`: a real QEMU without a guest (and,
// when installed, a host-side guest agent) started in the background with its
// files in $HOME/.lunaric/vm, shaped by environment variables for the error
// cases (see main.cpp).
#pragma once

#include <vector>

#include "dispatch.hpp"

namespace fake_lunaric {

std::vector<Command> vm_commands();

}  // namespace fake_lunaric
