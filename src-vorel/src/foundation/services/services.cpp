/*
 * Collects named exit steps under a mutex, then runs them on whichever thread first calls
 * shut_down.
 */
#include "foundation/services/services.hpp"

#include <exception>
#include <utility>

#include "core/foundation/base/log.hpp"

namespace app {

// Reads the member app, initialised first by declaration order, because a is already moved from.
Services::Services(vorel::App a) : app(std::move(a)), emit(bridges::emitter_of(app)) {}

Services::~Services() = default;

void Services::at_exit(std::string name, std::function<void()> step) {
  std::lock_guard lock(mu_);
  steps_.push_back(Step{std::move(name), std::move(step)});
}

void Services::shut_down() {
  std::vector<Step> steps;
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return;
    shut_down_ = true;
    // Emptying the list here lets the steps run unlocked, so one that calls shut_down again
    // returns instead of deadlocking.
    steps.swap(steps_);
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    try {
      it->run();
    } catch (const std::exception& e) {
      core::log("shutdown", "{}: {}", it->name, e.what());
    }
  }
}

}  // namespace app
