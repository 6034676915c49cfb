/*
 * Writes a pending request as JSON, with the creation time as RFC 3339 text.
 */
#include "core/foundation/models/pending_twiddle.hpp"

#include "core/foundation/json/object_writer.hpp"

namespace core::models {

void to_json(nlohmann::ordered_json& j, const PendingTwiddle& t) {
  json::ObjectWriter(j)
      .member("request_id", t.request_id)
      .member("loc_hint", t.loc_hint)
      .member("created_at", t.created_at, time::to_rfc3339);
}

// Goes through the ordered form so that the fields are listed once; the keys come out sorted.
void to_json(nlohmann::json& j, const PendingTwiddle& t) { j = nlohmann::json(nlohmann::ordered_json(t)); }

}  // namespace core::models
