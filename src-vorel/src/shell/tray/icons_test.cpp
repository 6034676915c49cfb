// The tray's two images: the embedded glyph decoded, and its hibernated copy
// with every alpha byte halved.
#include "shell/tray/icons.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace app::tray {
namespace {

// The glyph's shape lives in the alpha channel alone: each pixel must be pure white, and only its
// opacity may vary.
TEST(TrayIcons, EmbeddedGlyphIsA44PixelWhiteGlyphOnTransparent) {
  auto img = decode_png(embedded_tray_png());
  EXPECT_EQ(img.width, 44u);
  EXPECT_EQ(img.height, 44u);
  // Fatal on failure, since the loop reads four bytes per step: 44 * 44 * 4 = 7744 bytes for 1936
  // pixels.
  ASSERT_EQ(img.rgba.size(), 44u * 44u * 4u);
  int opaque = 0, clear = 0;
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
    EXPECT_EQ(img.rgba[i], 255);
    EXPECT_EQ(img.rgba[i + 1], 255);
    EXPECT_EQ(img.rgba[i + 2], 255);
    // Each comparison adds 0 or 1. A pixel with an alpha from 1 to 254 counts in neither sum, so
    // the two need not add up to 1936.
    opaque += img.rgba[i + 3] == 255;
    clear += img.rgba[i + 3] == 0;
  }
  EXPECT_GT(opaque, 100) << "a glyph to see";
  EXPECT_GT(clear, 100) << "a transparent background";
}

TEST(TrayIcons, HibernatedLookHalvesEveryAlphaByteAndKeepsColours) {
  // The four alphas are 255, 0, 1 and 128. The shift turns them into 127, 0, 0 and 64, so odd
  // values round down.
  TrayImage tiny{.rgba = {10, 20, 30, 255, 1, 2, 3, 0, 200, 100, 50, 1, 7, 7, 7, 128}, .width = 2, .height = 2};
  EXPECT_EQ(halve_alpha(tiny).rgba,
            (std::vector<std::uint8_t>{10, 20, 30, 127, 1, 2, 3, 0, 200, 100, 50, 0, 7, 7, 7, 64}));

  auto icons = TrayIcons::from_png(embedded_tray_png());
  ASSERT_EQ(icons.hibernated.rgba.size(), icons.normal.rgba.size());
  EXPECT_EQ(icons.hibernated.width, icons.normal.width);
  EXPECT_EQ(icons.hibernated.height, icons.normal.height);
  for (std::size_t i = 0; i < icons.normal.rgba.size(); ++i) {
    // Alpha is the last byte of each group of four, at index 3, 7, 11 and so on.
    auto want = i % 4 == 3 ? icons.normal.rgba[i] >> 1 : icons.normal.rgba[i];
    ASSERT_EQ(icons.hibernated.rgba[i], want) << "byte " << i;
  }
  EXPECT_EQ(icons.for_look(true), icons.hibernated);
  EXPECT_EQ(icons.for_look(false), icons.normal);
}

TEST(TrayIcons, WrittenPngReadsBackUnchanged) {
  test_support::TempDir dir;
  auto icons = TrayIcons::from_png(embedded_tray_png());
  auto file = dir / "lunaric-tray-hibernated.png";
  write_png(icons.hibernated, file);
  auto bytes = test_support::TempDir::read(file);
  auto back = decode_png({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
  EXPECT_EQ(back, icons.hibernated);
  // Counts the directory's entries; a temporary sibling left after the rename would make it 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file left";
}

TEST(TrayIcons, BadInputIsAClearError) {
  // The eight PNG signature bytes are right and only what follows is junk, so checking the
  // signature alone would not catch it.
  std::string junk = "\x89PNG\r\n\x1a\nnot really";
  EXPECT_THROW(decode_png({reinterpret_cast<const unsigned char*>(junk.data()), junk.size()}), TrayError);
  test_support::TempDir dir;
  // A 2 x 2 image needs 16 bytes and has 3.
  TrayImage short_pixels{.rgba = {1, 2, 3}, .width = 2, .height = 2};
  EXPECT_THROW(write_png(short_pixels, dir / "x.png"), TrayError);
  // The image is valid here, so the error comes from the path: the parent directory does not exist
  // and is not created.
  EXPECT_THROW(write_png(TrayIcons::from_png(embedded_tray_png()).normal, dir / "missing" / "x.png"), TrayError);
}

}  // namespace
}  // namespace app::tray
