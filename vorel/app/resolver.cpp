/*
 * Delivers one reply per call through a state that the copies share. The first settle takes the
 * callback; if none came, the destructor of the state sends the unanswered text.
 */
#include "vorel/app/resolver.hpp"

#include <mutex>

namespace vorel {

struct Resolver::State {
  std::mutex mu;
  bool settled = false;
  Complete complete;
  std::string unanswered;

  ~State() {
    if (!settled && complete) complete(Reply{false, std::move(unanswered)});
  }
};

Resolver::Resolver(Complete complete, std::string unanswered_message) : st_(std::make_shared<State>()) {
  st_->complete = std::move(complete);
  st_->unanswered = std::move(unanswered_message);
}

std::string Resolver::dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool Resolver::settle(Reply reply) const {
  if (!st_) return false;
  Complete complete;
  {
    std::lock_guard lock(st_->mu);
    if (st_->settled) return false;
    st_->settled = true;
    // The callback leaves the state under the lock but runs after it is released, so it may call
    // settled() without deadlocking.
    complete = std::move(st_->complete);
  }
  if (complete) complete(std::move(reply));
  return true;
}

bool Resolver::settled() const {
  // An empty resolver counts as settled.
  if (!st_) return true;
  std::lock_guard lock(st_->mu);
  return st_->settled;
}

}  // namespace vorel
