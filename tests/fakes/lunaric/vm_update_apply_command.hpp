// `lunaric vm update --yes --output json`: the VM image's update, printed as
// the real program prints it (one JSON event per line: "step",
// "download_started", "download_progress", "download_completed" per file,
// then "completed", or "error"), at the pace and with the outcome that the
// scenario's `vm.update.` settings choose (see main.cpp).
#pragma once

#include "dispatch.hpp"

namespace fake_lunaric {

Family vm_update_apply_family();

}  // namespace fake_lunaric
