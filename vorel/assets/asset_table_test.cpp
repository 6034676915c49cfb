/*
 * Checks the table from two sides. The fixture table packed at build time is compared with the
 * directory it came from, while small tables built in place from freshly compressed streams probe
 * sorting, equal keys, large outputs and damaged input. Entries built in place point into local
 * strings, so those strings have to stay alive and unchanged for as long as their table is read.
 * The rules for keys and content types are checked as plain lists of cases.
 */
#include "vorel/assets/asset_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

// Packed at build time from testdata/fixture by vorel_embed_assets.
namespace vorel_test {
vorel::AssetTable fixture_assets();
}

namespace {

namespace fs = std::filesystem;
using vorel::AssetEntry;
using vorel::AssetTable;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fixture directory as the table should hold it: key -> bytes.
std::map<std::string, std::string> fixture_files() {
  // A std::map iterates its string keys in ascending byte order, which is the order keys()
  // promises, so the two can be compared directly.
  std::map<std::string, std::string> files;
  fs::path root = VOREL_ASSET_FIXTURE_DIR;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().filename() == ".DS_Store") continue;
    // generic_string() joins with "/" on every platform, so nested/deeper/data.json under the root
    // becomes "/nested/deeper/data.json".
    files["/" + e.path().lexically_relative(root).generic_string()] = read_file(e.path());
  }
  return files;
}

std::string compress(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  // Goes in as the room available and comes back as the compressed length, to which the buffer is
  // then cut.
  std::size_t size = out.size();
  bool ok = BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                                  reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                  reinterpret_cast<std::uint8_t*>(out.data()));
  EXPECT_TRUE(ok);
  out.resize(size);
  return out;
}

// The entry borrows the bytes of `stream`; a temporary string here would leave it pointing at
// freed memory.
AssetEntry entry(std::string_view key, const std::string& stream) {
  return {key, reinterpret_cast<const unsigned char*>(stream.data()), stream.size()};
}

TEST(PackedAssets, HoldEveryFileOfTheDirectoryByteForByte) {
  AssetTable table = vorel_test::fixture_assets();
  auto files = fixture_files();
  // Without these three files the comparison below could pass without ever meeting an empty file,
  // a dot-file or a nested directory.
  ASSERT_TRUE(files.count("/empty.txt") && files.count("/media/.gitkeep") && files.count("/nested/deeper/data.json"))
      << "the fixture lost its edge cases";

  std::vector<std::string> expected_keys;
  for (auto& [key, bytes] : files) expected_keys.push_back(key);
  EXPECT_EQ(table.keys(), expected_keys);  // ascending byte order, .DS_Store left out
  for (auto& [key, bytes] : files) {
    auto got = table.get(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, bytes) << key;
  }
}

TEST(PackedAssets, LookUpByExactKeyWithOrWithoutTheLeadingSlash) {
  AssetTable table = vorel_test::fixture_assets();
  auto files = fixture_files();
  struct Case {
    std::string_view path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/index.html", files["/index.html"]},
      {"index.html", files["/index.html"]},
      {"nested/deeper/data.json", files["/nested/deeper/data.json"]},
      {"/with space.css", files["/with space.css"]},
      {"/empty.txt", std::string()},       // present and empty, not absent
      {"media/.gitkeep", std::string()},   // dot-files are kept
      {"/.DS_Store", std::nullopt},        // junk is not
      {"/nested", std::nullopt},           // a directory is no entry
      {"/missing.html", std::nullopt},
      {"/INDEX.HTML", std::nullopt},       // keys are exact
      {"//index.html", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing optionals keeps an empty file apart from an absent one: "/empty.txt" must give an
    // engaged, empty string.
    EXPECT_EQ(table.get(c.path), c.expected) << c.path;
    EXPECT_EQ(table.contains(c.path), c.expected.has_value()) << c.path;
  }
}

TEST(AssetTable, DecodesStreamsOfAnyRatioWithoutKnowingTheSize) {
  std::string repetitive;
  // Each row is 25 bytes, so the loop stops after 125830 rows, just past 3 MiB.
  for (int i = 0; repetitive.size() < (3u << 20); ++i) repetitive += "<div class=\"row\">" + std::to_string(i % 7) + "</div>\n";
  std::string random(1 << 20, '\0');
  // The fixed seed gives the same bytes on every run. Noise hardly compresses, which makes it the
  // opposite case to the rows above.
  std::mt19937 gen(7);
  for (char& c : random) c = static_cast<char>(gen());

  std::string s1 = compress(repetitive), s2 = compress(random), s3 = compress("");
  // The decoder starts with room for four times the stream, so an output more than sixteen times
  // as large takes at least three doublings.
  ASSERT_GT(repetitive.size(), s1.size() * 16);  // far beyond the first output guess
  const AssetEntry entries[] = {entry("/big.html", s1), entry("/noise.bin", s2), entry("/empty", s3)};
  AssetTable table(entries);
  EXPECT_EQ(table.get("/big.html"), repetitive);
  EXPECT_EQ(table.get("/noise.bin"), random);
  EXPECT_EQ(table.get("/empty"), std::string());
}

TEST(AssetTable, DamagedStreamsThrowInsteadOfYieldingWrongBytes) {
  std::string input(50000, 'x');
  input += "tail";
  std::string good = compress(input);
  // Half a stream makes the decoder run out of input before the end marker.
  std::string truncated = good.substr(0, good.size() / 2);
  // This one decodes completely, yet five bytes are left over, and that alone must refuse it.
  std::string trailing = good + "extra";
  std::string garbage = "\xff\xff\xff\xff not brotli at all";
  const AssetEntry entries[] = {entry("/truncated", truncated), entry("/trailing", trailing),
                                entry("/garbage", garbage)};
  AssetTable table(entries);
  for (auto key : {"/truncated", "/trailing", "/garbage"}) {
    EXPECT_THROW(table.get(key), vorel::AssetError) << key;
    // Damage shows only when the stream is decoded; the key itself is still found.
    EXPECT_TRUE(table.contains(key)) << key;
  }
}

TEST(AssetTable, SortsItsEntriesAndKeepsTheFirstOfEqualKeys) {
  std::string a = compress("a"), b = compress("b"), first = compress("first"), second = compress("second");
  const AssetEntry entries[] = {entry("/b", b), entry("/dup", first), entry("/a", a), entry("/dup", second),
                                entry("/B", b)};
  AssetTable table(entries, {"'sha256-abc='"});
  // Upper case sorts before lower case by byte value ('B' is 0x42, 'a' is 0x61). Five entries give
  // four keys, because the second "/dup" is dropped.
  EXPECT_EQ(table.keys(), (std::vector<std::string>{"/B", "/a", "/b", "/dup"}));
  EXPECT_EQ(table.get("/dup"), "first");
  EXPECT_EQ(table.get("a"), "a");
  EXPECT_EQ(table.csp_digests(), std::vector<std::string>{"'sha256-abc='"});
}

// A slash is added only where none leads, and repeated ones are not collapsed: "//x" stays as it
// is, which is why looking up "//index.html" finds nothing.
TEST(AssetTable, KeyOfAPagePath) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {"assets/xterm/xterm.js", "/assets/xterm/xterm.js"},
      {"", "/"},
      {"//x", "//x"},
  };
  for (auto [path, key] : cases) EXPECT_EQ(AssetTable::key_for(path), key) << path;
}

// What counts is the text after the last dot of the last path component: "/analytics.test.mjs"
// goes by "mjs", while the dot in "/dir.html/file" belongs to a directory and gives no type.
TEST(AssetTable, ContentTypeByExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/terminal-tabs.js", "text/javascript; charset=utf-8"},
      {"/analytics.test.mjs", "text/javascript; charset=utf-8"},
      {"/assets/xterm/xterm.css", "text/css; charset=utf-8"},
      {"/assets/posthog/VENDOR.md", "text/markdown; charset=utf-8"},
      {"/data.json", "application/json"},
      {"/module.wasm", "application/wasm"},
      {"/assets/app-icon.png", "image/png"},
      {"/ASSETS/LOGO.PNG", "image/png"},
      {"/logo.svg", "image/svg+xml"},
      {"/favicon.ico", "image/x-icon"},
      {"/assets/videos/dithered-bg.mp4", "video/mp4"},
      {"/font.woff2", "font/woff2"},
      {"/assets/videos/.gitkeep", "application/octet-stream"},
      {"/html", "application/octet-stream"},
      {"/dir.html/file", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
  };
  for (auto [key, type] : cases) EXPECT_EQ(AssetTable::content_type(key), type) << key;
}

}  // namespace
