/*
 * Keeps the USB/IP health in one latest-value channel, which the command reads and the bridge
 * follows, both through the same payload function. At start-up the channel is created, shared
 * through the managed state and then handed to the probe, which publishes its result into it.
 */
#include "devices/usbip_health/usbip_health.hpp"

#include <utility>

#include "foundation/bridges/bridges.hpp"
#include "foundation/services/services.hpp"

namespace app::usbip_health {

UsbipHealth get_usbip_health(const UsbipHealthState& state) { return state.sender->borrow(); }

nlohmann::ordered_json get_usbip_health(const commands::Call& call) {
  auto state = call.state<UsbipHealthState>("state");
  return to_payload(get_usbip_health(*state));
}

void forward(bridges::Emit emit, const UsbipHealthState& state) {
  bridges::forward_latest<UsbipHealth>(std::move(emit), "usbip-health", state.sender->subscribe(), to_payload);
}

namespace {
constexpr commands::Command kCommands[] = {
    {.name = "get_usbip_health", .at_once = get_usbip_health},
};
}  // namespace

commands::CommandList commands() { return kCommands; }

std::shared_ptr<UsbipHealthState> start(vorel::App app, bridges::Emit emit,
                                        const pal::privileged_helper::ElevationPaths& paths) {
  auto state = std::make_shared<UsbipHealthState>(
      UsbipHealthState{std::make_shared<core::rt::Watch<UsbipHealth>>(UsbipHealth{Unknown{}})});
  app.manage(state);
  // Must come before the probe: the bridge emits the current value as it starts, so the pages see
  // unknown first and the verdict as a second event.
  forward(std::move(emit), *state);
  pal::privileged_helper::report_elevation_health(*state->sender, paths);
  return state;
}

void install(Services& s) { start(s.app, s.emit, {}); }

}  // namespace app::usbip_health
