// One instance per user session: the first process owns the bus name of the
// application identifier on the session bus; a later launch hands its
// arguments and working directory to the owner and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorel {

class SingleInstanceGuard;

struct InstanceClaim {
  enum class Role {
    Primary,      // this process owns the name; later launches reach `on_second`
    Secondary,    // another process owns it and has been handed our launch
    Unavailable,  // no bus, or the name cannot be used: run on alone
  };
  Role role = Role::Unavailable;
  std::unique_ptr<SingleInstanceGuard> guard;  // held by the primary for its life
  std::string error;                           // why Unavailable, or the hand-over failure
};

// Claims `name` (a well-known bus name) on the bus at `bus_address`, or on
// the session bus when empty. `on_second` runs in the main context of the
// calling thread, with each later launch's arguments and working directory.
InstanceClaim claim_single_instance(const std::string& name, const std::vector<std::string>& argv,
                                    const std::string& cwd,
                                    std::function<void(std::vector<std::string>, std::string)> on_second,
                                    const std::string& bus_address = {});

class SingleInstanceGuard {
 public:
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

 private:
  friend InstanceClaim claim_single_instance(const std::string&, const std::vector<std::string>&,
                                             const std::string&,
                                             std::function<void(std::vector<std::string>, std::string)>,
                                             const std::string&);
  SingleInstanceGuard() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorel
