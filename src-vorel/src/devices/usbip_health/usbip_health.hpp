// The pages' side of the USB/IP health report: the latest-value channel that
// holds it (Unknown until the start-up probe has run), the command
// `get_usbip_health` and the bridge behind the event "usbip-health".
//
//   usbip_health::install(services);   // channel, state, bridge, then the probe
//
// The probe runs once, at start-up; the value then stays for the whole run.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "foundation/bridges/emit.hpp"
#include "foundation/commands/command.hpp"
#include "core/foundation/rt/watch.hpp"
#include "foundation/pal/privileged_helper.hpp"
#include "devices/usbip_health/health.hpp"
#include "vorel/app/app.hpp"

namespace app {
class Services;
}

namespace app::usbip_health {

struct UsbipHealthState {
  std::shared_ptr<core::rt::Watch<UsbipHealth>> sender;
};

// A copy of the current value.
UsbipHealth get_usbip_health(const UsbipHealthState& state);

// Command `get_usbip_health`: the current value, answered at once; never
// fails once the state is managed.
nlohmann::ordered_json get_usbip_health(const commands::Call& call);

// Emits "usbip-health" with the current value at once, then starts the task
// that emits every newly published value until the channel closes.
void forward(bridges::Emit emit, const UsbipHealthState& state);

commands::CommandList commands();

// The start-up steps in order: the channel with Unknown, UsbipHealthState
// registered on `app`, the bridge started, then the probe, waited for here
// (at most about five seconds). Returns the registered state.
std::shared_ptr<UsbipHealthState> start(vorel::App app, bridges::Emit emit,
                                        const pal::privileged_helper::ElevationPaths& paths = {});

// start() with the application's emitter and the host's paths.
void install(Services& services);

}  // namespace app::usbip_health
