// One container of the VM's container engine, as the VM supervisor lists it
// (newest `created_at` first). No JSON form of its own: the container view is
// built from it.
#pragma once

#include <optional>
#include <string>

#include "core/foundation/time/utc_time.hpp"

namespace core::models {

struct ContainerRecord {
  std::string id;        // the full container id
  std::string short_id;  // its first 12 characters
  std::string name;
  std::string image;
  std::string status;        // as the engine words it
  time::UtcTime created_at;  // the moment of listing when the engine's date cannot be read
  std::optional<std::string> lunaric_target;  // the container's target label
};

}  // namespace core::models
