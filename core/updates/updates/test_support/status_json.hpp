// The statuses as the pages get them, for comparing in tests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/foundation/json/write.hpp"
#include "core/updates/updates/status.hpp"

namespace core::updates {

inline std::string json_of(const UpdateStatus& s) { return json::compact(nlohmann::ordered_json(s)); }
inline std::string json_of(const UpdatesSnapshot& s) { return json::compact(nlohmann::ordered_json(s)); }

}  // namespace core::updates
