/*
 * Writes a pending twiddle as JSON, with a null loc_hint when there is none; the plain json form
 * is converted from the ordered one.
 */
#include "core/models/pending_twiddle.hpp"

namespace core::models {

void to_json(nlohmann::ordered_json& j, const PendingTwiddle& t) {
  j = nlohmann::ordered_json::object();
  j["request_id"] = t.request_id;
  j["loc_hint"] = t.loc_hint ? nlohmann::ordered_json(*t.loc_hint) : nlohmann::ordered_json(nullptr);
  j["created_at"] = time::to_rfc3339(t.created_at);
}

void to_json(nlohmann::json& j, const PendingTwiddle& t) { j = nlohmann::json(nlohmann::ordered_json(t)); }

}  // namespace core::models
