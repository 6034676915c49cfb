// The two looks of the tray icon: the embedded glyph as it is, and the same
// glyph at half opacity while the VM hibernates.
//
//   auto icons = TrayIcons::from_png(embedded_tray_png());
//   TrayImage img = icons.for_look(/*hibernated=*/true);
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <vector>

namespace app::tray {

// A failure to decode or write a tray image.
class TrayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 8-bit RGBA pixels, row by row, without padding.
struct TrayImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const TrayImage&) const = default;
};

// The glyph stored in the program: a 44 x 44 grey-with-alpha PNG.
std::span<const unsigned char> embedded_tray_png();

// Any PNG decoded to RGBA (grey is spread over the three colour bytes, a
// missing alpha channel is opaque). Throws TrayError.
TrayImage decode_png(std::span<const unsigned char> png);

// A copy with every alpha byte shifted right by one; colours unchanged.
TrayImage halve_alpha(TrayImage image);

// Writes the image as an RGBA PNG, whole (temporary sibling, then rename).
// Throws TrayError.
void write_png(const TrayImage& image, const std::filesystem::path& file);

struct TrayIcons {
  TrayImage normal;
  TrayImage hibernated;

  static TrayIcons from_png(std::span<const unsigned char> png);
  // A copy of the hibernated image for the hibernated look, else of the
  // normal one.
  TrayImage for_look(bool hibernated_look) const { return hibernated_look ? hibernated : normal; }
};

}  // namespace app::tray
