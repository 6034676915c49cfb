// A follow-up that the agent registered through the tool server, which keeps
// a list of them keyed by `task_id`. No JSON form.
#pragma once

#include <optional>
#include <string>

namespace core::models {

struct ScheduledFollowup {
  std::string task_id;
  std::string description;
  std::optional<std::string> fires_at;  // kept as given
  std::optional<std::string> run_id;
};

}  // namespace core::models
