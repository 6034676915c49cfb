// The onboarding state store: where desktop_state.json lives and the one
// lock under which every onboarding write of it happens. Registered once at
// start-up; the onboarding commands find it by its type.
//
//   auto error = state->mutate_state([](DesktopState& s) { s.onboarding_dismissed = true; });
//   if (error) ...   // the save's own text
//
// `lock` is a plain blocking mutex held for one load, one change and one
// save: take it on the blocking pool (rt::spawn_blocking), never on a
// runtime thread. Readers take no lock: a save renames a complete file.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/services/desktop_state/desktop_state.hpp"

namespace core::vm {
class VmSupervisor;
}

namespace app::onboarding {

struct OnboardingAppState {
  std::filesystem::path state_path;
  std::shared_ptr<core::vm::VmSupervisor> supervisor;
  // Guards no data of its own: it serialises load-change-save of state_path.
  std::mutex lock;

  // Under `lock`: loads the state (defaults for a missing or broken file),
  // applies `change` and saves it. Nothing on success, else the save
  // error's text. Blocking.
  std::optional<std::string> mutate_state(const std::function<void(core::desktop_state::DesktopState&)>& change);
};

}  // namespace app::onboarding
