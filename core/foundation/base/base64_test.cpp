/*
 * Checks each pair in both directions against fixed text, covering empty input, zero, one and two
 * '=' signs, a NUL byte, and the two non-alphanumeric characters '+' and '/'.
 */
#include "core/foundation/base/base64.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Base64, EncodesWithPaddingAndRoundTrips) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x1b" "c", 2), "G2M="},
      {std::string("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_base64(c.bytes), c.text) << c.text;
    EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
  }
}

}  // namespace
}  // namespace core
