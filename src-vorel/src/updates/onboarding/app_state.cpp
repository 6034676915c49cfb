#include "updates/onboarding/app_state.hpp"

namespace app::onboarding {

namespace ds = core::desktop_state;

std::optional<std::string> OnboardingAppState::mutate_state(const std::function<void(ds::DesktopState&)>& change) {
  // A holder that failed released the lock on its way out (no poisoning).
  std::lock_guard guard(lock);
  auto state = ds::load(state_path);
  change(state);
  try {
    ds::save(state_path, state);
  } catch (const ds::Error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace app::onboarding
