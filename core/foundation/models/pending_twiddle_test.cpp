/*
 * Pins the JSON text of a pending request, with and without a location hint.
 */
#include "core/foundation/models/pending_twiddle.hpp"

#include <gtest/gtest.h>

#include "core/foundation/json/write.hpp"

namespace core::models {
namespace {

TEST(PendingTwiddle, WritesItsFieldsInOrderWithANullHint) {
  // The id is the largest 64-bit unsigned value, 2^64 - 1. Passing through a double or a signed
  // integer would change its digits.
  PendingTwiddle t{.request_id = 18446744073709551615ULL,
                   .loc_hint = std::nullopt,
                   .created_at = *time::parse_rfc3339("2025-03-01T09:15:02.123Z")};
  EXPECT_EQ(json::compact(nlohmann::ordered_json(t)),
            R"({"request_id":18446744073709551615,"loc_hint":null,"created_at":"2025-03-01T09:15:02.123Z"})");
  t.loc_hint = "1-2.3";
  EXPECT_EQ(json::compact(nlohmann::json(t)),
            R"({"created_at":"2025-03-01T09:15:02.123Z","loc_hint":"1-2.3","request_id":18446744073709551615})");
}

}  // namespace
}  // namespace core::models
